// libFuzzer driver for one mutation fuzz target. The target's support header (VETCH_FUZZ_HEADER)
// defines, in namespace VETCH_FUZZ_NS, `fuzz_input(std::span<const std::uint8_t>)`, which feeds
// one input to its readers and checks what they return with GoogleTest assertions, and
// `fuzz_seeds()`, the valid inputs the fast test mutates. A failed assertion stops the run as a
// crash would, so libFuzzer keeps the input. With VETCH_FUZZ_SEED_DIR set, the seeds are written
// there before fuzzing starts. Built by vetch_add_fuzzer (cmake/VetchFuzzing.cmake) and run by
// scripts/fuzz.sh.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include VETCH_FUZZ_HEADER

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("VETCH_FUZZ_SEED_DIR");
    if (dir == nullptr) return 0;
    std::filesystem::create_directories(dir);
    const auto seeds = VETCH_FUZZ_NS::fuzz_seeds();
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream out(std::filesystem::path(dir) / ("seed" + std::to_string(i)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VETCH_FUZZ_NS::fuzz_input(std::span<const std::uint8_t>(data, size));
    // Outside a running test GoogleTest records failures in the ad hoc result.
    if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) std::abort();
    return 0;
}
