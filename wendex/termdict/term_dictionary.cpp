// TermDictionary opening (footer, FST, store) and TermDictionaryBuilder.
#include "wendex/termdict/term_dictionary.hpp"

#include <cstring>
#include <fmt/format.h>

namespace wendex {

namespace {

// Opens and writes the dictionary of one field. Opening works from the back: the fixed-size footer
// gives the store's length, that length splits the rest into FST and store, and both parts must
// open before a dictionary exists. A lookup goes from key to ordinal through the FST, then from
// ordinal to record through the store. The builder writes the FST to the sink, collects the
// records in memory and appends them with the footer in finish.
constexpr std::size_t kFooterLen = 12;  // u64 store length + u32 version

// An I/O error carried inside the FST error keeps its own kind; other FST errors, such as a key
// out of order, become kind Other with their text.
IoError to_io_error(const fst::Error& error) {
    if (const IoError* io = error.io()) return *io;
    return IoError::custom(IoErrorKind::Other, error.to_string());
}

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

base::Result<TermDictionary, IoError> TermDictionary::open(const FileSlice& slice) {
    if (slice.len() < kFooterLen) {
        return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                          "Term dictionary is shorter than its footer"));
    }
    auto [main, footer_slice] = slice.split_from_end(kFooterLen);
    const OwnedBytes footer = TRY(footer_slice.read_bytes());
    std::uint64_t store_len;
    std::uint32_t version;
    std::memcpy(&store_len, footer.data(), 8);
    std::memcpy(&version, footer.data() + 8, 4);
    // Checked before store_len is used, so a file of another version is reported as that and not
    // as a bad length.
    if (version != kFstDictionaryVersion) {
        return base::fail(IoError::custom(
            IoErrorKind::Other, fmt::format("Unsupported fst version, expected {}, found {}",
                                            kFstDictionaryVersion, version)));
    }
    // The split below needs store_len to fit in main. For a 100-byte slice main has 88 bytes, so
    // 89 is refused, while 88 leaves an empty FST slice for FstMap::open to judge.
    if (store_len > main.len()) {
        return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                          "Term info store is larger than the term dictionary"));
    }
    auto [fst_slice, store_slice] = main.split_from_end(static_cast<std::size_t>(store_len));
    OwnedBytes fst_bytes = TRY(fst_slice.read_bytes());
    auto fst = fst::FstMap::open(std::move(fst_bytes));
    if (!fst) {
        return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                          "Fst data is corrupted: " + fst.error().debug()));
    }
    OwnedBytes store_bytes = TRY(store_slice.read_bytes());
    TermInfoStore store = TRY(TermInfoStore::open(std::move(store_bytes)));
    return TermDictionary(std::move(*fst), std::move(store));
}

base::Result<TermDictionary, IoError> TermDictionary::open_typed(const FileSlice& slice) {
    if (slice.len() < 4) {
        return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                          "Term dictionary is shorter than its type"));
    }
    auto [body, type_slice] = slice.split_from_end(4);
    const OwnedBytes type_bytes = TRY(type_slice.read_bytes());
    std::uint32_t type;
    std::memcpy(&type, type_bytes.data(), 4);
    if (type == kDictionaryTypeSstable) {
        return base::fail(IoError::custom(
            IoErrorKind::Other,
            "Unsupported dictionary type, compiled wendex with Fst, but got SSTable"));
    }
    if (type != kDictionaryTypeFst) {
        return base::fail(IoError::custom(
            IoErrorKind::Other, fmt::format("Unsupported dictionary type, found {}", type)));
    }
    return open(body);
}

TermDictionary TermDictionary::empty() {
    // Initialization of a local static runs once even when several threads make the first call
    // together; later calls only reopen the same bytes.
    static const FileSlice bytes = [] {
        VectorSink sink;
        auto builder = TermDictionaryBuilder::create(sink);
        auto finished = std::move(*builder).finish();
        (void)finished;  // writing into memory cannot fail
        return FileSlice::from_vector(sink.take());
    }();
    return std::move(open(bytes).value());
}

std::optional<TermInfo> TermDictionary::term_info(std::span<const std::uint8_t> key) const {
    const auto ordinal = fst_.get(key);
    // store_.get faults on an ordinal past the end, so one that the store does not hold is treated
    // as an absent key.
    if (!ordinal || *ordinal >= store_.term_count()) return std::nullopt;
    return store_.get(*ordinal);
}

base::Result<TermDictionaryBuilder, IoError> TermDictionaryBuilder::create(ByteSink& sink) {
    auto fst = fst::raw::Builder::over(sink);
    if (!fst) return base::fail(to_io_error(fst.error()));
    return TermDictionaryBuilder(sink, std::move(*fst));
}

base::Result<void, IoError> TermDictionaryBuilder::add_term(std::span<const std::uint8_t> key) {
    // The ordinal advances only after a successful insert, so a refused key leaves no gap. The
    // store numbers records by arrival, so each accepted key needs its add_term_info call in the
    // same order.
    auto inserted = fst_.insert(key, next_ordinal_);
    if (!inserted) return base::fail(to_io_error(inserted.error()));
    ++next_ordinal_;
    return {};
}

base::Result<void, IoError> TermDictionaryBuilder::finish() && {
    auto fst = std::move(fst_).finish();
    if (!fst) return base::fail(to_io_error(fst.error()));
    std::vector<std::uint8_t> tail = TRY(store_.serialize());
    // Taken before the footer is appended to the same vector, because the length must cover the
    // store alone.
    const std::uint64_t store_len = tail.size();
    put<std::uint64_t>(tail, store_len);
    put<std::uint32_t>(tail, kFstDictionaryVersion);
    return sink_->write_all(tail);
}

}  // namespace wendex
