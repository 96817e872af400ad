// Defaults of the GraphIndex operations and the catalogue numbers of IndexType.
#include "index/graph_index.hpp"

namespace vetchdb {

std::optional<IndexType> index_type_from_number(std::uint8_t number) {
    // The bound holds only while Taxonomy stays the last enumerator: 3 converts, 4 gives none.
    if (number > static_cast<std::uint8_t>(IndexType::Taxonomy)) return std::nullopt;
    return static_cast<IndexType>(number);
}

base::Result<ScoredList, DbError> GraphIndex::lookup_scored(const IndexQuery& query) const {
    auto ids = TRY(lookup(query));
    ScoredList out;
    out.reserve(ids.size());
    // An absent score, unlike 0, tells the caller that this index does not rank.
    for (const Uuid& id : ids) out.push_back(ScoredId{id, std::nullopt});
    return out;
}

base::Result<ScoredList, DbError> GraphIndex::lookup_best(const IndexQuery& query, std::size_t limit) const {
    ScoredList out = TRY(lookup_scored(query));
    // Without the size check a short list would grow: 3 hits with limit 10 would gain 7
    // default-made entries.
    if (out.size() > limit) out.resize(limit);
    return out;
}

base::Result<void, DbError> GraphIndex::add_subclass(const Uuid&, const Uuid&) { return {}; }

}  // namespace vetchdb
