// GraphIndex: the one interface of every secondary index of a graph (hash, ordered, full-text,
// taxonomy), with the query it answers (IndexQuery) and the kind that selects an
// implementation (IndexType).
//
// Ownership: the index registry creates each index, owns it behind this interface and never
// copies it through the interface (copying is reserved to implementations that mean it, such as
// the class taxonomy's snapshots). Lookups return owned copies of ids, never views.
//
// Thread safety: the registry's read-write lock gives every writer (insert, remove, clear,
// add_subclass, the stage and refill calls and finish_staged) exclusive access; lookup,
// lookup_scored, len, as_taxonomy and analyzer change nothing and may run side by side on one
// index. Implementations need no locks of their own for that; one that finishes its changes on a
// thread of its own (full text) guards what it shares with that thread itself, and its reads wait
// for the changes finished before they began. An index may be moved to and used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "query/vtql/parser/index_type.hpp"
#include "types/db_error.hpp"
#include "types/property_value.hpp"

namespace vetchdb {

using base::Uuid;

class TaxonomyIndex;      // rdf_owl/taxonomy.hpp
struct FullTextAnalyzer;  // the full-text index's analyzer options

// IndexType (the kind of an index, with its text form index_type_name) is shared with the
// query language's syntax tree. Its variant numbers 0..3 are the ones the index catalogue stores:
// the type stored under `number`, or none for a number outside 0..3.
std::optional<IndexType> index_type_from_number(std::uint8_t number);

// The condition of a lookup. Order is the total order of property values; equality is the one
// each implementation defines. Range includes both ends.
class IndexQuery {
public:
    struct Equals { PropertyValue value; };
    struct GreaterThan { PropertyValue value; };
    struct GreaterThanOrEqual { PropertyValue value; };
    struct LessThan { PropertyValue value; };
    struct LessThanOrEqual { PropertyValue value; };
    struct Range { PropertyValue low; PropertyValue high; };
    struct FullText { std::string text; };
    // Declaration order is the variant number: Range after the four one-value comparisons.
    using Variant = std::variant<Equals, GreaterThan, GreaterThanOrEqual, LessThan, LessThanOrEqual, Range, FullText>;

    static IndexQuery equals(PropertyValue v) { return IndexQuery(Equals{std::move(v)}); }
    static IndexQuery greater_than(PropertyValue v) { return IndexQuery(GreaterThan{std::move(v)}); }
    static IndexQuery greater_than_or_equal(PropertyValue v) { return IndexQuery(GreaterThanOrEqual{std::move(v)}); }
    static IndexQuery less_than(PropertyValue v) { return IndexQuery(LessThan{std::move(v)}); }
    static IndexQuery less_than_or_equal(PropertyValue v) { return IndexQuery(LessThanOrEqual{std::move(v)}); }
    static IndexQuery range(PropertyValue low, PropertyValue high) { return IndexQuery(Range{std::move(low), std::move(high)}); }
    static IndexQuery full_text(std::string text) { return IndexQuery(FullText{std::move(text)}); }

    explicit IndexQuery(Variant v) : v_(std::move(v)) {}

    const Variant& variant() const { return v_; }
    // The payload when the query is of that variant, else null.
    template <class T>
    const T* get_if() const { return std::get_if<T>(&v_); }

private:
    Variant v_;
};

// One hit of a scored lookup: a node id and its score, if the index scores (only full text does).
struct ScoredId {
    Uuid id;
    std::optional<float> score;
    friend bool operator==(const ScoredId&, const ScoredId&) = default;
};

using IdList = std::vector<Uuid>;
using ScoredList = std::vector<ScoredId>;

class GraphIndex {
public:
    virtual ~GraphIndex() = default;

    // Maps `value` (taken over) to `node`.
    virtual base::Result<void, DbError> insert(PropertyValue value, const Uuid& node) = 0;
    virtual base::Result<void, DbError> remove(const PropertyValue& value, const Uuid& node) = 0;
    virtual base::Result<IdList, DbError> lookup(const IndexQuery& query) const = 0;
    // Default: the ids of `lookup` in the same order, each without a score; an error of
    // `lookup` comes back unchanged.
    virtual base::Result<ScoredList, DbError> lookup_scored(const IndexQuery& query) const;
    // The first `limit` entries of `lookup_scored`, in its order, for a caller that wants no
    // more. Default: `lookup_scored` cut to `limit`.
    virtual base::Result<ScoredList, DbError> lookup_best(const IndexQuery& query, std::size_t limit) const;
    virtual base::Result<void, DbError> clear() = 0;
    // Number of entries as the implementation counts them (distinct keys, registered classes).
    virtual std::uint64_t len() const = 0;
    // Links `subclass` below `superclass`. Default: nothing, success.
    virtual base::Result<void, DbError> add_subclass(const Uuid& superclass, const Uuid& subclass);
    // The class hierarchy behind the index, or null. Default null.
    virtual const TaxonomyIndex* as_taxonomy() const { return nullptr; }
    // The index's full-text analyzer, or null. Default null.
    virtual const FullTextAnalyzer* analyzer() const { return nullptr; }

    // One write's changes, as the registry's upkeep after a commit hands them over:
    // `stage_insert` and `stage_remove` take a change as `insert` and `remove` do (refusing the
    // same values, with nothing taken) but may hold its effect back until `finish_staged`, which
    // makes every change staged since the last finish visible at once. An index whose every
    // change is costly overrides them (full text commits once per write instead of once per
    // entry). A staged change is never dropped: a failed finish leaves it for the next one.
    // Defaults: insert, remove, nothing.
    virtual base::Result<void, DbError> stage_insert(PropertyValue value, const Uuid& node) {
        return insert(std::move(value), node);
    }
    virtual base::Result<void, DbError> stage_remove(const PropertyValue& value, const Uuid& node) {
        return remove(value, node);
    }
    // `stage_insert` of a node that had nothing stored before the write, so the index holds no
    // entry of it yet: an index that replaces a node's entry may skip looking for an older one.
    // Default: stage_insert.
    virtual base::Result<void, DbError> stage_insert_new(PropertyValue value, const Uuid& node) {
        return stage_insert(std::move(value), node);
    }
    virtual base::Result<void, DbError> finish_staged() { return {}; }

    // The registry's bulk fill of an index no one reads yet (the rebuild at open, the
    // population of a new index): `refill_begin` empties the index, `refill_add` takes one
    // entry (refusing what `insert` refuses, with nothing taken), and `finish_staged` makes all
    // of them visible at once. Defaults: clear, insert.
    virtual base::Result<void, DbError> refill_begin() { return clear(); }
    virtual base::Result<void, DbError> refill_add(PropertyValue value, const Uuid& node) {
        return insert(std::move(value), node);
    }

protected:
    GraphIndex() = default;
    // Copies only through an implementation that means it (never sliced through the interface).
    GraphIndex(const GraphIndex&) = default;
    GraphIndex& operator=(const GraphIndex&) = default;
    GraphIndex(GraphIndex&&) = default;
    GraphIndex& operator=(GraphIndex&&) = default;
};

}  // namespace vetchdb
