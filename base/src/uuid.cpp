#include "base/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/thread.hpp"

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

namespace {

// Random bytes for new ids, drawn from the operating system a block at a time: one getrandom
// per 256 ids instead of one per id. Each thread has its own block, so no lock is taken.
constexpr std::size_t kRandomBlock = 4096;

struct RandomBlock {
    std::uint8_t bytes[kRandomBlock];
    std::size_t used = kRandomBlock;  // all used: the next draw refills
};

thread_local constinit RandomBlock* t_random_block = nullptr;  // base::thread_block

// A forked child starts with a copy of the forking thread's block, whose unused bytes the
// parent will hand out too: the child drops it, so parent and child never draw the same id.
// (Only the forking thread lives on in the child, and this handler runs on it.)
void drop_random_block_in_child() {
    if (t_random_block != nullptr) t_random_block->used = kRandomBlock;
}

void take_random(std::uint8_t* out, std::size_t len) {
    RandomBlock* const kept = thread_block(t_random_block);
    if (kept == nullptr) {  // no memory for a block: straight from the OS
        fill_random(out, len);
        return;
    }
    RandomBlock& block = *kept;
    if (kRandomBlock - block.used < len) {
        // Registered before the first block is filled: a fork before it copies nothing to drop.
        static const bool registered = [] {
            return ::pthread_atfork(nullptr, nullptr, drop_random_block_in_child) == 0;
        }();
        if (!registered) {  // no fork protection: draw every id straight from the OS
            fill_random(out, len);
            return;
        }
        fill_random(block.bytes, kRandomBlock);
        block.used = 0;
    }
    std::memcpy(out, block.bytes + block.used, len);
    // Handed-out bytes are not kept around in the block.
    std::memset(block.bytes + block.used, 0, len);
    block.used += len;
}

}  // namespace

Uuid Uuid::new_v4() {
    Uuid id;
    take_random(id.bytes.data(), id.bytes.size());
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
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

std::array<char, 36> Uuid::to_chars() const {
    std::array<char, 36> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = kHex[bytes[i] >> 4];
        out[at++] = kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string Uuid::to_string() const {
    const auto text = to_chars();
    return std::string(text.data(), text.size());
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

namespace base {
namespace {

// Each byte's hex digit value, -1 for a byte that is none: one load instead of three range
// tests, whose branches random digits mispredict about every other time.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        table['a' + c] = static_cast<std::int8_t>(10 + c);
        table['A' + c] = static_cast<std::int8_t>(10 + c);
    }
    return table;
}();

int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// The character starting at byte `i` of `text` as UTF-8 text (one code point when the bytes
// form one, else the single byte) for quoting in an error message.
std::string_view char_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (lead >= 0xF0 && lead <= 0xF4) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    if (lead >= 0xF5) len = 1;
    if (i + len > text.size()) return text.substr(i, 1);
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return text.substr(i, 1);
    return text.substr(i, len);
}

}  // namespace

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
    // The hyphenated form ids are handed out in, read straight; any other text (or a fault in
    // this one) takes the general reading below, which names the fault.
    if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') {
        // Where each byte's two digits start.
        static constexpr std::uint8_t kDigitsAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
        Uuid id;
        int bad = 0;  // negative once a byte is no digit (-1 sets every bit)
        for (std::size_t i = 0; i < 16; ++i) {
            const int high = hex_value(text[kDigitsAt[i]]);
            const int low = hex_value(text[kDigitsAt[i] + 1]);
            bad |= high | low;
            id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (bad >= 0) return id;
    }
    constexpr std::string_view kUrn = "urn:uuid:";
    std::string_view body = text;
    std::size_t offset = 0;  // bytes removed in front of `body`
    bool stripped = false;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, text.size() - 2);
        offset = 1;
        stripped = true;
    } else if (text.size() > 8 && text.starts_with(kUrn)) {
        body = text.substr(kUrn.size());
        offset = kUrn.size();
        stripped = true;
    }
    if (stripped && body.empty()) return fail(std::string("invalid group count: expected 5, found 1"));

    std::size_t hyphens = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '-') {
            ++hyphens;
            continue;
        }
        if (hex_value(c) < 0) {
            return fail(fmt::format(
                "invalid character: expected an optional prefix of `urn:uuid:` followed by "
                "[0-9a-fA-F-], found `{}` at {}",
                char_at(body, i), offset + i + 1));
        }
    }
    Uuid id;
    if (!stripped && hyphens == 0) {
        if (body.size() != 32)
            return fail(fmt::format("invalid length: expected length 32 for simple format, found {}",
                                    body.size()));
        for (std::size_t i = 0; i < 16; ++i)
            id.bytes[i] = static_cast<std::uint8_t>(hex_value(body[2 * i]) << 4 | hex_value(body[2 * i + 1]));
        return id;
    }
    if (hyphens != 4) return fail(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
    constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
    std::size_t start = 0;
    char digits[32];
    std::size_t count = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        std::size_t end = body.find('-', start);
        if (end == std::string_view::npos) end = body.size();
        const std::size_t len = end - start;
        if (len != kGroupLengths[g])
            return fail(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                    kGroupLengths[g], len));
        body.copy(digits + count, len, start);
        count += len;
        start = end + 1;
    }
    if (count != 32) return fail(std::string("failed to parse a UUID"));
    for (std::size_t i = 0; i < 16; ++i)
        id.bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
    return id;
}

}  // namespace base
