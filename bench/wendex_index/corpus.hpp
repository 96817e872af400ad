// The seeded Zipf corpus shared by the wendex benchmarks: documents of made-up words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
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

// The words of a document: the corpus's tokens, separated by spaces and ". ".
inline std::vector<std::string> words_of(const std::string& doc) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < doc.size()) {
        std::size_t end = doc.find_first_of(" .", at);
        if (end == std::string::npos) end = doc.size();
        if (end > at) words.push_back(doc.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The number of documents holding each word.
inline std::map<std::string, std::size_t> document_frequencies(const std::vector<std::string>& corpus) {
    std::map<std::string, std::size_t> df;
    for (const auto& doc : corpus) {
        std::vector<std::string> words = words_of(doc);
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        for (auto& w : words) ++df[w];
    }
    return df;
}

// Query words by document-frequency bucket: "common" the 20 most frequent words, "mid" those in
// 1,000 to 5,000 documents, "rare" those in 10 to 100.
inline std::map<std::string, std::vector<std::string>> frequency_buckets(const std::map<std::string, std::size_t>& df) {
    std::vector<std::pair<std::size_t, std::string>> by_df;
    for (const auto& [w, n] : df) by_df.emplace_back(n, w);
    std::sort(by_df.rbegin(), by_df.rend());
    std::map<std::string, std::vector<std::string>> buckets;
    for (std::size_t i = 0; i < by_df.size(); ++i) {
        const auto& [n, w] = by_df[i];
        if (i < 20) buckets["common"].push_back(w);
        else if (n >= 1000 && n <= 5000) buckets["mid"].push_back(w);
        else if (n >= 10 && n <= 100) buckets["rare"].push_back(w);
    }
    return buckets;
}

}  // namespace wendex_bench
