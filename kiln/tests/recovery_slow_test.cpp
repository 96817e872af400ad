// Every truncation point of a larger database, recovered and checked against the model.
#include "recovery_harness.hpp"

namespace kiln {
namespace {

using namespace kiln::testing;

// Each message is cut at its start, one byte in, one byte short of its end and at its end, so both
// sides of the whole-or-torn line are tried; the set merges cuts that coincide.
TEST(RecoverySlowTest, TruncationAtEveryBoundary) {
    constexpr std::uint64_t S = 1024;
    ScratchDir source;
    auto written = write_workload(source.path() / "db", S, 160, 11);
    const auto len = file_bytes(source.path() / "db" / "db").size();
    std::set<std::uint64_t> cuts;
    for (std::uint64_t s = 0; s <= len; s += S) cuts.insert(s);
    for (const auto& w : written)
        for (std::uint64_t d : {std::uint64_t{0}, std::uint64_t{1}, w.size - 1, w.size}) cuts.insert(w.pointer.offset + d);
    // A cut past the end is skipped because resize_file would grow the file instead. A message at
    // offset 2100 with size 50 is expected back at cut 2150 but not at 2149.
    for (std::uint64_t x : cuts) {
        if (x > len) continue;
        SCOPED_TRACE(fmt::format("truncated at {}", x));
        expect_recovers_to(
            source.path() / "db", S, written,
            [x](const std::filesystem::path& dir) { std::filesystem::resize_file(dir / "db", x); },
            [x](const Written& w) { return w.pointer.offset + w.size <= x; });
    }
}

}  // namespace
}  // namespace kiln
