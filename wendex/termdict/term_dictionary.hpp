// The term dictionary of one field: an FST from each term to its ordinal, and the term-info
// store from ordinal to TermInfo.
//
// File of one field as written by TermDictionaryBuilder::finish, then the caller's type word:
//   FST bytes | term-info store | u64 store length | u32 FST dictionary version (1) |
//   u32 dictionary type (1 = FST, appended by the postings serializer)
// `open` takes the bytes without the type word; `open_typed` checks and strips it first.
//
// An opened dictionary is immutable and cheap to copy (shared views of the file's memory); any
// number of threads may read it. Builders and streamers have a single owner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/fst/raw/builder.hpp"
#include "wendex/fst/raw/fst.hpp"
#include "wendex/fst/raw/stream.hpp"
#include "wendex/termdict/term_info.hpp"
#include "wendex/termdict/term_info_store.hpp"

namespace wendex {

inline constexpr std::uint32_t kFstDictionaryVersion = 1;
inline constexpr std::uint32_t kDictionaryTypeFst = 1;
inline constexpr std::uint32_t kDictionaryTypeSstable = 2;

template <fst::Automaton A>
class TermStreamer;

class TermDictionary {
public:
    // Opens the content written by TermDictionaryBuilder::finish (without the type word).
    static base::Result<TermDictionary, IoError> open(const FileSlice& slice);
    // Opens a field's whole term file: checks the trailing dictionary type, then `open`.
    static base::Result<TermDictionary, IoError> open_typed(const FileSlice& slice);
    // A dictionary without terms over bytes built once per process.
    static TermDictionary empty();

    std::uint64_t term_count() const { return store_.term_count(); }
    const fst::FstMap& fst_map() const { return fst_; }

    std::optional<std::uint64_t> ordinal_of(std::span<const std::uint8_t> key) const {
        return fst_.get(key);
    }
    std::optional<std::uint64_t> ordinal_of(std::string_view key) const { return fst_.get(key); }
    // Nothing when the key is absent (or when damaged FST bytes give an impossible ordinal).
    std::optional<TermInfo> term_info(std::span<const std::uint8_t> key) const;
    std::optional<TermInfo> term_info(std::string_view key) const {
        return term_info(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    }
    // Precondition: ordinal < term_count().
    TermInfo term_info_at(std::uint64_t ordinal) const { return store_.get(ordinal); }

    // Terms between the bounds accepted by the automaton, ascending.
    template <fst::Automaton A = fst::AlwaysMatch>
    TermStreamer<A> stream(fst::Bound lower = fst::Bound::unbounded(),
                           fst::Bound upper = fst::Bound::unbounded(), A automaton = A{}) const {
        return TermStreamer<A>(*this, std::move(lower), std::move(upper), std::move(automaton));
    }

private:
    TermDictionary(fst::FstMap fst, TermInfoStore store)
        : fst_(std::move(fst)), store_(std::move(store)) {}

    template <fst::Automaton A>
    friend class TermStreamer;

    fst::FstMap fst_;
    TermInfoStore store_;
};

// Walks a dictionary's terms in ascending byte order with their ordinals and TermInfos. The
// key view is valid until the next `advance`. When the dictionary's bytes turn out to be
// damaged the walk ends early and `corrupt()` is set.
template <fst::Automaton A>
class TermStreamer {
public:
    TermStreamer(const TermDictionary& dict, fst::Bound lower, fst::Bound upper, A automaton)
        : store_(dict.store_),
          stream_(dict.fst_, std::move(lower), std::move(upper), std::move(automaton)) {}

    bool advance() {
        auto item = stream_.next();
        if (!item) return false;
        if (item->second >= store_.term_count()) {
            corrupt_ = true;
            return false;
        }
        key_ = item->first;
        ordinal_ = item->second;
        info_ = store_.get(ordinal_);
        return true;
    }

    std::span<const std::uint8_t> key() const { return key_; }
    std::uint64_t ordinal() const { return ordinal_; }
    const TermInfo& term_info() const { return info_; }
    bool corrupt() const { return corrupt_ || stream_.corrupt(); }

private:
    TermInfoStore store_;
    fst::raw::Stream<A> stream_;
    std::span<const std::uint8_t> key_;
    std::uint64_t ordinal_ = 0;
    TermInfo info_;
    bool corrupt_ = false;
};

// Writes one field's term dictionary to a sink: add_term(key) then add_term_info(info) for every
// term in strictly ascending byte order, then finish. The sink must outlive the builder; the
// caller appends the dictionary type word (kDictionaryTypeFst) after finish.
class TermDictionaryBuilder {
public:
    static base::Result<TermDictionaryBuilder, IoError> create(ByteSink& sink);

    // A repeated or smaller key fails with kind Other and the FST builder's message.
    base::Result<void, IoError> add_term(std::span<const std::uint8_t> key);
    base::Result<void, IoError> add_term(std::string_view key) {
        return add_term(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    }
    base::Result<void, IoError> add_term_info(const TermInfo& info) { return store_.push(info); }
    // Writes the FST trailer, the store, its length and the version. Consumes the builder.
    base::Result<void, IoError> finish() &&;

private:
    TermDictionaryBuilder(ByteSink& sink, fst::raw::Builder fst)
        : sink_(&sink), fst_(std::move(fst)) {}

    ByteSink* sink_;
    fst::raw::Builder fst_;
    TermInfoStoreBuilder store_;
    std::uint64_t next_ordinal_ = 0;
};

}  // namespace wendex
