// Byte mutations for the decoder fuzz tests: bit flips, MessagePack/JSON markers, inserted,
// deleted and duplicated ranges, splices with another seed, and lengths or counts set to huge
// values. Seeded, so a failing input is found again from the seed and the round.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace base::testing {

using FuzzBytes = std::vector<std::uint8_t>;

// Applies one to four random edits to `input`; `others` are seeds to splice with.
inline FuzzBytes mutate_bytes(std::mt19937_64& rng, const FuzzBytes& input, const std::vector<FuzzBytes>& others) {
    static constexpr std::uint8_t kMarkers[] = {0x00, 0x01, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                                0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xCA, 0xCB, 0xCC, 0xCF, 0xD0, 0xD3, 0xD4,
                                                0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xFF, '"', '\\', '{',
                                                '}', '[', ']', ':', ',', '-', 'e', '0', '9', 'u'};
    FuzzBytes s = input;
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        const std::size_t at = s.empty() ? 0 : rng() % s.size();
        switch (rng() % 9) {
            case 0:
                if (!s.empty()) s[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!s.empty()) s[at] = kMarkers[rng() % sizeof(kMarkers)];
                break;
            case 2: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
            case 3:
                if (!s.empty()) {
                    const std::size_t n = std::min<std::size_t>(1 + rng() % 8, s.size() - at);
                    s.erase(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
                break;
            case 4:
                if (!s.empty()) {  // duplicate a range
                    const std::size_t from = rng() % s.size();
                    const std::size_t n = std::min<std::size_t>(1 + rng() % 24, s.size() - from);
                    const FuzzBytes piece(s.begin() + static_cast<std::ptrdiff_t>(from),
                                          s.begin() + static_cast<std::ptrdiff_t>(from + n));
                    s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
                }
                break;
            case 5:
                if (!others.empty()) {  // splice: our head, another seed's tail
                    const FuzzBytes& other = others[rng() % others.size()];
                    const std::size_t cut = other.empty() ? 0 : rng() % other.size();
                    s.resize(at);
                    s.insert(s.end(), other.begin() + static_cast<std::ptrdiff_t>(cut), other.end());
                }
                break;
            case 6:
                if (!s.empty()) {  // a length or count of 2, 4 or 8 bytes set high
                    const std::size_t width = std::size_t{1} << (1 + rng() % 3);
                    const std::uint8_t fill = (rng() % 2) ? 0xFF : 0x7F;
                    for (std::size_t i = 0; i < width && at + i < s.size(); ++i) s[at + i] = i == 0 ? fill : 0xFF;
                }
                break;
            case 7: s.resize(at); break;  // cut
            default:
                if (!s.empty()) s[at] = static_cast<std::uint8_t>(rng());
                break;
        }
    }
    return s;
}

// The long runs of the slow label: `run(seed, rounds)` for eight seeds derived from `base`, each
// with the rounds VETCH_FUZZ_ROUNDS asks for (else `fallback`), while `keep_going()` holds.
inline void run_fuzz_seeds(std::uint64_t base, int fallback, const std::function<void(std::uint64_t, int)>& run,
                           const std::function<bool()>& keep_going) {
    const char* env = std::getenv("VETCH_FUZZ_ROUNDS");
    const int rounds = env ? std::atoi(env) : fallback;
    for (std::uint64_t seed = 1; seed <= 8 && keep_going(); ++seed) run(seed * base, rounds);
}

inline FuzzBytes bytes_of(const std::string& text) { return FuzzBytes(text.begin(), text.end()); }
inline std::string text_of(const FuzzBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace base::testing
