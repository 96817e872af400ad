// Shared helpers of kiln's tests: scratch directories and byte-string shorthands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.hpp"
#include "kiln/ivec.hpp"

namespace kiln::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class ScratchDir : public base::testing::ScratchDir {
public:
    ScratchDir() : base::testing::ScratchDir("kiln-test-") {}
};

inline IVec iv(std::string_view s) { return IVec(s); }

inline std::vector<std::uint8_t> bytes_of(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace kiln::testing
