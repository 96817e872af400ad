// The seeded Zipf corpus shared by the wendex benchmarks: documents of made-up words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace wendex_bench {

// Documents of 50 to 400 words drawn from a Zipf(1.0) vocabulary of 100,000 made-up words.
inline std::vector<std::string> generate_corpus(std::size_t num_docs) {
    std::mt19937_64 rng(20261213);
    constexpr std::size_t kVocabulary = 100'000;
    std::vector<std::string> words(kVocabulary);
    for (auto& w : words) {
        const std::size_t len = 2 + rng() % 9;
        for (std::size_t i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
    }
    std::vector<double> cdf(kVocabulary);
    double sum = 0;
    for (std::size_t i = 0; i < kVocabulary; ++i) cdf[i] = (sum += 1.0 / static_cast<double>(i + 1));
    std::uniform_real_distribution<double> uniform(0.0, sum);
    std::vector<std::string> docs(num_docs);
    for (auto& doc : docs) {
        const std::size_t n = 50 + rng() % 351;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = std::lower_bound(cdf.begin(), cdf.end(), uniform(rng)) - cdf.begin();
            if (k) doc += (rng() % 12 == 0) ? ". " : " ";
            doc += words[std::min(i, kVocabulary - 1)];
        }
    }
    return docs;
}

}  // namespace wendex_bench
