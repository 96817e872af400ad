// Footer reading and writing, FooterProxy.
#include "wendex/directory/footer.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include "wendex/common/fault.hpp"
#include "wendex/common/json.hpp"
#include "wendex/common/vint.hpp"

namespace wendex {

// Checksums file bodies and frames them with a self-describing footer. On the write side,
// FooterProxy passes bytes to the wrapped writer while folding them into a running CRC, and
// terminate() then appends the footer: JSON text, its length, and a magic number. The read side
// works backwards from the file's end: the last 8 bytes locate the JSON, and what precedes it is
// the body. open_footed_body adds the format version check before handing out that body slice.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    // zlib takes uInt lengths; feed large inputs in pieces.
    while (!bytes.empty()) {
        // Each call continues from the previous crc, so 2.5 GiB goes through as 1 + 1 + 0.5 GiB
        // with the same result as a single pass. Empty input never reaches zlib, whose crc32
        // returns the initial value when given a null buffer.
        const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
        crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(n)));
        bytes = bytes.subspan(n);
    }
    return crc;
}

// Doubled braces are fmt escapes for literal ones. The key names must match those
// parse_footer_json asks for.
std::string Footer::to_json() const {
    return fmt::format(
        R"({{"version":{{"major":{},"minor":{},"patch":{},"index_format_version":{}}},"crc":{}}})",
        version.major, version.minor, version.patch, version.index_format_version, crc);
}

namespace {

// Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02 01.
void put_u32_le(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

base::Result<Footer, json::Error> parse_footer_json(std::string_view text) {
    const json::Value root = TRY(json::parse(text));
    // The indexes given to required() follow the order of this name list, so 0 is version and 1 is
    // crc; reordering the names means renumbering the calls.
    const json::Record record = TRY(json::Record::open(root, "struct Footer", {"version", "crc"}));
    const json::Value& version_value = *TRY(record.required(0));
    const json::Record version = TRY(json::Record::open(
        version_value, "struct Version", {"major", "minor", "patch", "index_format_version"}));
    Footer footer;
    footer.version.major = TRY(json::as_u32(*TRY(version.required(0))));
    footer.version.minor = TRY(json::as_u32(*TRY(version.required(1))));
    footer.version.patch = TRY(json::as_u32(*TRY(version.required(2))));
    footer.version.index_format_version = TRY(json::as_u32(*TRY(version.required(3))));
    footer.crc = TRY(json::as_u32(*TRY(record.required(1))));
    return footer;
}

}  // namespace

base::Result<void, IoError> Footer::append_footer(TerminatingWrite& writer) const {
    const std::string text = to_json();
    TRY(writer.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    // The trailer has a fixed size and comes last so that a reader can find it from the file
    // length alone. A 90-byte JSON text therefore adds 98 bytes to the file.
    std::uint8_t trailer[8];
    put_u32_le(trailer, static_cast<std::uint32_t>(text.size()));
    put_u32_le(trailer + 4, kFooterMagic);
    return writer.write_all(trailer);
}

base::Result<std::pair<Footer, FileSlice>, IoError> Footer::extract_footer(const FileSlice& file) {
    const std::size_t n = file.len();
    if (n < 4) {
        return base::fail(IoError::custom(
            IoErrorKind::UnexpectedEof,
            fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", n)));
    }
    if (n < 8) return base::fail(unexpected_eof_error());
    const OwnedBytes trailer = TRY(file.read_bytes_slice(n - 8, n));
    ByteReader reader(trailer.as_slice());
    const std::uint32_t footer_len = TRY(reader.read_u32_le());
    const std::uint32_t magic = TRY(reader.read_u32_le());
    // Checked before footer_len is used, since the length means nothing unless the trailer is
    // really one of ours.
    if (magic != kFooterMagic) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidData,
            "Footer magic byte mismatch. File corrupted or index was created using old an wendex "
            "version which is not supported anymore. Please use wendex 0.15 or above to recreate "
            "the index."));
    }
    if (footer_len > kFooterMaxLen) {
        return base::fail(IoError::custom(
            IoErrorKind::InvalidData,
            fmt::format("Footer seems invalid as it suggests a footer len of {}. File is "
                        "corrupted, or the index was created with a different & old version of "
                        "wendex.",
                        footer_len)));
    }
    // For a 200-byte file with footer_len 92, total is 100: the body is [0, 100), the JSON [100,
    // 192) and the trailer [192, 200). If n equals total, the body is empty.
    const std::size_t total = static_cast<std::size_t>(footer_len) + 8;
    if (n < total) {
        return base::fail(IoError::custom(
            IoErrorKind::UnexpectedEof,
            fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).",
                        total)));
    }
    const OwnedBytes json_bytes = TRY(file.read_bytes_slice(n - total, n - 8));
    auto footer = parse_footer_json(json_bytes.as_text());
    if (!footer) {
        const IoErrorKind kind =
            footer.error().is_eof() ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData;
        return base::fail(IoError::custom(kind, footer.error().to_string()));
    }
    return std::pair{*footer, file.slice_to(n - total)};
}

// Only index_format_version decides, with both bounds inclusive; major, minor and patch serve just
// to report the mismatch.
base::Result<void, IndexIncompatibility> Footer::is_compatible() const {
    const std::uint32_t v = version.index_format_version;
    if (v < kOldestSupportedIndexFormatVersion || v > kIndexFormatVersion) {
        return base::fail(IndexIncompatibility::version_mismatch(wendex::version(), version));
    }
    return {};
}

base::Result<FileSlice, OpenReadError> open_footed_body(const FileSlice& file,
                                                        std::string_view path) {
    auto extracted = Footer::extract_footer(file);
    // Every extraction failure, including a bad magic or malformed JSON, surfaces as an I/O error
    // carrying the path.
    if (!extracted) return base::fail(OpenReadError::io(extracted.error(), std::string(path)));
    if (auto compatible = extracted->first.is_compatible(); !compatible) {
        return base::fail(OpenReadError::incompatible(compatible.error()));
    }
    return std::move(extracted->second);
}

FooterProxy::FooterProxy(std::unique_ptr<TerminatingWrite> writer)
    : crc_(0), writer_(std::move(writer)) {}

base::Result<std::size_t, IoError> FooterProxy::write(std::span<const std::uint8_t> bytes) {
    if (!writer_ || !crc_) fault("write on a terminated FooterProxy");
    const std::size_t accepted = TRY(writer_->write(bytes));
    // The writer may accept fewer bytes than offered, so only the accepted prefix is hashed; if 60
    // of 100 are taken, the caller offers the other 40 again and they are counted then. A failed
    // write returns earlier and leaves the checksum unchanged.
    crc_ = crc32_update(*crc_, bytes.first(std::min(accepted, bytes.size())));
    return accepted;
}

base::Result<void, IoError> FooterProxy::flush() {
    if (!writer_) fault("flush on a terminated FooterProxy");
    return writer_->flush();
}

base::Result<void, IoError> FooterProxy::terminate() {
    if (!crc_ || !writer_) fault("FooterProxy terminated twice");
    const std::uint32_t crc = *crc_;
    // Both members are cleared before anything can fail, so even if appending the footer fails the
    // proxy counts as terminated, and a further write, flush or terminate hits fault(). The local
    // writer is destroyed on return.
    crc_.reset();
    std::unique_ptr<TerminatingWrite> writer = std::move(writer_);
    TRY(Footer::with_crc(crc).append_footer(*writer));
    return writer->terminate();
}

}  // namespace wendex
