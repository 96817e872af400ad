// The long libFuzzer run: scripts/fuzz.sh builds every fuzz_<name> driver with clang, libFuzzer,
// AddressSanitizer and UndefinedBehaviorSanitizer and fuzzes each for a minute (FUZZ_SECONDS
// overrides). Skipped when the script cannot get a compiler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(LibFuzzer, EveryTargetUnderAddressSanitizer) {
    if (std::system("command -v clang++-16 >/dev/null || command -v apt-get >/dev/null") != 0) {
        GTEST_SKIP() << "no clang and no way to install it";
    }
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("vetch-fuzz-" + std::to_string(::getpid()));
    const std::string command = "FUZZ_DIR='" + work.string() + "' FUZZ_BUILD='" + VETCH_FUZZ_BUILD + "' bash '" +
                                VETCH_FUZZ_SCRIPT + "'";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << "see " << work.string();
    if (status == 0) fs::remove_all(work);
}

}  // namespace
