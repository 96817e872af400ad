#include "base/c_locale.hpp"

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace base {

double strtod_c(const char* text, char** end) noexcept {
    // The C library hands out its built-in "C" locale object here without allocating.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text, end);
    return ::strtod_l(text, end, c_locale);
}

}  // namespace base
