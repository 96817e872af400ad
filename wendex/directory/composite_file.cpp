// CompositeFile table parsing and CompositeWrite.
#include "wendex/directory/composite_file.hpp"

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/common/vint.hpp"

namespace wendex {

// Reads and writes a body that packs many sub-files back to back with a table at the end.
// CompositeWrite hands out one shared counting writer, notes the position at which each sub-file
// starts, and close() turns those positions into deltas. open() works backwards from the last four
// bytes to the table, then rebuilds absolute ranges that later lookups slice without further
// checks. A sub-file has no stored length, so its bytes must be complete before the next one is
// started, and close() must come last.
base::Result<CompositeFile, IoError> CompositeFile::open(const FileSlice& body) {
    const std::size_t n = body.len();
    if (n < 4) return base::fail(unexpected_eof_error());
    const OwnedBytes footer = TRY(body.read_bytes_slice(n - 4, n));
    ByteReader footer_reader(footer.as_slice());
    const std::uint32_t table_len = TRY(footer_reader.read_u32_le());
    // Checked before the subtraction below, which is unsigned and would wrap. With n = 10 the
    // table may take at most 6 bytes.
    if (table_len > n - 4) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("Composite file corrupted: table length {} exceeds the {} bytes before it",
                        table_len, n - 4)));
    }
    const std::size_t table_start = n - 4 - table_len;
    const OwnedBytes table = TRY(body.read_bytes_slice(table_start, n - 4));
    ByteReader reader(table.as_slice());

    const std::uint64_t count = TRY(vint::read_u64(reader));
    std::vector<std::uint64_t> starts;
    std::vector<FileAddr> addrs;
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t delta = TRY(vint::read_u64(reader));
        // offset never exceeds table_start, so this subtraction cannot wrap, while testing offset
        // + delta could overflow. With table_start 100 and offset 60, a delta of 40 passes as an
        // empty range at the end and 41 is refused.
        if (delta > table_start - offset) {
            return base::fail(IoError::custom(
                IoErrorKind::InvalidData,
                fmt::format("Composite file corrupted: sub-file {} starts beyond the data ({} bytes)",
                            i, table_start)));
        }
        offset += delta;
        starts.push_back(offset);
        const std::uint32_t field = TRY(reader.read_u32_le());
        const std::uint64_t idx = TRY(vint::read_u64(reader));
        addrs.push_back(FileAddr{field, static_cast<std::size_t>(idx)});
    }
    // End marker for the last entry: starts 0 and 30 with a table at 50 give the ranges 0..30 and
    // 30..50.
    starts.push_back(table_start);

    CompositeFile file;
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        // If the table repeats an address, the later entry wins and num_entries() counts it once.
        file.offsets_index_.insert_or_assign(
            addrs[i], std::pair{static_cast<std::size_t>(starts[i]),
                                static_cast<std::size_t>(starts[i + 1])});
    }
    file.data_ = body.slice_to(table_start);
    return file;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(std::uint32_t field,
                                                           std::size_t idx) const {
    // The ranges were bounded by open(), so the slice stays inside data_.
    auto it = offsets_index_.find(FileAddr{field, idx});
    if (it == offsets_index_.end()) return std::nullopt;
    return data_.slice(it->second.first, it->second.second);
}

base::Result<std::optional<OwnedBytes>, WendexError> CompositeFile::read_field(
    std::uint32_t field) const {
    auto slice = open_read(field);
    // An absent field is a success holding an empty optional, so callers can tell it from a failed
    // read.
    if (!slice) return std::optional<OwnedBytes>();
    auto bytes = slice->read_bytes();
    if (!bytes) return base::fail(WendexError(bytes.error()));
    return std::optional<OwnedBytes>(std::move(*bytes));
}

// Counts the bytes written through it, so sub-file starts are known without seeking.
class CompositeWrite::CountingWriter final : public TerminatingWrite {
public:
    explicit CountingWriter(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)) {}
    base::Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        // Counts what the inner writer accepted, which may be less than was offered; a failed
        // write leaves the count as it was.
        const std::size_t n = TRY(inner_->write(bytes));
        written_ += n;
        return n;
    }
    base::Result<void, IoError> flush() override { return inner_->flush(); }
    base::Result<void, IoError> terminate() override { return inner_->terminate(); }
    std::uint64_t written() const { return written_; }

private:
    std::unique_ptr<TerminatingWrite> inner_;
    std::uint64_t written_ = 0;
};

CompositeWrite::CompositeWrite(std::unique_ptr<TerminatingWrite> writer)
    : writer_(std::make_unique<CountingWriter>(std::move(writer))) {}

// Defined here because CountingWriter is incomplete in the header. It does not call close(), so
// dropping the object early writes no table.
CompositeWrite::~CompositeWrite() = default;

TerminatingWrite& CompositeWrite::for_field_with_idx(std::uint32_t field, std::size_t idx) {
    const FileAddr addr{field, idx};
    for (const auto& entry : offsets_) {
        if (entry.first == addr) {
            fault("assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
        }
    }
    // Recording this start also fixes the end of the previous sub-file.
    offsets_.emplace_back(addr, writer_->written());
    return *writer_;
}

base::Result<void, IoError> CompositeWrite::close() {
    const std::uint64_t table_start = writer_->written();
    std::vector<std::uint8_t> table;
    vint::serialize_to_writer(offsets_.size(), table);
    std::uint64_t previous = 0;
    for (const auto& [addr, start] : offsets_) {
        // offsets_ is in start order and the count only grows, so the difference cannot go below
        // zero: starts 0, 30, 50 are stored as 0, 30, 20.
        vint::serialize_to_writer(start - previous, table);
        previous = start;
        // Lowest byte first whatever the host order: 0x01020304 becomes 04 03 02 01.
        for (int i = 0; i < 4; ++i) table.push_back(static_cast<std::uint8_t>(addr.field >> (8 * i)));
        vint::serialize_to_writer(addr.idx, table);
    }
    TRY(writer_->write_all(table));
    const auto table_len = static_cast<std::uint32_t>(writer_->written() - table_start);
    std::uint8_t len_bytes[4];
    for (int i = 0; i < 4; ++i) len_bytes[i] = static_cast<std::uint8_t>(table_len >> (8 * i));
    TRY(writer_->write_all(len_bytes));
    TRY(writer_->flush());
    return writer_->terminate();
}

}  // namespace wendex
