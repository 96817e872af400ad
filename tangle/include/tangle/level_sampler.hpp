// Draws the level of each new point of an HNSW index: P(level >= l) = M^-l, capped below
// max_level by a uniform redraw. The generator is seeded once from 32 bytes of OS entropy.
//
// Thread safety: draw_level may be called from any thread (one mutex around the generator).
#pragma once

#include <cstdint>
#include <mutex>

namespace tangle {

class LevelSampler {
public:
    // scale = 1 / ln(max_nb_connection); levels below max_level.
    LevelSampler(std::uint64_t max_nb_connection, std::uint64_t max_level);
    // The sampler of a reload, max_level 16: scale = level_scale / ln(max_nb_connection) for the
    // multiplier a dump stores (1.0), or level_scale itself when it is below 1 (older dumps
    // stored the scale 1 / ln M instead of the multiplier).
    static LevelSampler with_scale(std::uint64_t max_nb_connection, double level_scale);

    LevelSampler(const LevelSampler&) = delete;
    LevelSampler& operator=(const LevelSampler&) = delete;
    LevelSampler(LevelSampler&& other) noexcept;

    // A level in [0, max_level). Precondition: max_level >= 1.
    std::uint64_t draw_level();
    double scale() const { return scale_; }
    std::uint64_t max_level() const { return max_level_; }

    // Test hook: replaces the entropy seed by one derived from `seed`.
    void reseed_for_testing(std::uint64_t seed);

private:
    LevelSampler() = default;
    std::uint64_t next_locked();           // xoshiro256** step
    std::uint64_t uniform_below_locked(std::uint64_t bound);

    std::mutex mutex_;
    std::uint64_t state_[4] = {};
    double scale_ = 0.0;
    std::uint64_t max_level_ = 0;
};

}  // namespace tangle
