// The test header's target is a program (test programs are position-independent executables,
// and GCC only loads a precompiled header built the same way); it does nothing.
int main() { return 0; }
