// File footer: the trailer that ends every streamed index file (every segment file).
//
// Layout, for a file of n bytes whose footer JSON has L bytes:
//   0 .. n-L-8        body
//   n-L-8 .. n-8      footer JSON (UTF-8), compact, keys in this order:
//                     {"version":{"major":0,"minor":26,"patch":1,"index_format_version":7},"crc":C}
//   n-8 .. n-4        L, u32 little-endian
//   n-4 .. n          magic 1337 (39 05 00 00), u32 little-endian
// C is the CRC-32 (IEEE, as zlib computes it) of the body; it is written but never checked on
// read. A reader accepts L up to 50000 and index format versions 4..=7. Example: the body "abc"
// gives a 96-byte file (CRC 891568578); an empty body gives 85 bytes.
//
// FooterProxy wraps the underlying directory's writer, hashes every byte the wrapped writer
// accepts and appends the footer at terminate(). It belongs to the one thread writing the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/directory/error.hpp"
#include "wendex/directory/terminating_write.hpp"
#include "wendex/directory/version.hpp"

namespace wendex {

inline constexpr std::uint32_t kFooterMagic = 1337;
inline constexpr std::uint32_t kFooterMaxLen = 50000;

struct Footer {
    Version version;
    std::uint32_t crc = 0;

    // A footer with this engine's version and the given CRC.
    static Footer with_crc(std::uint32_t crc) { return Footer{wendex::version(), crc}; }

    // The footer JSON text (compact, fixed key order).
    std::string to_json() const;
    // Writes the footer JSON, then L, then the magic number.
    base::Result<void, IoError> append_footer(TerminatingWrite& writer) const;

    // Checks the trailer and parses the footer JSON; returns the footer and the body. Every
    // failure is an I/O error (UnexpectedEof or InvalidData) with the texts of the format.
    static base::Result<std::pair<Footer, FileSlice>, IoError> extract_footer(const FileSlice& file);

    // Succeeds when the index format version is within 4..=7.
    base::Result<void, IndexIncompatibility> is_compatible() const;

    friend bool operator==(const Footer&, const Footer&) = default;
};

// What a reader of a footed file does: extract_footer, then is_compatible. Errors carry `path`:
// an extraction failure is OpenReadError::IoError, an incompatible version
// OpenReadError::IncompatibleIndex with VersionMismatch.
base::Result<FileSlice, OpenReadError> open_footed_body(const FileSlice& file, std::string_view path);

class FooterProxy final : public TerminatingWrite {
public:
    explicit FooterProxy(std::unique_ptr<TerminatingWrite> writer);

    base::Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;
    base::Result<void, IoError> flush() override;
    // Appends the footer (not hashed) and terminates the wrapped writer, which is dropped
    // whatever happened. A second terminate, or a write after it, is a program fault.
    base::Result<void, IoError> terminate() override;

private:
    std::optional<std::uint32_t> crc_;  // running CRC; absent once terminated
    std::unique_ptr<TerminatingWrite> writer_;
};

// CRC-32 (IEEE 802.3, zlib) of `bytes` continuing from `crc` (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace wendex
