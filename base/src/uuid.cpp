#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {

void fill_random(void* out, std::size_t len) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (len > 0) {
        ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    if (len == 0) return;
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f && std::fread(p, 1, len, f) == len) {
        std::fclose(f);
        return;
    }
    std::abort();  // no entropy source at all: nothing sensible can continue
}

Uuid Uuid::new_v4() {
    Uuid id;
    fill_random(id.bytes.data(), id.bytes.size());
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

Uuid Uuid::from_bytes(const std::uint8_t* sixteen) {
    Uuid id;
    std::memcpy(id.bytes.data(), sixteen, 16);
    return id;
}

bool Uuid::is_nil() const {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string Uuid::to_string() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

std::string Uuid::to_simple_string() const {
    std::string out;
    out.reserve(32);
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

}  // namespace base

std::size_t std::hash<base::Uuid>::operator()(const base::Uuid& id) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
