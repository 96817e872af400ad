// A library with a large thread-local block, loaded at run time by the thread storage test.
namespace {
thread_local unsigned char t_block[32768];
}  // namespace

extern "C" __attribute__((visibility("default"))) int big_thread_locals_touch() {
    return ++t_block[sizeof t_block - 1];
}
