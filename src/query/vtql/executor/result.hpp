// The results of one VTQL statement: VtqlResult (a tagged union over the seven result kinds),
// QueryResult with its rows (Row over a shared RowLayout), WriteSummary, ProfileResult and
// ExportSummary, and the one-line JSON form the test tool prints.
//
// Plain values: copying copies everything (rows share their immutable layouts); concurrent reads
// are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "types/property_value.hpp"

namespace vetchdb::query::vtql::executor {

// The column names of rows built together, each at its slot (0, 1, ...), each name once. Rows
// refer to a layout through a shared pointer and never change one another shares: a row given a
// name its layout lacks first takes a copy (copy on write). Lookups of a few names compare them
// in turn; a wide layout keeps a hash index.
class RowLayout {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    RowLayout() = default;
    // The names in order, a repeated name kept at its first slot.
    explicit RowLayout(const std::vector<std::string>& names);

    std::size_t size() const { return names_.size(); }
    const std::string& name(std::size_t slot) const { return names_[slot]; }
    const std::vector<std::string>& names() const { return names_; }
    // The slot of `name`, or npos.
    std::size_t slot(std::string_view name) const;
    // The slot of `name`, added at the end when absent.
    std::size_t add(std::string_view name);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    static constexpr std::size_t kLinear = 12;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;  // beyond kLinear names
};

// One result row: a value per slot of its layout, or none (the row lacks that column). It reads
// like a map from column name to value (find, at, [], emplace, insert_or_assign, erase, and
// iteration over the present columns in slot order), while the row builders of a query share
// one layout and fill slots by number, so a row costs one vector, not a map of named keys. A row
// may hold names that are not among its result's columns.
class Row {
public:
    template <bool Const>
    class Iterator;
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    Row() = default;
    // A row of no values on `layout` (shared with the other rows of its builder).
    explicit Row(std::shared_ptr<RowLayout> layout)
        : layout_(std::move(layout)), values_(layout_ ? layout_->size() : 0) {}
    Row(std::initializer_list<std::pair<std::string, PropertyValue>> items);

    // ---- by name ----
    iterator find(std::string_view name);
    const_iterator find(std::string_view name) const;
    bool contains(std::string_view name) const { return get_named(name) != nullptr; }
    std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
    // std::out_of_range when absent (as a map's at).
    PropertyValue& at(std::string_view name);
    const PropertyValue& at(std::string_view name) const;
    // The value under `name`, a Null put there first when absent.
    PropertyValue& operator[](std::string_view name);
    // Puts the value when the name is absent; true when it did.
    std::pair<iterator, bool> emplace(std::string_view name, PropertyValue value);
    // Puts the value, replacing a present one; true when the name was absent.
    std::pair<iterator, bool> insert_or_assign(std::string_view name, PropertyValue value);
    // Removes the name's value; 1 when there was one.
    std::size_t erase(std::string_view name);
    // The present values.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    // Equal when both hold the same names with equal values (layouts and slots aside).
    friend bool operator==(const Row& a, const Row& b);

    // ---- by slot ----
    const RowLayout* layout() const { return layout_.get(); }
    // The value at a slot of the layout, or null when absent.
    const PropertyValue* get(std::size_t slot) const {
        return slot < values_.size() && values_[slot] ? &*values_[slot] : nullptr;
    }
    PropertyValue* get(std::size_t slot) { return slot < values_.size() && values_[slot] ? &*values_[slot] : nullptr; }
    // The value under `name`, or null.
    const PropertyValue* get_named(std::string_view name) const {
        return layout_ ? get(layout_->slot(name)) : nullptr;
    }
    // Puts a value at a slot of the layout (replacing one there).
    void set(std::size_t slot, PropertyValue value);

private:
    // The slot of `name`, added to the layout (copied first when shared) when absent.
    std::size_t slot_for(std::string_view name);

    std::shared_ptr<RowLayout> layout_;
    std::vector<std::optional<PropertyValue>> values_;  // at most one per slot of the layout
};

template <bool Const>
class Row::Iterator {
    using RowRef = std::conditional_t<Const, const Row, Row>;
    using ValueRef = std::conditional_t<Const, const PropertyValue&, PropertyValue&>;

public:
    // A present column: its name and value.
    struct Entry {
        const std::string& first;
        ValueRef second;
    };
    struct Arrow {
        Entry entry;
        const Entry* operator->() const { return &entry; }
    };

    Iterator() = default;
    Iterator(RowRef* row, std::size_t slot) : row_(row), slot_(slot) { skip_absent(); }
    // A mutable iterator reads as a const one.
    operator Iterator<true>() const { return Iterator<true>(row_, slot_); }

    Entry operator*() const { return Entry{row_->layout_->name(slot_), *row_->values_[slot_]}; }
    Arrow operator->() const { return Arrow{**this}; }
    Iterator& operator++() {
        ++slot_;
        skip_absent();
        return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.slot_ == b.slot_; }
    std::size_t slot() const { return slot_; }

private:
    void skip_absent() {
        while (row_ != nullptr && slot_ < row_->values_.size() && !row_->values_[slot_]) ++slot_;
    }
    RowRef* row_ = nullptr;
    std::size_t slot_ = 0;
};

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<Row> rows;
};

// Counters of a write statement; a statement leaves the counters it does not fill at 0.
struct WriteSummary {
    std::uint64_t nodes_created = 0;
    std::uint64_t edges_created = 0;
    std::uint64_t nodes_deleted = 0;
    std::uint64_t edges_deleted = 0;
    std::uint64_t nodes_updated = 0;
    std::uint64_t edges_updated = 0;
    std::uint64_t properties_changed = 0;
    // Ids of the nodes ADD created, lowercase hyphenated, in creation order (no edge ids).
    std::vector<std::string> created_ids;
};

struct ProfileResult {
    std::string plan;
    std::string statement_type = "query";
    double execution_ms = 0;
    std::uint64_t rows_returned = 0;
    std::vector<std::string> columns;
    bool path_query = false;
    // An Object of five Ints when the query was a path query.
    std::optional<PropertyValue> path_metrics;
};

struct ExportSummary {
    std::string format_name;
    std::string output;
    std::uint64_t rows_exported = 0;
};

// The variants in kind order; each kind's text is kKindTexts at the variant's index.
enum class VtqlResultKind : std::uint8_t { Query, Write, Index, Explain, Profile, Export, Message };

struct IndexMessage {
    std::string text;
};
struct ExplainText {
    std::string text;
};
struct MessageText {
    std::string text;
};

struct VtqlResult {
    std::variant<QueryResult, WriteSummary, IndexMessage, ExplainText, ProfileResult, ExportSummary, MessageText>
        value;

    VtqlResultKind kind() const { return static_cast<VtqlResultKind>(value.index()); }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
};

// "query", "write", "index", "explain", "profile", "export", "message".
std::string_view result_kind_text(VtqlResultKind kind);

// One line of JSON (no newline). A query: {"kind":"query","columns":[...],"rows":[{...}, ...]}
// where each row is an object of its values under the result's columns, in column order, a
// column the row lacks being left out (so missing stays distinct from null); a "*" column that
// the row lacks stands for all of the row's keys and a "v.*" column for its keys starting with
// "v.", in byte order. A write:
// {"kind":"write", the seven counters, "created_ids":[...]}. Index, explain and message:
// {"kind":K,"text":T}; profile and export with their fields. Values use the compact JSON encoding
// of property values, whose floats keep a fractional part (30.0), so Int 30 and Float 30.0
// differ; a value that encoding refuses (a non-finite float, bytes) is written as its debug text
// in a string.
std::string to_json_line(const VtqlResult& result);

}  // namespace vetchdb::query::vtql::executor
