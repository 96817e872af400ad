// The long fuzz run: writes the seeds, then runs wendex/tests/fuzz/run_fuzz.sh, which builds
// each target with clang, libFuzzer and AddressSanitizer and fuzzes it for a minute
// (FUZZ_SECONDS overrides). Skipped when the script cannot get a compiler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "wendex/tests/fuzz/seeds.hpp"

namespace wendex::fuzz {
namespace {

TEST(TermdictFuzz, LibFuzzerUnderAddressSanitizer) {
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("wendex-fuzz-" + std::to_string(::getpid()));
    const fs::path seeds_dir = work / "seeds";
    for (const auto& [name, seeds] : all_seeds()) {
        fs::create_directories(seeds_dir / name);
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream out(seeds_dir / name / ("seed" + std::to_string(i)), std::ios::binary);
            out.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
        }
    }
    const std::string command = "FUZZ_SEEDS='" + seeds_dir.string() + "' FUZZ_DIR='" +
                                (work / "run").string() + "' bash '" +
                                std::string(WENDEX_FUZZ_SCRIPT) + "'";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << "see " << (work / "run").string();
    if (status == 0) fs::remove_all(work);
}

}  // namespace
}  // namespace wendex::fuzz
