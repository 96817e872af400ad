// Throughput of the English language analyzer (stemming, stop words and ASCII folding all on)
// beside Xapian's TermGenerator with its Snowball English stemmer and the same stop words, on
// the same generated text, split into documents of about 2 KiB.
//
// Usage: analyzer-bench [megabytes=16] [rounds=5]
// Prints the best round of each in MB/s (10^6 bytes of input text per second) and the ratio.
// The wendex side hands every token to a sink that adds up term bytes; Xapian's side builds
// a Xapian::Document per document (its term generator's only output).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <xapian.h>

#include "wendex/tokenizer/language_analyzer.hpp"
#include "wendex/tokenizer/stop_words.hpp"

namespace {

using wendex::tokenizer::Language;

// Deterministic English-like text: common words, inflected forms, capitals, punctuation,
// numbers, some accented and non-Latin words, and the odd overlong token.
std::vector<std::string> generate_documents(std::size_t total_bytes) {
    static const char* const kWords[] = {
        "the", "of", "and", "a", "to", "in", "is", "was", "that", "for", "it", "with", "as", "his",
        "on", "be", "at", "by", "had", "this", "database", "running", "indexes", "searching",
        "relationships", "connected", "graphs", "nodes", "edges", "properties", "transactions",
        "queries", "quickly", "happily", "generalization", "organizational", "analysis",
        "tokenizer", "filters", "stemming", "languages", "documents", "retrieval", "ranking",
        "café", "naïve", "résumé", "Zürich", "façade", "coöperate", "Ærøskøbing", "straße",
        "Москва", "ΣΑΣ", "東京", "2024", "42", "x86_64", "e-mail", "state-of-the-art",
    };
    constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<std::string> documents;
    std::size_t produced = 0;
    while (produced < total_bytes) {
        std::string doc;
        bool sentence_start = true;
        while (doc.size() < 2048) {
            const std::uint64_t r = next();
            std::string word = kWords[r % kWordCount];
            if (sentence_start || r % 11 == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            if (r % 1009 == 0) word.append(40, 'z');
            doc += word;
            sentence_start = false;
            switch ((r >> 20) % 16) {
                case 0: doc += ". "; sentence_start = true; break;
                case 1: doc += ", "; break;
                case 2: doc += "; "; break;
                default: doc += ' '; break;
            }
        }
        produced += doc.size();
        documents.push_back(std::move(doc));
    }
    return documents;
}

template <class F>
double best_seconds(int rounds, F&& run) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const auto documents = generate_documents(megabytes * 1000 * 1000);
    std::size_t bytes = 0;
    for (const auto& d : documents) bytes += d.size();

    auto built = wendex::tokenizer::build_language_analyzer({"english", true, true, true});
    if (!built) {
        std::fprintf(stderr, "analyzer: %s\n", built.error().message.c_str());
        return 1;
    }
    wendex::tokenizer::TextAnalyzer analyzer = std::move(*built);
    std::size_t wendex_tokens = 0;
    std::size_t wendex_term_bytes = 0;
    const double wendex_seconds = best_seconds(rounds, [&] {
        wendex_tokens = 0;
        wendex_term_bytes = 0;
        for (const auto& doc : documents) {
            auto stream = analyzer.token_stream(doc);
            stream.process([&](const wendex::tokenizer::Token& token) {
                ++wendex_tokens;
                wendex_term_bytes += token.text.size();
            });
        }
    });

    Xapian::SimpleStopper stopper;
    const auto english_stop_words = wendex::tokenizer::stop_words(Language::English);
    for (std::string_view word : *english_stop_words) {
        stopper.add(std::string(word));
    }
    Xapian::TermGenerator generator;
    generator.set_stemmer(Xapian::Stem("english"));
    generator.set_stopper(&stopper);
    std::size_t xapian_terms = 0;
    const double xapian_seconds = best_seconds(rounds, [&] {
        xapian_terms = 0;
        for (const auto& doc : documents) {
            Xapian::Document document;
            generator.set_document(document);
            generator.index_text(doc);
            xapian_terms += document.termlist_count();
        }
    });

    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("text: %.1f MB in %zu documents, best of %d rounds\n", mb, documents.size(), rounds);
    std::printf("wendex english analyzer (stem, stop, fold): %8.1f MB/s  (%zu tokens)\n",
                mb / wendex_seconds, wendex_tokens);
    std::printf("xapian TermGenerator + Stem(english):       %8.1f MB/s  (%zu distinct terms)\n",
                mb / xapian_seconds, xapian_terms);
    std::printf("ratio wendex / xapian: %.2f\n", xapian_seconds / wendex_seconds);
    return 0;
}
