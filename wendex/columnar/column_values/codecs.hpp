// Column values block for 64-bit values: u8 codec code (0 Bitpacked, 1 Linear, 2 BlockwiseLinear)
// followed by the codec body; every body starts with the statistics as four VInts: min_value,
// gcd, (max_value - min_value) / gcd, num_rows. The block has no length of its own: the
// enclosing structure hands over exactly its bytes.
//
//   Bitpacked       stats | (v - min) / gcd at width bits_needed(amplitude), no width byte
//   Linear          stats | VInt slope | VInt intercept | u8 width | residuals (one line)
//   BlockwiseLinear stats | residuals of all 512-row blocks as one bit stream | per block:
//                   VInt slope, VInt intercept, u8 width | u32 LE length of the block metas
//
// Writers choose the codec with the smallest estimate among the candidates (earlier wins ties).
// Readers check every length when opened, so no later read leaves the body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "wendex/columnar/column_values/column_values.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/common/byte_sink.hpp"

namespace wendex::columnar {

enum class ColumnCodec : std::uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

struct ColumnStats {
    std::uint64_t min_value = 0;
    std::uint64_t max_value = 0;
    std::uint64_t gcd = 1;
    std::uint32_t num_rows = 0;

    std::uint64_t amplitude() const { return (max_value - min_value) / gcd; }
    void serialize(std::vector<std::uint8_t>& out) const;
    // Consumes the four VInts from the front of `bytes`.
    static base::Result<ColumnStats, IoError> deserialize(std::span<const std::uint8_t>& bytes);
    std::size_t num_bytes() const;
    friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

class ColumnStatsCollector {
public:
    void collect(std::uint64_t v);
    ColumnStats stats() const;

private:
    std::optional<std::uint64_t> first_;
    std::uint64_t min_ = 0, max_ = 0;
    std::optional<std::uint64_t> gcd_;
    std::uint32_t rows_ = 0;
};

// The fitted line over rows of the linear codecs, 32.32 fixed point, arithmetic modulo 2^64.
struct Line {
    std::uint64_t slope = 0;
    std::uint64_t intercept = 0;
    std::uint64_t eval(std::uint32_t x) const {
        return intercept +
               static_cast<std::uint64_t>(static_cast<std::int64_t>(std::uint64_t{x} * slope) >> 32);
    }
    static Line train(std::span<const std::uint64_t> values);
    friend bool operator==(const Line&, const Line&) = default;
};

// A source of values that can be walked from the start several times.
using ValueSource = std::function<void(const std::function<void(std::uint64_t)>&)>;

inline ValueSource source_of(std::span<const std::uint64_t> values) {
    return [values](const std::function<void(std::uint64_t)>& f) {
        for (std::uint64_t v : values) f(v);
    };
}

// Writes the code byte and the body of the chosen codec. Errors: the sink's, or InvalidData
// "No available applicable codec.".
base::Result<void, IoError> serialize_column_values(const ValueSource& values,
                                                    std::span<const ColumnCodec> candidates,
                                                    ByteSink& out);
base::Result<void, IoError> serialize_column_values(const ValueSource& values,
                                                    std::span<const ColumnCodec> candidates,
                                                    std::vector<std::uint8_t>& out);

inline constexpr ColumnCodec kValueCodecs[] = {ColumnCodec::Bitpacked, ColumnCodec::BlockwiseLinear};
inline constexpr ColumnCodec kOffsetCodecs[] = {ColumnCodec::Bitpacked, ColumnCodec::Linear};

// Estimated body bytes of one codec for `values` (nothing when the codec does not apply);
// exposed for tests of the codec choice.
std::optional<std::uint64_t> estimate_codec(ColumnCodec codec, std::span<const std::uint64_t> values);

// An opened codec body over stored u64 values.
class CodecReader {
public:
    virtual ~CodecReader() = default;
    virtual std::uint64_t get_val(RowId row) const = 0;
    const ColumnStats& stats() const { return stats_; }
    virtual ColumnCodec codec() const = 0;
    // Replaces `out` with the rows in [start, min(end, num_rows)) whose value is in [lo, hi].
    virtual void rows_in_value_range(std::uint64_t lo, std::uint64_t hi, RowId start, RowId end,
                                     std::vector<RowId>& out) const;

protected:
    ColumnStats stats_;
};

// Opens a column values block. Errors: InvalidData "Failed to read codec type", the VInt and
// "GCD of 0 is forbidden" errors of the statistics, and InvalidData texts for bodies too short
// for their rows.
base::Result<std::shared_ptr<const CodecReader>, IoError> load_codec_reader(OwnedBytes bytes);

// A codec reader presented as ColumnValues<T> through T's stored form.
template <class T>
class TypedValuesReader final : public ColumnValues<T> {
public:
    explicit TypedValuesReader(std::shared_ptr<const CodecReader> reader)
        : reader_(std::move(reader)) {}
    T get_val(RowId row) const override { return Stored<T>::from(reader_->get_val(row)); }
    T lowest_value() const override { return Stored<T>::from(reader_->stats().min_value); }
    T highest_value() const override { return Stored<T>::from(reader_->stats().max_value); }
    std::uint32_t value_count() const override { return reader_->stats().num_rows; }
    void row_ids_in_value_range(T lo, T hi, RowId start, RowId end,
                                std::vector<RowId>& out) const override {
        const std::uint64_t slo = Stored<T>::to(lo), shi = Stored<T>::to(hi);
        if (reader_->codec() == ColumnCodec::Bitpacked) {
            if (shi < slo) {
                out.clear();
                return;
            }
            reader_->rows_in_value_range(slo, shi, start, end, out);
            return;
        }
        const RowId stop = std::min(end, value_count());
        for (RowId r = start; r < stop; ++r) {
            const std::uint64_t v = reader_->get_val(r);
            if (slo <= v && v <= shi) out.push_back(r);
        }
    }
    const CodecReader& codec_reader() const { return *reader_; }

private:
    std::shared_ptr<const CodecReader> reader_;
};

template <class T>
base::Result<std::shared_ptr<const ColumnValues<T>>, IoError> load_column_values(OwnedBytes bytes) {
    auto reader = TRY(load_codec_reader(std::move(bytes)));
    return std::shared_ptr<const ColumnValues<T>>(
        std::make_shared<const TypedValuesReader<T>>(std::move(reader)));
}

}  // namespace wendex::columnar
