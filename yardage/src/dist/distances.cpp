// Out-of-line helpers of the distances: refusal texts and the log lines of DistCFFI and NoDist.
#include "yardage/distances.hpp"

#include <charconv>
#include <cstdlib>

namespace yardage::detail {

namespace {
constexpr const char* kTarget = "yardage::dist::distances";
}

std::string lengths_differ(std::string_view name, std::size_t a, std::size_t b) {
    return fmt::format("{}: vectors of lengths {} and {} have no distance (lengths must be equal)",
                       name, a, b);
}

// Builds the text from the shortest digits that read back as v: splits the scientific form into
// sign, digits and exponent, then places the decimal point itself. A finite result shows a point
// or an exponent, so 1 gives "1.0".
std::string debug_float(float v) {
    // NaN and infinities must leave here, as the parsing below expects digits and an 'e'.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Shortest round-trip digits in scientific form: "d.ddde[+-]xx".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = !sci.empty() && sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    // atoi accepts the explicit plus sign: "e+03" gives 3.
    int exponent = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    std::string out = negative ? "-" : "";
    float mag = std::fabs(v);
    // Zero is kept out, since it would otherwise pass the < 1e-4 test.
    if (mag != 0.0f && (mag >= 1e16f || mag < 1e-4f)) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(exponent);
        return out;
    }
    // The sign survives, so negative zero gives "-0.0".
    if (mag == 0.0f) return out + "0.0";
    // Fixed notation: the decimal point goes after digit number exponent + 1.
    int point = exponent + 1;
    // 0.00123 has digits "123" and point -2, giving "0." + "00" + "123".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1200 has digits "12" and point 4: two zeros are appended, giving "1200.0".
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

void trace_cffi_call(const void* fn, float result) {
    // The pointer is cast to an integer because {:#x} does not format pointers.
    VLOG_TRACE(kTarget, "DistCFFI dist_function_ptr {:#x} returning {} ",
               reinterpret_cast<std::uintptr_t>(fn), debug_float(result));
}

void log_nodist_eval() { VLOG_ERROR(kTarget, "panic error : cannot call eval on NoDist"); }

}  // namespace yardage::detail
