// Reading numbers as C source and JSON write them. The C library's strtod follows the process's
// LC_NUMERIC, which the host may change for every library in it (Python's locale.setlocale): under
// a locale with a decimal comma it stops at the '.' of "1.5e999".
#pragma once

namespace base {

// strtod in the "C" locale, whatever locale the process has set.
double strtod_c(const char* text, char** end = nullptr) noexcept;

}  // namespace base
