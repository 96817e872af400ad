// Level sampling of new points: an exponential law over levels from a uniform draw of 52 bits.
#include "tangle/level_sampler.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/uuid.hpp"

namespace tangle {

namespace {
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// f64 to u64 with saturation: NaN and negatives give 0, values of 2^64 or more the largest.
std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}
}  // namespace

LevelSampler::LevelSampler(std::uint64_t max_nb_connection, std::uint64_t max_level) {
    unsigned char seed[32];
    base::fill_random(seed, sizeof seed);
    std::memcpy(state_, seed, sizeof seed);
    if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 1;
    scale_ = 1.0 / std::log(static_cast<double>(max_nb_connection));
    max_level_ = max_level;
}

LevelSampler LevelSampler::with_scale(std::uint64_t max_nb_connection, double level_scale) {
    LevelSampler s(max_nb_connection, 16);
    // Dumps written before the multiplier was stored hold the sampler's scale 1 / ln M itself,
    // which is below 1 for every M >= 3; multiplying it by 1 / ln M again would square it.
    if (level_scale < 1.0) s.scale_ = level_scale;
    else s.scale_ = level_scale / std::log(static_cast<double>(max_nb_connection));
    return s;
}

LevelSampler::LevelSampler(LevelSampler&& other) noexcept {
    std::lock_guard g(other.mutex_);
    std::memcpy(state_, other.state_, sizeof state_);
    scale_ = other.scale_;
    max_level_ = other.max_level_;
}

void LevelSampler::reseed_for_testing(std::uint64_t seed) {
    std::lock_guard g(mutex_);
    for (auto& s : state_) s = splitmix64(seed);
}

std::uint64_t LevelSampler::next_locked() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
}

// Unbiased integer in [0, bound) by rejection of the top partial range.
std::uint64_t LevelSampler::uniform_below_locked(std::uint64_t bound) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % bound;
    for (;;) {
        std::uint64_t x = next_locked();
        if (x < limit) return x % bound;
    }
}

std::uint64_t LevelSampler::draw_level() {
    std::lock_guard g(mutex_);
    const std::uint64_t k = next_locked() >> 12;  // 52 random bits
    const double u = 0.0 + 1.0 * static_cast<double>(k) * 0x1p-52;
    const std::uint64_t level = saturating_u64(-std::log(u) * scale_);
    if (level >= max_level_) return uniform_below_locked(max_level_);
    return level;
}

}  // namespace tangle
