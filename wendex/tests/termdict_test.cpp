// Term dictionary: exact bytes of the empty dictionary, block layout, round trips of many terms
// (block boundaries included), streaming, and the refusal of damaged files with error values.
#include <gtest/gtest.h>

#include <cstring>
#include <fmt/format.h>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wendex/termdict/term_dictionary.hpp"

namespace wendex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Zero padding to seven digits makes byte order agree with numeric order, so rising i gives keys
// the builder accepts. The largest number used is 99,999 * 7 = 699,993, which still fits the
// width.
std::string term_name(std::size_t i) { return fmt::format("term{:07}", i); }

// Term infos as a postings serializer produces them: ranges back to back, varied sizes.
std::vector<TermInfo> make_infos(std::size_t n, bool positions, std::uint32_t seed) {
    // The seed alone decides the sequence, so two calls with the same arguments return equal
    // infos.
    std::mt19937_64 rng(seed);
    std::vector<TermInfo> infos(n);
    std::uint64_t postings = rng() % 1000, pos = 0;
    for (auto& info : infos) {
        // About one term in four draws a full 32-bit doc_freq and the others stay within 1 to 300,
        // so narrow and wide values meet in the same block.
        info.doc_freq = rng() % 4 == 0 ? std::uint32_t(rng()) : std::uint32_t(rng() % 300 + 1);
        // About one range in five may reach 99,999 bytes; the rest stay below 50 and may be empty,
        // which leaves neighbours with the same start offset.
        const std::uint64_t plen = rng() % 5 == 0 ? rng() % 100000 : rng() % 50;
        info.postings_byte_range = {postings, postings + plen};
        postings += plen;
        // Without positions the range keeps its default value, and the large round trip below
        // expects its length to be 0.
        if (positions) {
            const std::uint64_t qlen = rng() % 200;
            info.positions_byte_range = {pos, pos + qlen};
            pos += qlen;
        }
    }
    return infos;
}

// Each term is followed at once by its info, so infos needs at least as many entries as terms, and
// the terms must already be sorted and free of duplicates. finish() consumes the builder, and only
// then are the bytes taken from the sink.
Bytes write_dictionary(const std::vector<std::string>& terms, const std::vector<TermInfo>& infos,
                       bool with_type = false) {
    wendex::VectorSink sink;
    auto builder = TermDictionaryBuilder::create(sink).value();
    for (std::size_t i = 0; i < terms.size(); ++i) {
        // EXPECT is used since the ASSERT macros return without a value and so cannot stand in a
        // function that returns Bytes.
        EXPECT_TRUE(builder.add_term(terms[i]).has_value());
        EXPECT_TRUE(builder.add_term_info(infos[i]).has_value());
    }
    EXPECT_TRUE(std::move(builder).finish().has_value());
    Bytes bytes = sink.take();
    if (with_type) {
        // The type word goes last, lowest byte first. Files that carry it are opened with
        // open_typed(); open() is given files that end with the version word.
        for (int k = 0; k < 4; ++k) bytes.push_back(std::uint8_t(kDictionaryTypeFst >> (8 * k)));
    }
    return bytes;
}

base::Result<TermDictionary, IoError> open_bytes(const Bytes& bytes) {
    return TermDictionary::open(FileSlice::from_vector(bytes));
}

// memcpy permits any alignment, which matters as the store rarely starts at a multiple of 8. The
// value is read in the host's byte order, and the caller must make sure that 8 bytes remain after
// `at`.
std::uint64_t u64_at(const Bytes& b, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// The FST takes 16 + 3 + 16 = 35 bytes. The 18 in its trailer is the offset of the last byte of
// the root, which fills bytes 16 to 18. The store holds two zero words, meta length and term
// count, hence the stored length of 16.
TEST(TermDictionary, EmptyDictionaryBytes) {
    const Bytes bytes = write_dictionary({}, {});
    Bytes expected = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // FST header
                      0x00, 0x00, 0x00,                                 // root: no transitions
                      0, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0,  // FST trailer
                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // empty store
                      16, 0, 0, 0, 0, 0, 0, 0,                          // store length
                      1, 0, 0, 0};                                      // version
    EXPECT_EQ(bytes, expected);

    const TermDictionary empty = TermDictionary::empty();
    EXPECT_EQ(empty.term_count(), 0u);
    // The shared empty dictionary must hold the same 35 FST bytes as one written by the builder
    // with no terms.
    EXPECT_EQ(empty.fst_map().as_bytes().to_vector(), Bytes(expected.begin(), expected.begin() + 35));
    // The empty string is a possible key, so its absence is checked separately from that of an
    // ordinary term.
    EXPECT_FALSE(empty.term_info(""));
    EXPECT_FALSE(empty.term_info("a"));
    auto streamer = empty.stream();
    EXPECT_FALSE(streamer.advance());
}

TEST(TermDictionary, OneTermIsItsOwnReference) {
    const TermInfo info{7, {100, 250}, {9, 9}};
    const Bytes bytes = write_dictionary({"hello"}, {info});
    const TermDictionary dict = open_bytes(bytes).value();
    EXPECT_EQ(dict.term_count(), 1u);
    EXPECT_EQ(dict.term_info("hello"), info);
    // Store: 39-byte meta with D = 0, then only the closing pair (P = bits_needed(150) = 8).
    const std::size_t store_len = u64_at(bytes, bytes.size() - 12);
    // The file ends in 12 bytes, the 8-byte store length and the 4-byte version, so the store ends
    // at size - 12 and starts store_len bytes earlier.
    const std::size_t store_at = bytes.size() - 12 - store_len;
    EXPECT_EQ(u64_at(bytes, store_at), 39u);
    EXPECT_EQ(u64_at(bytes, store_at + 8), 1u);
    // The metas follow the two 8-byte words for meta length and term count. The last three of a
    // meta's 39 bytes hold the bit widths checked below.
    const std::uint8_t* meta = bytes.data() + store_at + 16;
    EXPECT_EQ(meta[36], 0);  // doc_freq width
    // The range 100 to 250 is 150 bytes long, and 128 <= 150 < 256 needs 8 bits. The empty
    // positions range 9 to 9 needs none, so the packed part is a single byte.
    EXPECT_EQ(meta[37], 8);  // postings width
    EXPECT_EQ(meta[38], 0);  // positions width
    EXPECT_EQ(store_len, 16u + 39u + 1u);
}

// 256 terms fill one block and one more opens a second: (256 + 255) / 256 = 1 meta of 39 bytes,
// (257 + 255) / 256 = 2 metas of 78 bytes.
TEST(TermDictionary, BlocksOf256) {
    for (std::size_t n : {256u, 257u}) {
        std::vector<std::string> terms;
        for (std::size_t i = 0; i < n; ++i) terms.push_back(term_name(i));
        const auto infos = make_infos(n, true, 5);
        const Bytes bytes = write_dictionary(terms, infos);
        const std::size_t store_len = u64_at(bytes, bytes.size() - 12);
        const std::size_t store_at = bytes.size() - 12 - store_len;
        EXPECT_EQ(u64_at(bytes, store_at), (n + 255) / 256 * 39) << n;
        const TermDictionary dict = open_bytes(bytes).value();
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dict.term_info_at(i), infos[i]) << i;
    }
}

TEST(TermDictionary, HundredThousandTermsRoundTrip) {
    const std::size_t n = 100'000;
    std::vector<std::string> terms;
    // Numbering in steps of 7 leaves gaps between the keys, so that term_name(1) below is a
    // well-formed name that is absent.
    for (std::size_t i = 0; i < n; ++i) terms.push_back(term_name(i * 7));
    for (bool positions : {true, false}) {
        const auto infos = make_infos(n, positions, 17);
        const auto opened = TermDictionary::open_typed(
            FileSlice::from_vector(write_dictionary(terms, infos, true)));
        ASSERT_TRUE(opened) << opened.error().to_string();
        const TermDictionary& d = *opened;
        ASSERT_EQ(d.term_count(), n);
        // These ordinals are the first term, the last of block 0, the first two of block 1 and the
        // very last term, where a mistake in the block arithmetic would show first.
        for (std::size_t ord : {std::size_t{0}, std::size_t{255}, std::size_t{256},
                                std::size_t{257}, n - 1}) {
            EXPECT_EQ(d.ordinal_of(terms[ord]), ord);
            EXPECT_EQ(d.term_info(terms[ord]), infos[ord]) << ord;
        }
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(d.term_info_at(i), infos[i]) << i;
        // "term" is a prefix of every key but no key itself, so a lookup must not succeed by
        // merely running out of input inside the FST.
        EXPECT_FALSE(d.term_info("term"));
        EXPECT_FALSE(d.term_info(term_name(1)));
        if (!positions) {
            for (std::size_t i = 0; i < n; i += 97) {
                EXPECT_EQ(d.term_info_at(i).positions_byte_range.len(), 0u);
            }
        }
        // A full stream must give keys, ordinals and infos in step, in the order in which they
        // were added.
        std::size_t seen = 0;
        auto all = d.stream();
        while (all.advance()) {
            ASSERT_EQ(std::string(all.key().begin(), all.key().end()), terms[seen]);
            ASSERT_EQ(all.ordinal(), seen);
            ASSERT_EQ(all.term_info(), infos[seen]);
            ++seen;
        }
        EXPECT_EQ(seen, n);
        // The loop ends when advance() returns false; this check adds that the end was not
        // reported as corruption.
        EXPECT_FALSE(all.corrupt());
    }
}

TEST(TermDictionary, BoundedAndFilteredStreams) {
    std::vector<std::string> terms = {"apple", "apricot", "banana", "blue", "cherry"};
    const auto infos = make_infos(terms.size(), false, 3);
    const TermDictionary dict = open_bytes(write_dictionary(terms, infos)).value();
    // The lower bound leaves out "apricot" itself while the upper bound keeps "blue", so both
    // kinds of bound are tested on keys that exist.
    auto range = dict.stream(fst::Bound::excluded("apricot"), fst::Bound::included("blue"));
    std::vector<std::string> got;
    while (range.advance()) {
        got.emplace_back(range.key().begin(), range.key().end());
        // Ordinals still count from the start of the whole dictionary: "banana" is 2 and "blue" is
        // 3, not 0 and 1.
        EXPECT_EQ(range.term_info(), infos[range.ordinal()]);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"banana", "blue"}));

    // The filter is itself an FST of accepted keys. "durian" is in the filter but not in the
    // dictionary, so the stream must yield the intersection and not the filter's own keys.
    fst::raw::Builder set;
    ASSERT_TRUE(set.insert("banana", 0).has_value());
    ASSERT_TRUE(set.insert("cherry", 0).has_value());
    ASSERT_TRUE(set.insert("durian", 0).has_value());
    auto set_map = fst::FstMap::open(OwnedBytes(std::move(set).finish().value())).value();
    auto filtered = dict.stream(fst::Bound::unbounded(), fst::Bound::unbounded(),
                                fst::FstAutomaton(set_map));
    // The vector still holds the result of the range stream above.
    got.clear();
    while (filtered.advance()) got.emplace_back(filtered.key().begin(), filtered.key().end());
    EXPECT_EQ(got, (std::vector<std::string>{"banana", "cherry"}));
}

TEST(TermDictionary, BuilderRefusesOrderErrors) {
    wendex::VectorSink sink;
    auto builder = TermDictionaryBuilder::create(sink).value();
    ASSERT_TRUE(builder.add_term("b").has_value());
    ASSERT_TRUE(builder.add_term_info({1, {0, 1}, {}}).has_value());
    // Keys must strictly increase, so an equal key is refused with a message of its own, distinct
    // from the one for a smaller key.
    auto dup = builder.add_term("b");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(dup.error().to_string(), "Error inserting duplicate key: b.");
    // After the refused duplicate the builder still answers, and the message names "b" as the
    // previous key.
    auto order = builder.add_term("a");
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().to_string(),
              "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
              "inserted in lexicographic order.");
}

TEST(TermDictionary, BuilderRefusesUnstorableBlocks) {
    wendex::VectorSink sink;
    auto builder = TermDictionaryBuilder::create(sink).value();
    ASSERT_TRUE(builder.add_term("a").has_value());
    // A postings length of 2^32 is one more than 32 bits can hold. add_term_info() still accepts
    // it; the refusal comes from finish(), so callers must check that result too.
    ASSERT_TRUE(builder.add_term_info({1, {0, 1ull << 32}, {}}).has_value());
    auto finished = std::move(builder).finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind(), IoErrorKind::InvalidInput);
}

// One way to spoil a good file and the error that open() must give for it. apply is a plain
// function pointer, so the lambdas in the table cannot capture and receive the store's offset as
// an argument.
struct Damage {
    const char* name;
    void (*apply)(Bytes& bytes, std::size_t store_at);
    IoErrorKind kind;
    const char* message;  // exact text, or nullptr for any
};

TEST(TermDictionary, DamagedFilesAreRefused) {
    std::vector<std::string> terms;
    // 600 terms make three blocks of 256, 256 and 88, so damage can be placed in a first, middle
    // or last meta.
    for (int i = 0; i < 600; ++i) terms.push_back(term_name(i));
    const Bytes good = write_dictionary(terms, make_infos(600, true, 9));
    const std::size_t store_len = u64_at(good, good.size() - 12);
    const std::size_t store_at = good.size() - 12 - store_len;
    // Metas start at `at` + 16 and are 39 bytes apart, so + 39 + 36 is the doc_freq width of the
    // second block and + 78 + 38 the positions width of the third. The "too few metas" case sets
    // the term count to 65,535, which would need 256 metas where three are stored.
    const Damage damages[] = {
        {"version 2", [](Bytes& b, std::size_t) { b[b.size() - 4] = 2; }, IoErrorKind::Other,
         "Unsupported fst version, expected 1, found 2"},
        {"fst version", [](Bytes& b, std::size_t) { b[0] = 3; }, IoErrorKind::InvalidData,
         nullptr},
        {"store length too large",
         [](Bytes& b, std::size_t) { b[b.size() - 6] = 0x7F; }, IoErrorKind::InvalidData,
         nullptr},
        {"store length zero",
         [](Bytes& b, std::size_t) { std::memset(b.data() + b.size() - 12, 0, 8); },
         IoErrorKind::InvalidData, nullptr},
        {"doc freq width 57",
         [](Bytes& b, std::size_t at) { b[at + 16 + 39 + 36] = 57; }, IoErrorKind::InvalidData,
         nullptr},
        {"postings width 64",
         [](Bytes& b, std::size_t at) { b[at + 16 + 37] = 64; }, IoErrorKind::InvalidData,
         nullptr},
        {"positions width 200",
         [](Bytes& b, std::size_t at) { b[at + 16 + 78 + 38] = 200; }, IoErrorKind::InvalidData,
         nullptr},
        {"packed offset beyond",
         [](Bytes& b, std::size_t at) { b[at + 16 + 39 + 6] = 1; }, IoErrorKind::InvalidData,
         nullptr},
        {"meta length beyond",
         [](Bytes& b, std::size_t at) { b[at + 5] = 1; }, IoErrorKind::InvalidData, nullptr},
        {"too few metas",
         [](Bytes& b, std::size_t at) { b[at + 8] = 0xFF; b[at + 9] = 0xFF; },
         IoErrorKind::InvalidData, nullptr},
    };
    for (const auto& d : damages) {
        // Each case starts from a fresh copy, so damage does not add up and the error belongs to
        // one change.
        Bytes bad = good;
        d.apply(bad, store_at);
        // The refusal must come from opening itself, before any lookup touches the damaged block.
        auto r = open_bytes(bad);
        ASSERT_FALSE(r) << d.name;
        EXPECT_EQ(r.error().kind(), d.kind) << d.name;
        if (d.message != nullptr) {
            EXPECT_EQ(r.error().to_string(), d.message) << d.name;
        }
    }
    Bytes bad_fst = good;
    bad_fst[0] = 3;
    const std::string text = open_bytes(bad_fst).error().to_string();
    // Only the start of the text is compared, as the nested FST message goes on after the line
    // break.
    EXPECT_TRUE(text.starts_with("Fst data is corrupted: Fst(Error opening FST: expected API "
                                 "version 2, got API version 3.\n"))
        << text;

    // Prefixes of 0 to 39 bytes cover the empty file, files shorter than the 12-byte ending and
    // files cut inside the FST.
    for (std::size_t len = 0; len < 40; ++len) {
        auto r = open_bytes(Bytes(good.begin(), good.begin() + std::min(len, good.size())));
        EXPECT_FALSE(r) << len;
    }
}

TEST(TermDictionary, DictionaryTypeWord) {
    // The body is written without a type word so that each case can append its own.
    const Bytes body = write_dictionary({"x"}, {TermInfo{1, {0, 3}, {}}});
    struct Case {
        std::uint32_t type;
        const char* message;
    } cases[] = {{2, "Unsupported dictionary type, compiled wendex with Fst, but got SSTable"},
                 {7, "Unsupported dictionary type, found 7"},
                 {0, "Unsupported dictionary type, found 0"}};
    // The body is valid in every case, so the refusal can come only from the type word. Type 2 is
    // recognised and named in its message, while 0 and 7 are reported by number.
    for (const auto& c : cases) {
        Bytes bytes = body;
        for (int k = 0; k < 4; ++k) bytes.push_back(std::uint8_t(c.type >> (8 * k)));
        auto r = TermDictionary::open_typed(FileSlice::from_vector(bytes));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
        EXPECT_EQ(r.error().to_string(), c.message);
    }
    Bytes typed = body;
    // The bytes 1, 0, 0, 0 are spelled out instead of taken from kDictionaryTypeFst, which pins
    // the stored value as well.
    for (int k = 0; k < 4; ++k) typed.push_back(k == 0 ? 1 : 0);
    auto ok = TermDictionary::open_typed(FileSlice::from_vector(typed));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->term_info("x"), (TermInfo{1, {0, 3}, {}}));
}

TEST(TermDictionary, SharedAcrossThreads) {
    // The empty dictionary is built once however many threads ask first; an opened dictionary
    // is read by many threads at once without locks.
    std::vector<std::string> terms;
    for (int i = 0; i < 3000; ++i) terms.push_back(term_name(i));
    const auto infos = make_infos(terms.size(), true, 4);
    const TermDictionary dict = open_bytes(write_dictionary(terms, infos)).value();
    std::vector<std::thread> threads;
    // One slot per thread: each thread writes only its own element, so counting needs no lock, and
    // the vector is read after all joins.
    std::vector<int> errors(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value since the loop changes it while threads run. The rest is captured
        // by reference and outlives the threads, which are joined in this scope.
        threads.emplace_back([&, t] {
            if (TermDictionary::empty().term_count() != 0) ++errors[t];
            // Thread t looks up terms t, t + 8, t + 16 and so on, so the eight threads together
            // cover all 3000 terms.
            for (std::size_t i = t; i < terms.size(); i += 8) {
                if (dict.term_info(terms[i]) != infos[i]) ++errors[t];
            }
            auto streamer = dict.stream(fst::Bound::included(terms[t * 100]));
            // A stream with a lower bound must start at the ordinal of that term, for example 700
            // for thread 7, and then rise by one per step.
            std::size_t ord = t * 100;
            while (streamer.advance()) {
                if (streamer.ordinal() != ord++) ++errors[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace wendex
