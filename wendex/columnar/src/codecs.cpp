// Column value codecs for 64-bit values: statistics, the bitpacked, linear and blockwise linear
// estimators and writers, the codec choice, and the opened codec readers.
#include "wendex/columnar/column_values/codecs.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "wendex/bitpacker/bitpacker.hpp"
#include "wendex/common/vint.hpp"

namespace wendex::columnar {

namespace {

using bitpacker::bits_needed;
using bitpacker::BitPacker;
using bitpacker::BitUnpacker;

// Turns a column of 64-bit values into a codec byte, its statistics and a packed body, and opens
// such bytes again for reading by row. Writing passes over the value source twice: the first pass
// feeds the statistics and one estimator per candidate codec, the second lets the cheapest
// estimator write. The source must yield the same values in the same order both times, because
// results of the first pass set offsets and widths in the second. Residuals wrap modulo 2^64, so a
// badly fitting line costs width, not correctness. The loader checks the packed length before it
// hands out a reader.
constexpr std::size_t kLineSampleLen = 512;
// Part of the stored form: BlockwiseLinearReader finds a row's block with row >> 9 and its place
// there with row & 511, and the loader steps by 512 rows, so these must change together.
constexpr std::size_t kBlockLen = 512;

// Seven bits go into each byte: 127 takes one byte, 128 takes two. The estimators use this to
// price a VInt without writing it.
std::size_t vint_len(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Rounds up to whole bytes: 3 rows of 3 bits are 9 bits, hence 2 bytes.
std::uint64_t packed_len(std::uint64_t rows, std::uint64_t width) { return (rows * width + 7) / 8; }

IoError invalid(std::string text) { return IoError::custom(IoErrorKind::InvalidData, std::move(text)); }

// Moves the caller's span past the bytes read, so consecutive calls parse consecutive fields and
// the span's remaining size tells where the next part begins.
base::Result<std::uint64_t, IoError> read_vint(std::span<const std::uint8_t>& bytes) {
    ByteReader reader(bytes);
    auto v = vint::read_u64(reader);
    bytes = reader.rest();
    return v;
}

}  // namespace

void ColumnStats::serialize(std::vector<std::uint8_t>& out) const {
    vint::serialize_to_writer(min_value, out);
    vint::serialize_to_writer(gcd, out);
    vint::serialize_to_writer(amplitude(), out);
    vint::serialize_to_writer(num_rows, out);
}

base::Result<ColumnStats, IoError> ColumnStats::deserialize(std::span<const std::uint8_t>& bytes) {
    ColumnStats s;
    s.min_value = TRY(read_vint(bytes));
    s.gcd = TRY(read_vint(bytes));
    const std::uint64_t amplitude = TRY(read_vint(bytes));
    s.num_rows = static_cast<std::uint32_t>(TRY(read_vint(bytes)));
    // The readers divide by the GCD to get the bit width and the packed query bounds, so a zero
    // has to stop here.
    if (s.gcd == 0) return base::fail(invalid("GCD of 0 is forbidden"));
    // Exact for collected statistics, since the GCD divides max - min: min 10, GCD 3 and amplitude
    // 5 give back 25.
    s.max_value = s.min_value + s.gcd * amplitude;
    return s;
}

std::size_t ColumnStats::num_bytes() const {
    return vint_len(min_value) + vint_len(gcd) + vint_len(amplitude()) + vint_len(num_rows);
}

// Keeps the GCD of the distances to the first value, which also divides the distance of every
// value to the minimum. For 10, 16, 25 the distances 6 and 15 give 3, so the column can be stored
// as 0, 2, 5.
void ColumnStatsCollector::collect(std::uint64_t v) {
    if (!first_) {
        first_ = v;
        min_ = max_ = v;
        rows_ = 1;
        return;
    }
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
    rows_ += 1;
    const std::uint64_t d = v > *first_ ? v - *first_ : *first_ - v;
    if (d == 0) return;
    if (!gcd_) {
        gcd_ = d;
        return;
    }
    // Skips the costlier std::gcd when the new distance cannot lower the result.
    if (*gcd_ == 1 || d % *gcd_ == 0) return;
    gcd_ = std::gcd(d, *gcd_);
}

ColumnStats ColumnStatsCollector::stats() const {
    ColumnStats s;
    s.min_value = min_;
    s.max_value = max_;
    // Without two different values there is no distance to take a GCD of; 1 keeps the later
    // divisions valid.
    s.gcd = gcd_.value_or(1);
    s.num_rows = rows_;
    return s;
}

// Fits a line through the first and last value, then lowers or raises it until it touches the
// lowest point, so that the residuals start at 0. The slope is a fixed-point number with 32
// fractional bits.
Line Line::train(std::span<const std::uint64_t> ys) {
    Line line;
    const std::size_t n = ys.size();
    // Also keeps n - 1 below from being zero; a last block of one value comes through here.
    if (n <= 1) return line;
    const std::uint64_t y0 = ys[0], yl = ys[n - 1];
    const std::uint64_t dy = yl - y0;
    // The wrapped difference decides the direction: from 10 to 4 it is 2^64 - 6, above 2^63, so
    // the line falls by 6.
    const bool rising = dy <= (std::uint64_t{1} << 63);
    const std::uint64_t a = rising ? dy : y0 - yl;
    // A larger distance would lose its high bits in the shift by 32, so the line stays flat
    // instead.
    if (a >= (std::uint64_t{1} << 32)) {
        line.slope = 0;
    } else {
        const std::uint64_t s = (a << 32) / (n - 1);
        // In two's complement ~s is -s - 1, so a falling slope is a wrapped negative number.
        line.slope = rising ? s : ~s;
    }
    // Intercept candidates are compared by their distance from a point 2^32 - 1 below the first
    // value, so that one slightly below zero still counts as lower. With a first value of 5, the
    // candidates 5 and -2 (stored as 2^64 - 2) get the keys 2^32 - 1 and 2^32 - 8, and -2 wins; a
    // plain unsigned comparison would pick 5.
    const std::uint64_t base = y0 - ((std::uint64_t{1} << 32) - 1);
    std::uint64_t best_key = 0, best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t c = ys[i] - Line{line.slope, 0}.eval(static_cast<std::uint32_t>(i));
        const std::uint64_t key = c - base;
        if (i == 0 || key < best_key) {
            best_key = key;
            best = c;
        }
    }
    line.intercept = best;
    return line;
}

namespace {

// One codec's cost estimate and writer. Call order: collect for each value in row order, finalize
// once, then estimate, and serialize only if the estimate had a value. The statistics passed in
// must cover the same values.
class Estimator {
public:
    virtual ~Estimator() = default;
    virtual void collect(std::uint64_t v) = 0;
    virtual void finalize() {}
    virtual std::optional<std::uint64_t> estimate(const ColumnStats& stats) const = 0;
    virtual void serialize(const ColumnStats& stats, const ValueSource& values,
                           std::vector<std::uint8_t>& out) = 0;
};

class BitpackedEstimator final : public Estimator {
public:
    // The statistics alone give the width and the size, so nothing is gathered here.
    void collect(std::uint64_t) override {}
    std::optional<std::uint64_t> estimate(const ColumnStats& s) const override {
        return s.num_bytes() + packed_len(s.num_rows, bits_needed(s.amplitude()));
    }
    void serialize(const ColumnStats& s, const ValueSource& values,
                   std::vector<std::uint8_t>& out) override {
        s.serialize(out);
        const std::uint8_t w = bits_needed(s.amplitude());
        BitPacker packer;
        // The width comes from the amplitude, the largest number this division can yield; with
        // minimum 10 and GCD 3, 25 is packed as 5.
        values([&](std::uint64_t v) { packer.write((v - s.min_value) / s.gcd, w, out); });
        packer.flush(out);
    }
};

// One line for the whole column, trained on the first 512 values and then measured against all of
// them. It works on the raw values, without minimum or GCD, and LinearReader relies on that.
class LinearEstimator final : public Estimator {
public:
    void collect(std::uint64_t v) override {
        if (!line_) {
            sample_.push_back(v);
            if (sample_.size() == kLineSampleLen) {
                line_ = Line::train(sample_);
                // Replays the sample from row 0, so that pos_ matches the row of each value that
                // follows.
                for (std::uint64_t x : sample_) track(x);
                sample_.clear();
                sample_.shrink_to_fit();
            }
            return;
        }
        track(v);
    }
    void finalize() override {
        // Shifts the line by the lowest deviation seen, since rows after the sample may lie below
        // it. Deviations from -3 to 5 lower the intercept by 3 and leave residuals 0 to 8. A
        // second call would shift it again.
        if (line_) line_->intercept += min_dev_ - kHalf;
    }
    std::optional<std::uint64_t> estimate(const ColumnStats& s) const override {
        // A column of fewer than 512 values never gets a line, which rules this codec out.
        if (!line_) return std::nullopt;
        return s.num_bytes() + vint_len(line_->slope) + vint_len(line_->intercept) + 1 +
               packed_len(s.num_rows, bits_needed(max_dev_ - min_dev_));
    }
    void serialize(const ColumnStats& s, const ValueSource& values,
                   std::vector<std::uint8_t>& out) override {
        s.serialize(out);
        vint::serialize_to_writer(line_->slope, out);
        vint::serialize_to_writer(line_->intercept, out);
        const std::uint8_t w = bits_needed(max_dev_ - min_dev_);
        out.push_back(w);
        BitPacker packer;
        std::uint32_t i = 0;
        values([&](std::uint64_t v) { packer.write(v - line_->eval(i++), w, out); });
        packer.flush(out);
    }

private:
    static constexpr std::uint64_t kHalf = (std::uint64_t{1} << 63) - 1;
    void track(std::uint64_t v) {
        // The offset of 2^63 - 1 moves deviations around zero into the middle of the unsigned
        // range, so that plain min and max order negative ones correctly.
        const std::uint64_t d = v + kHalf - line_->eval(pos_++);
        min_dev_ = std::min(min_dev_, d);
        max_dev_ = std::max(max_dev_, d);
    }
    std::optional<Line> line_;
    std::vector<std::uint64_t> sample_;
    std::uint64_t min_dev_ = ~std::uint64_t{0};
    std::uint64_t max_dev_ = 0;
    std::uint32_t pos_ = 0;
};

// A separate line and bit width for each 512 values. The estimate is made on raw values because
// minimum and GCD are known only after the first pass, while serialize trains new lines on the
// normalised values.
class BlockwiseLinearEstimator final : public Estimator {
public:
    void collect(std::uint64_t v) override {
        block_.push_back(v);
        if (block_.size() == kBlockLen) estimate_block();
    }
    void finalize() override {
        if (!block_.empty()) estimate_block();
    }
    std::optional<std::uint64_t> estimate(const ColumnStats& s) const override {
        // The 4 bytes are the metadata length at the very end.
        std::uint64_t e = s.num_bytes() + meta_bytes_ + residual_bytes_ + 4;
        if (s.gcd > 1) {
            // Credits the bits that dividing by the GCD should save per value, as bytes: 4,096
            // rows with GCD 1,000 save 9 bits each, 4,608 bytes in all.
            const float g = static_cast<float>(s.num_rows) *
                            std::floor(std::log2(static_cast<float>(s.gcd))) * 0.125f;
            std::uint64_t saving = 0;
            if (g > 0 && !std::isnan(g)) {
                // Converting a float of 2^64 or more to a 64-bit integer is undefined in C++,
                // hence the cap.
                saving = g >= 18446744073709551616.0f ? ~std::uint64_t{0}
                                                      : static_cast<std::uint64_t>(g);
            }
            e = saving > e ? 0 : e - saving;
        }
        return e;
    }
    void serialize(const ColumnStats& s, const ValueSource& values,
                   std::vector<std::uint8_t>& out) override {
        s.serialize(out);
        std::vector<std::uint8_t> metas;
        // One packer runs through all blocks and is flushed once. A full block of width w takes
        // 512 * w bits, exactly 64 * w bytes, so the next one starts on a byte boundary, where the
        // loader expects it.
        BitPacker packer;
        std::vector<std::uint64_t> block;
        auto flush = [&] {
            const Line line = Line::train(block);
            std::uint8_t w = 0;
            for (std::size_t j = 0; j < block.size(); ++j) {
                block[j] -= line.eval(static_cast<std::uint32_t>(j));
                w = std::max(w, bits_needed(block[j]));
            }
            for (std::uint64_t r : block) packer.write(r, w, out);
            vint::serialize_to_writer(line.slope, metas);
            vint::serialize_to_writer(line.intercept, metas);
            metas.push_back(w);
            block.clear();
        };
        values([&](std::uint64_t v) {
            block.push_back((v - s.min_value) / s.gcd);
            if (block.size() == kBlockLen) flush();
        });
        if (!block.empty()) flush();
        packer.flush(out);
        // The block metadata follows the data because it is complete only when the last block is
        // packed; the length behind it lets the loader find it from the end.
        out.insert(out.end(), metas.begin(), metas.end());
        const auto len = static_cast<std::uint32_t>(metas.size());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    }

private:
    void estimate_block() {
        const Line line = Line::train(block_);
        std::uint64_t m = 0;
        for (std::size_t j = 0; j < block_.size(); ++j) {
            m = std::max(m, block_[j] - line.eval(static_cast<std::uint32_t>(j)));
        }
        residual_bytes_ += packed_len(block_.size(), bits_needed(m));
        meta_bytes_ += vint_len(line.slope) + vint_len(line.intercept) + 1;
        block_.clear();
    }
    std::vector<std::uint64_t> block_;
    std::uint64_t residual_bytes_ = 0;
    std::uint64_t meta_bytes_ = 0;
};

std::unique_ptr<Estimator> make_estimator(ColumnCodec codec) {
    switch (codec) {
        case ColumnCodec::Bitpacked: return std::make_unique<BitpackedEstimator>();
        case ColumnCodec::Linear: return std::make_unique<LinearEstimator>();
        case ColumnCodec::BlockwiseLinear: return std::make_unique<BlockwiseLinearEstimator>();
    }
    return nullptr;
}

}  // namespace

// Runs the first pass of serialize_column_values for a single codec and writes nothing. An empty
// result means that the codec cannot take these values.
std::optional<std::uint64_t> estimate_codec(ColumnCodec codec,
                                            std::span<const std::uint64_t> values) {
    auto est = make_estimator(codec);
    ColumnStatsCollector stats;
    for (std::uint64_t v : values) {
        stats.collect(v);
        est->collect(v);
    }
    est->finalize();
    return est->estimate(stats.stats());
}

base::Result<void, IoError> serialize_column_values(const ValueSource& values,
                                                    std::span<const ColumnCodec> candidates,
                                                    std::vector<std::uint8_t>& out) {
    ColumnStatsCollector collector;
    std::vector<std::unique_ptr<Estimator>> estimators;
    for (ColumnCodec c : candidates) estimators.push_back(make_estimator(c));
    values([&](std::uint64_t v) {
        collector.collect(v);
        for (auto& e : estimators) e->collect(v);
    });
    // Must precede the estimates: the last, partly filled block is counted only here.
    for (auto& e : estimators) e->finalize();
    const ColumnStats stats = collector.stats();
    std::optional<std::size_t> chosen;
    std::uint64_t best = 0;
    for (std::size_t i = 0; i < estimators.size(); ++i) {
        const auto est = estimators[i]->estimate(stats);
        // The strict comparison lets the earlier candidate win a tie, so the order of `candidates`
        // matters.
        if (est && (!chosen || *est < best)) {
            chosen = i;
            best = *est;
        }
    }
    // Reached, for example, when Linear is the only candidate for 100 values; `out` is still
    // untouched then.
    if (!chosen) return base::fail(invalid("No available applicable codec."));
    out.push_back(static_cast<std::uint8_t>(candidates[*chosen]));
    estimators[*chosen]->serialize(stats, values, out);
    return {};
}

base::Result<void, IoError> serialize_column_values(const ValueSource& values,
                                                    std::span<const ColumnCodec> candidates,
                                                    ByteSink& out) {
    // Collects the whole column first, so an encoding error leaves the sink without a partial
    // column.
    std::vector<std::uint8_t> bytes;
    TRY(serialize_column_values(values, candidates, bytes));
    return out.write_all(bytes);
}

void CodecReader::rows_in_value_range(std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                                      std::vector<RowId>& out) const {
    // Replaces the caller's earlier content instead of appending to it; this fallback decodes each
    // row in the range.
    out.clear();
    const RowId stop = std::min(end, stats_.num_rows);
    for (RowId r = start; r < stop; ++r) {
        const std::uint64_t v = get_val(r);
        if (lo <= v && v <= hi) out.push_back(r);
    }
}

namespace {

// The bit width is not stored: it is derived from the statistics again, by the same formula as
// when writing.
class BitpackedReader final : public CodecReader {
public:
    BitpackedReader(ColumnStats stats, OwnedBytes data)
        : data_(std::move(data)), unpacker_(bits_needed((stats.max_value - stats.min_value) / stats.gcd)) {
        stats_ = stats;
    }
    std::uint64_t get_val(RowId row) const override {
        return stats_.min_value + stats_.gcd * unpacker_.get(row, data_.as_slice());
    }
    ColumnCodec codec() const override { return ColumnCodec::Bitpacked; }
    void rows_in_value_range(std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                             std::vector<RowId>& out) const override {
        // A bound below the minimum would wrap in the subtraction for `dh`, so it is answered
        // first.
        if (lo > hi || hi < stats_.min_value) {
            out.clear();
            return;
        }
        const std::uint64_t dl = lo > stats_.min_value ? lo - stats_.min_value : 0;
        const std::uint64_t dh = hi - stats_.min_value;
        // Moves the query into packed units, the lower bound rounded up and the upper one down, so
        // rows are compared without decoding. With minimum 100 and GCD 10, 115 to 138 becomes 2 to
        // 3 (values 120 and 130), while 111 to 119 becomes 2 to 1, which matches nothing.
        const std::uint64_t plo = dl / stats_.gcd + (dl % stats_.gcd != 0 ? 1 : 0);
        const std::uint64_t phi = dh / stats_.gcd;
        // Rows past the column are never examined (the packed data ends there).
        const RowId stop = std::min(end, stats_.num_rows);
        if (start >= stop || plo > phi) {
            out.clear();
            return;
        }
        unpacker_.rows_in_value_range(plo, phi, start, stop, data_.as_slice(), out);
    }
    std::size_t needed() const { return packed_len(stats_.num_rows, unpacker_.num_bits()); }

private:
    OwnedBytes data_;
    BitUnpacker unpacker_;
};

class LinearReader final : public CodecReader {
public:
    LinearReader(ColumnStats stats, Line line, BitUnpacker unpacker, OwnedBytes data)
        : line_(line), unpacker_(unpacker), data_(std::move(data)) {
        stats_ = stats;
    }
    std::uint64_t get_val(RowId row) const override {
        // Minimum and GCD play no part here, as the residuals were taken from the raw values.
        return line_.eval(row) + unpacker_.get(row, data_.as_slice());
    }
    ColumnCodec codec() const override { return ColumnCodec::Linear; }

private:
    Line line_;
    BitUnpacker unpacker_;
    OwnedBytes data_;
};

// `offset` is the byte at which the block's residuals start within the packed data.
struct BlockMeta {
    Line line;
    BitUnpacker unpacker;
    std::uint64_t offset;
};

class BlockwiseLinearReader final : public CodecReader {
public:
    BlockwiseLinearReader(ColumnStats stats, std::shared_ptr<const std::vector<BlockMeta>> blocks,
                          OwnedBytes data)
        : blocks_(std::move(blocks)), data_(std::move(data)) {
        stats_ = stats;
    }
    std::uint64_t get_val(RowId row) const override {
        if ((row >> 9) >= blocks_->size()) return stats_.min_value;  // beyond the column
        const BlockMeta& b = (*blocks_)[row >> 9];
        // Row 1,300 is place 276 of block 2; line and residuals count from the start of the block.
        const std::uint32_t j = row & 511;
        const std::uint64_t residual = b.unpacker.get(
            j, data_.as_slice().subspan(static_cast<std::size_t>(b.offset)));
        // Undoes the normalisation in reverse order: line and residual give (v - min) / GCD, which
        // is then scaled and shifted.
        return (b.line.eval(j) + residual) * stats_.gcd + stats_.min_value;
    }
    ColumnCodec codec() const override { return ColumnCodec::BlockwiseLinear; }

private:
    std::shared_ptr<const std::vector<BlockMeta>> blocks_;
    OwnedBytes data_;
};

IoError too_short(std::string_view codec, std::uint64_t need, std::uint64_t have) {
    return invalid(fmt::format("Corrupted {} column values: {} bytes of packed data needed, {} "
                               "present.",
                               codec, need, have));
}

// Checks the width before a BitUnpacker is built from it, and steps past the byte.
base::Result<std::uint8_t, IoError> read_width(std::span<const std::uint8_t>& rest) {
    if (rest.empty()) return base::fail(unexpected_eof_error());
    const std::uint8_t w = rest[0];
    rest = rest.subspan(1);
    if (!bitpacker::is_valid_width(w)) {
        return base::fail(invalid(fmt::format("Corrupted column values: bit width {}.", w)));
    }
    return w;
}

}  // namespace

base::Result<std::shared_ptr<const CodecReader>, IoError> load_codec_reader(OwnedBytes bytes) {
    if (bytes.len() == 0 || bytes[0] > 2) return base::fail(invalid("Failed to read codec type"));
    const auto codec = static_cast<ColumnCodec>(bytes[0]);
    std::span<const std::uint8_t> rest = bytes.as_slice().subspan(1);
    const ColumnStats stats = TRY(ColumnStats::deserialize(rest));
    // `rest` has shrunk by the statistics just parsed, so the difference in length is the offset
    // of the codec's body.
    const std::size_t body_at = bytes.len() - rest.size();
    switch (codec) {
        case ColumnCodec::Bitpacked: {
            auto reader = std::make_shared<BitpackedReader>(stats, bytes.slice_from(body_at));
            // Only missing bytes are an error; extra bytes after the packed data are accepted.
            if (reader->needed() > rest.size()) {
                return base::fail(too_short("bitpacked", reader->needed(), rest.size()));
            }
            return std::shared_ptr<const CodecReader>(std::move(reader));
        }
        case ColumnCodec::Linear: {
            Line line;
            line.slope = TRY(read_vint(rest));
            line.intercept = TRY(read_vint(rest));
            const std::uint8_t w = TRY(read_width(rest));
            const std::uint64_t need = packed_len(stats.num_rows, w);
            if (need > rest.size()) return base::fail(too_short("linear", need, rest.size()));
            return std::shared_ptr<const CodecReader>(std::make_shared<LinearReader>(
                stats, line, BitUnpacker(w), bytes.slice_from(bytes.len() - rest.size())));
        }
        case ColumnCodec::BlockwiseLinear: {
            if (rest.size() < 4) return base::fail(too_short("blockwise linear", 4, rest.size()));
            const std::size_t n = rest.size();
            const std::uint32_t meta_len = static_cast<std::uint32_t>(rest[n - 4]) |
                                           static_cast<std::uint32_t>(rest[n - 3]) << 8 |
                                           static_cast<std::uint32_t>(rest[n - 2]) << 16 |
                                           static_cast<std::uint32_t>(rest[n - 1]) << 24;
            // Checked before the subtraction below, which would wrap for a metadata length beyond
            // the body.
            if (meta_len > n - 4) {
                return base::fail(invalid("Corrupted blockwise linear column values: block "
                                          "metadata longer than the body."));
            }
            const std::size_t data_len = n - 4 - meta_len;
            std::span<const std::uint8_t> metas = rest.subspan(data_len, meta_len);
            const std::uint64_t num_blocks = (std::uint64_t{stats.num_rows} + 511) / 512;
            auto blocks = std::make_shared<std::vector<BlockMeta>>();
            std::uint64_t offset = 0;
            for (std::uint64_t b = 0; b < num_blocks; ++b) {
                Line line;
                line.slope = TRY(read_vint(metas));
                line.intercept = TRY(read_vint(metas));
                const std::uint8_t w = TRY(read_width(metas));
                // Only the last block may be short: 1,300 rows make 3 blocks, the last with 1,300
                // - 1,024 = 276 rows.
                const std::uint64_t rows =
                    b + 1 < num_blocks ? 512 : stats.num_rows - 512 * (num_blocks - 1);
                if (offset + packed_len(rows, w) > data_len) {
                    return base::fail(too_short("blockwise linear", offset + packed_len(rows, w),
                                                data_len));
                }
                blocks->push_back(BlockMeta{line, BitUnpacker(w), offset});
                // The size of a full block, 512 * w / 8 bytes. After the last block, which may be
                // shorter, the offset is no longer used.
                offset += 64 * std::uint64_t{w};
            }
            return std::shared_ptr<const CodecReader>(std::make_shared<BlockwiseLinearReader>(
                stats, std::move(blocks), bytes.slice(body_at, body_at + data_len)));
        }
    }
    return base::fail(invalid("Failed to read codec type"));
}

}  // namespace wendex::columnar
