"""Conversions between Python values and property values, through the private test module."""
import math

import numpy as np
import pytest

import _vetchdb_testing as t

UNSUPPORTED = "unsupported property value type (use str/int/float/bool/bytes/None/list/tuple/dict)"


@pytest.mark.parametrize("value, debug, back", [
    (None, "Null", None),
    (True, "Bool(true)", True),
    (1, "Int(1)", 1),
    (-1, "Int(-1)", -1),
    (1.0, "Float(1.0)", 1.0),
    (np.bool_(True), "Bool(true)", True),
    (np.int32(7), "Int(7)", 7),
    (np.float32(0.5), "Float(0.5)", 0.5),
    (2**63, "Float(9.223372036854776e18)", 9.223372036854776e18),
    ("12", 'String("12")', "12"),
    (b"\x00\x01", "Bytes([0, 1])", b"\x00\x01"),
    ((1, "a"), 'List([Int(1), String("a")])', [1, "a"]),
    ([], "List([])", []),
])
def test_values_convert_and_come_back(value, debug, back):
    got_debug, got_back = t.value_roundtrip(value)
    assert got_debug == debug
    assert got_back == back and type(got_back) is type(back)


def test_bool_is_never_an_int_and_float_stays_float():
    assert t.value_roundtrip(True)[1] is True
    assert type(t.value_roundtrip(2.0)[1]) is float
    assert math.isnan(t.value_roundtrip(float("nan"))[1])


def test_nested_dict_keeps_insertion_order():
    value = {"b": 1, "a": {"y": [1, 2], "x": None}}
    debug, back = t.value_roundtrip(value)
    assert debug.startswith('Object([("b", Int(1)), ("a", Object([("y"')
    assert list(back) == ["b", "a"] and list(back["a"]) == ["y", "x"]
    assert back == value


def nested(levels, leaf=1):
    value = leaf
    for i in range(levels):
        value = [value] if i % 2 else {"k": value}
    return value


def test_nesting_is_bounded_before_the_stack_is():
    # A value nested far too deep is refused without overflowing the stack; the bound is left
    # as it was after a refusal, so the deepest allowed value still converts.
    for levels in (200_000, 1001):
        with pytest.raises(RecursionError, match="property value nested deeper than 1000 levels"):
            t.value_roundtrip(nested(levels))
        with pytest.raises(RecursionError):
            t.properties({"v": nested(levels)})
    back, levels = t.value_roundtrip(nested(1000))[1], 0
    while not isinstance(back, int):
        back, levels = (back[0] if isinstance(back, list) else back["k"]), levels + 1
    assert (levels, back) == (1000, 1)


@pytest.mark.parametrize("value", [10**400, {1, 2}, bytearray(b"x"), object(), "\ud800",
                                   [1, {3}], {"k": bytearray()}])
def test_unsupported_values_are_refused(value):
    with pytest.raises(TypeError) as info:
        t.value_roundtrip(value)
    assert str(info.value) == UNSUPPORTED


@pytest.mark.parametrize("value", [{1: "a"}, {"a": {2: "b"}}])
def test_non_str_keys_are_refused(value):
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        t.value_roundtrip(value)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        t.properties(value)


def test_properties_map():
    assert t.properties({"name": "Ada", "age": 36, "tags": ("x",)}) == [
        ("age", "Int(36)"), ("name", 'String("Ada")'), ("tags", 'List([String("x")])')]


class Items(dict):
    pass


PLAIN = {"s": "x", "i": -1, "big": 2**63, "f": 2.5, "b": True, "n": None}
PLAIN_MAP = [("b", "Bool(true)"), ("big", "Float(9.223372036854776e18)"), ("f", "Float(2.5)"),
             ("i", "Int(-1)"), ("n", "Null"), ("s", 'String("x")')]


# A dict of plain values only is read in place; a subclass, or a dict with any other value, is
# walked over a snapshot of its items: the maps agree.
@pytest.mark.parametrize("value, extra", [
    (PLAIN, []),
    (Items(PLAIN), []),
    ({**PLAIN, "l": [1]}, [("l", "List([Int(1)])")]),
])
def test_property_maps_of_plain_values(value, extra):
    assert t.properties(value) == sorted(PLAIN_MAP + extra)


@pytest.mark.parametrize("value", [{"a": 1, "s": "\ud800"}, {"a": 1, "s": "x", "t": {3}}])
def test_a_refused_value_in_a_property_map(value):
    with pytest.raises(TypeError) as info:
        t.properties(value)
    assert str(info.value) == UNSUPPORTED


def test_a_value_conversion_that_grows_the_dict_panics():
    props = {}

    class Grows:
        def __index__(self):
            props["more"] = 1
            return 1

    props["a"] = Grows()
    with pytest.raises(BaseException) as info:
        t.properties(props)
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == "dictionary changed size during iteration"


@pytest.mark.parametrize("value, expected", [
    ([1, 2.5, True], [1.0, 2.5, 1.0]),
    ((0.1,), [float(np.float32(0.1))]),
    ([1e40, -1e40], [math.inf, -math.inf]),
    ([3.4028235e38], [float(np.finfo(np.float32).max)]),
    (np.array([1.5, 2.0]), [1.5, 2.0]),
    ([], []),
])
def test_float_vectors(value, expected):
    assert t.float_vector(value) == expected


@pytest.mark.parametrize("value", ["1,2", ["x"], {1.0}, 3.0, {"a": 1}])
def test_float_vector_refusals(value):
    with pytest.raises(TypeError):
        t.float_vector(value)
