// libFuzzer driver for one fuzz target, chosen at compile time with -DWENDEX_FUZZ_TARGET=<name>
// (fst, termdict, postings or bitpacker). Built and run by run_fuzz.sh.
#include "wendex/tests/fuzz/fuzz_targets.hpp"

#define WENDEX_FUZZ_CAT2(a, b) a##b
#define WENDEX_FUZZ_CAT(a, b) WENDEX_FUZZ_CAT2(a, b)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WENDEX_FUZZ_CAT(wendex::fuzz::fuzz_, WENDEX_FUZZ_TARGET)(std::span(data, size));
    return 0;
}
