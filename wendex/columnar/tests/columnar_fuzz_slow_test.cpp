// Long fuzz run over damaged columnar files: random writers, then many truncations and byte
// flips; every open, listing, column open, value read and range search must fail cleanly or stay
// inside the bytes (run it under AddressSanitizer to check the latter).
#include <gtest/gtest.h>

#include <random>

#include "wendex/columnar/columnar/merge.hpp"

namespace wendex::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Rows get zero to two values in each of six columns, while "full" gets exactly one per row, so
// one file mixes dense and sparse columns. There is at least one row.
Bytes random_file(std::mt19937_64& rng) {
    ColumnarWriter w;
    const std::uint32_t rows = static_cast<std::uint32_t>(1 + rng() % 3000);
    for (RowId r = 0; r < rows; ++r) {
        const int n = static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) {
            w.record_numerical(r, "i", static_cast<std::int64_t>(rng() % 5000) - 100);
            w.record_numerical(r, "f", static_cast<double>(rng() % 1000) / 3.0);
            w.record_str(r, "s", "term" + std::to_string(rng() % 700));
            Ipv6Addr a{};
            a[15] = static_cast<std::uint8_t>(rng());
            w.record_ip_addr(r, "ip", a);
            w.record_bool(r, "b", rng() % 2);
            w.record_datetime(r, "d", static_cast<std::int64_t>(r) * 1000);
        }
        w.record_numerical(r, "full", std::uint64_t{r * 7});
    }
    wendex::VectorSink sink;
    EXPECT_TRUE(w.serialize(rows, sink));
    return sink.take();
}

// Damage may be noticed at open, at listing or at a single column, so an error at any stage just
// ends that part. Results are dropped; only the reads themselves matter.
void exercise(const Bytes& bytes) {
    auto reader = ColumnarReader::open(FileSlice::from_vector(bytes));
    if (!reader) return;
    auto columns = (*reader)->iter_columns();
    if (!columns) return;
    for (const auto& [name, handle] : *columns) {
        auto codes = handle.open_as_u64();
        if (codes) {
            const std::uint32_t n = codes->values->value_count();
            // The step limits this to 64 reads at most and stays above zero when n is 0. With n =
            // 640 it is 11, giving 59 reads.
            for (RowId p = 0; p < n; p += 1 + n / 64) (void)codes->values->get_val(p);
            std::vector<RowId> hits;
            codes->values->row_ids_in_value_range(1, 1000, 0, n, hits);
            // The row count comes from the file, so a damaged one can be huge; the cap leaves at
            // most 52 probed rows.
            for (RowId row = 0; row < (*reader)->num_rows() && row < 5000; row += 97) {
                const ValueRange r = codes->index.value_range(row);
                // The index and the values are decoded from different bytes, so a damaged index
                // can name positions past n.
                for (RowId p = r.start; p < r.end && p < n; ++p) (void)codes->values->get_val(p);
            }
        }
        (void)handle.open();
    }
}

TEST(ColumnarFuzz, DamagedFilesNeverCrash) {
    std::mt19937_64 rng(2024);
    for (int file = 0; file < 8; ++file) {
        const Bytes good = random_file(rng);
        exercise(good);
        for (int iter = 0; iter < 1500; ++iter) {
            Bytes b = good;
            // Case 0 always shortens the file, case 1 always changes one byte because the mask is
            // 1 to 255, case 2 hits the last 200 bytes, where the footer lies, and the default
            // scatters four writes.
            switch (iter % 4) {
                case 0: b.resize(rng() % b.size()); break;
                case 1: b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255); break;
                case 2:
                    for (int k = 0; k < 8; ++k) b[b.size() - 1 - rng() % std::min<std::size_t>(b.size(), 200)] = static_cast<std::uint8_t>(rng());
                    break;
                default:
                    for (int k = 0; k < 4; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
            }
            exercise(b);
        }
    }
}

}  // namespace
}  // namespace wendex::columnar
