#pragma once
// Where a write to a path lands. A file written "whole" (a temporary file renamed over its
// target) must follow symbolic links to the file they name, or the rename replaces the link;
// and a target that is no regular file (a device, a pipe) cannot be replaced at all and is
// written in place.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace base {

// The error of every helper below for a path that holds a NUL byte. The system calls take a path
// as a C string, so they would act on the path cut at the NUL: another file than the one named.
// No errno has this value; file_error_text describes it as "embedded null byte", the text the
// database's constructors give for such a path.
inline constexpr int kEmbeddedNul = -1;

// The text of an error of these helpers: "embedded null byte" for kEmbeddedNul, else the
// system's description of the errno (strerror).
std::string file_error_text(int error);

// The path a path names once symbolic links are followed, link after link; the last one need
// not exist. The errno of a failed read of a link, or ELOOP past 40 links; kEmbeddedNul for a
// path holding a NUL byte (here and in every helper below).
Result<std::filesystem::path, int> follow_links(std::filesystem::path path);

// Opens an existing file that is no regular file for writing in place, as opening it for writing
// does, except that a pipe without a reader is refused (ENXIO) rather than waited on. The
// descriptor blocks again once open (writes wait for a slow reader as any writer's do). The
// errno on failure.
Result<int, int> open_in_place(const std::filesystem::path& path);

// Creates and opens for writing a new file "<dir>/.<stem>-<16 random hex digits>.tmp" (O_EXCL,
// mode 0666 less the umask), trying other names while one exists. Writers of the same target,
// in this process or another, each get their own file, and a file of that name that someone
// else left there is never opened. The name does not grow with the target's. The descriptor and
// the path, or the errno.
Result<std::pair<int, std::filesystem::path>, int> create_temp_file(const std::filesystem::path& dir,
                                                                    std::string_view stem);

// Writes `document` to `path` as a user's export expects: symbolic links are followed and kept;
// a regular file (or none) is replaced whole through a temporary file of `temp_stem` beside it,
// synced and renamed over it, keeping the old file's permission bits (a failed write leaves the
// old file as it was); a device or a pipe is written in place (a pipe without a reader is
// refused with ENXIO); a directory, or a path without a file name, gives EISDIR. The errno of
// the first failure.
Result<void, int> write_file_whole(const std::filesystem::path& path, std::string_view document,
                                   std::string_view temp_stem);

}  // namespace base
