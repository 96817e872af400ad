"""A first look at vetchdb: import the module and list what it offers."""
import vetchdb

print(f"vetchdb {vetchdb.__version__}")
for name in vetchdb.__all__:
    value = getattr(vetchdb, name)
    if isinstance(value, type):
        print(f"  {name}: {(value.__doc__ or '').splitlines()[0]}")
