// The catalogue codec and its durable save and guarded read.
#include "index/index_metadata.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "index/durable_file.hpp"
#include "index/graph_index.hpp"

namespace vetchdb {

// Turns a list of index records into the bytes of the catalogue file and back, and carries those
// bytes to and from disk. A save encodes the whole list in memory and then replaces the file, so
// it rewrites the complete catalogue. A read loads the file whole and decodes it through a Reader,
// whose single cursor moves over the bytes; a file that fails either step is renamed aside.
// Encoder and decoder must agree on the order and width of the fields, since the format has no
// tags by which a reader could find its place again.
std::string debug_string(const IndexMetadata& e) {
    return fmt::format("IndexMetadata {{ name: {:?}, label: {:?}, property: {:?}, index_type: {}, created_at: {}, size: {} }}",
                       e.name, e.label, e.property, index_type_name(e.index_type), e.created_at, e.size);
}

namespace index {
namespace {

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    // Shifting out the low byte first makes the result little-endian whatever the host's own byte
    // order: 300 becomes 2c 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
    put_u64(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Reads from a byte span; every read checks the bytes left.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Reads a little-endian number of `width` bytes, at most 8, since a ninth byte would need a
    // shift by 64. On failure the cursor stays where it was.
    base::Result<std::uint64_t, std::string> u(std::size_t width, const char* what) {
        // The subtraction cannot wrap: pos_ moves only after a check against the bytes left, so it
        // never passes the end.
        if (bytes_.size() - pos_ < width)
            return base::fail(fmt::format("unexpected end of file reading {} at byte {}", what, pos_));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
        pos_ += width;
        return v;
    }

    base::Result<std::string, std::string> text(const char* what) {
        // Kept from before the length is read, so that an oversized length is reported at the
        // offset of the length field itself.
        std::size_t at = pos_;
        std::uint64_t len = TRY(u(8, what));
        // Compared with the bytes left rather than as pos_ + len, because that sum could wrap for
        // a length near 2^64 and slip through.
        if (len > bytes_.size() - pos_)
            return base::fail(fmt::format("{} length {} at byte {} exceeds the {} bytes left", what, len, at,
                                          bytes_.size() - pos_));
        std::string out(reinterpret_cast<const char*>(bytes_.data() + pos_), len);
        if (!base::is_valid_utf8(out)) return base::fail(fmt::format("{} at byte {} is not valid UTF-8", what, pos_));
        pos_ += len;
        return out;
    }

    std::size_t pos() const { return pos_; }

private:
    // Borrowed, not copied: the bytes must outlive the Reader.
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::string os_error(int err) { return IoError::from_errno(err).to_string(); }

}  // namespace

std::vector<std::uint8_t> encode_metadata(std::span<const IndexMetadata> entries) {
    std::vector<std::uint8_t> out;
    put_u64(out, entries.size());
    for (const IndexMetadata& e : entries) {
        put_text(out, e.name);
        put_text(out, e.label);
        put_text(out, e.property);
        auto type = static_cast<std::uint32_t>(e.index_type);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(type >> (8 * i)));
        // The cast keeps the bit pattern, so times before 1970 survive: -1 is written as eight ff
        // bytes and the decoder's cast back gives -1 again.
        put_u64(out, static_cast<std::uint64_t>(e.created_at));
        put_u64(out, e.size);
    }
    return out;
}

base::Result<std::vector<IndexMetadata>, std::string> decode_metadata(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    std::uint64_t count = TRY(r.u(8, "entry count"));
    std::vector<IndexMetadata> out;
    // The smallest entry takes 44 bytes; a count beyond what the file can hold is refused
    // before anything is reserved.
    if (count > bytes.size() / 44) return base::fail(fmt::format("entry count {} exceeds what {} bytes can hold", count, bytes.size()));
    // Three 8-byte lengths, a 4-byte type and two 8-byte numbers make the 44, so a 71-byte file
    // may claim at most one entry and the reservation stays in proportion to the file.
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        IndexMetadata e;
        e.name = TRY(r.text("name"));
        e.label = TRY(r.text("label"));
        e.property = TRY(r.text("property"));
        std::size_t at = r.pos();
        std::uint64_t number = TRY(r.u(4, "index_type"));
        // The range is tested before narrowing to one byte; otherwise 256 would be cut to 0 and
        // accepted as a Hash index.
        auto type = number <= 0xff ? index_type_from_number(static_cast<std::uint8_t>(number)) : std::nullopt;
        if (!type) return base::fail(fmt::format("index_type {} at byte {} is not 0..3", number, at));
        e.index_type = *type;
        auto created = static_cast<std::int64_t>(TRY(r.u(8, "created_at")));
        if (created < kMinTimestamp || created > kMaxTimestamp)
            return base::fail(fmt::format("value is not a legal timestamp: {}", created));
        e.created_at = created;
        e.size = TRY(r.u(8, "size"));
        out.push_back(std::move(e));
    }
    return out;
}

base::Result<void, DbError> save_metadata(const std::optional<std::filesystem::path>& dir,
                                          std::span<const IndexMetadata> entries) {
    if (!dir) return {};
    const std::vector<std::uint8_t> bytes = encode_metadata(entries);
    if (auto written = replace_file_durably(*dir, kMetadataFileName, bytes); !written)
        return base::fail(DbError::other(fmt::format("Failed to write metadata: {}", os_error(written.error()))));
    return {};
}

MetadataRead read_metadata(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / kMetadataFileName;
    MetadataRead out;
    auto bytes = read_whole_file(path);
    // `out` starts as Absent, so it can be returned untouched here; any other read error goes on
    // to the Damaged path below.
    if (!bytes && bytes.error() == ENOENT) return out;
    int read_error = bytes ? 0 : bytes.error();
    if (read_error != 0) {
        out.error = fmt::format("Failed to read metadata: {}", os_error(read_error));
    } else {
        auto decoded = decode_metadata(*bytes);
        if (decoded) {
            out.outcome = MetadataRead::Outcome::Loaded;
            out.entries = std::move(*decoded);
            return out;
        }
        out.error = DbError::serialization(fmt::format("Failed to deserialize metadata: {}", decoded.error())).to_string();
    }
    out.outcome = MetadataRead::Outcome::Damaged;
    if (auto moved = move_aside(path)) out.moved_to = std::move(*moved);
    return out;
}

base::Result<std::filesystem::path, int> move_aside(const std::filesystem::path& path) {
    auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    std::filesystem::path aside = path;
    // `+=` extends the file name itself, where `/=` would name a child of it. The new name stays
    // in the same directory, so the rename does not cross file systems.
    aside += fmt::format(".damaged-{}", stamp);
    if (::rename(path.c_str(), aside.c_str()) != 0) return base::fail(errno);
    return aside;
}

}  // namespace index
}  // namespace vetchdb
