// UTF-8 checks of the directory layer: strict validation (the meta-file watcher, the names
// written to ".managed.json") and lossy decoding (reading ".managed.json", where a damaged byte
// must not make the whole list unreadable).
#pragma once

#include <string>
#include <string_view>

namespace wendex {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (each maximal invalid subpart gives
// one replacement character).
std::string utf8_lossy(std::string_view text);

}  // namespace wendex
