// Kind texts and the one-line JSON form of results.
#include "query/vtql/executor/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "types/text_format.hpp"
#include "types/value_codec.hpp"

namespace vetchdb::query::vtql::executor {

namespace {

// Rows keep their values by slot, while a layout that several rows can share maps column names to
// slots. A lookup asks the layout for the slot and then checks that this row has a value there, so
// a name the layout knows may still be absent from one row. Adding a new name to a shared layout
// copies the layout first. The JSON writer starts with the result's kind, adds the fields of
// whichever payload it holds, and closes the object at the end. The kind texts are picked by the
// enum's numeric value, so their order must follow the enum's.
constexpr std::string_view kKindTexts[] = {"query", "write", "index", "explain", "profile", "export", "message"};

void append_value(std::string& out, const PropertyValue& value) {
    std::string encoded;
    // Encoded into a string of its own, so that nothing half written reaches the output when the
    // value has no JSON form; its debug text then goes out as a JSON string, which keeps the line
    // parseable.
    if (value_to_json(encoded, value, 0)) {
        out += encoded;
    } else {
        text::append_json_string(out, value.to_debug_text());
    }
}

void append_strings(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        text::append_json_string(out, items[i]);
    }
    out += ']';
}

void append_kind(std::string& out, VtqlResultKind kind) {
    // Leaves the object open: the caller adds its fields, each starting with a comma, and the
    // closing brace.
    out += "{\"kind\":";
    text::append_json_string(out, result_kind_text(kind));
}

}  // namespace

// ---- RowLayout ----

RowLayout::RowLayout(const std::vector<std::string>& names) {
    names_.reserve(names.size());
    // Going through add() folds repeats: the names a, b, a give two slots, not three, so a slot is
    // not always the position in the given list.
    for (const std::string& name : names) add(name);
}

std::size_t RowLayout::slot(std::string_view name) const {
    // The index is either empty or holds every name. While it is empty the few names are searched
    // in order.
    if (index_.empty()) {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) return i;
        }
        return npos;
    }
    const auto it = index_.find(name);
    return it == index_.end() ? npos : it->second;
}

std::size_t RowLayout::add(std::string_view name) {
    if (const std::size_t found = slot(name); found != npos) return found;
    names_.emplace_back(name);
    // Once the index exists each new name must enter it too, because slot() no longer looks at
    // names_ then.
    if (!index_.empty()) {
        index_.emplace(names_.back(), names_.size() - 1);
    } else if (names_.size() > kLinear) {
        // The first name past kLinear builds the index for all names at once, the new one
        // included.
        for (std::size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], i);
    }
    return names_.size() - 1;
}

// ---- Row ----

Row::Row(std::initializer_list<std::pair<std::string, PropertyValue>> items) {
    // When a name is repeated the first value stays, since emplace does not overwrite.
    for (const auto& [name, value] : items) emplace(name, value);
}

std::size_t Row::slot_for(std::string_view name) {
    if (!layout_) {
        layout_ = std::make_shared<RowLayout>();
    } else if (const std::size_t found = layout_->slot(name); found != RowLayout::npos) {
        // A known name needs no change to the layout, so rows go on sharing it.
        return found;
    } else if (layout_.use_count() > 1) {
        layout_ = std::make_shared<RowLayout>(*layout_);  // shared: never changed in place
    }
    // Changing the layout is fine here, as this row is now its only owner. A copied layout keeps
    // each name in its old slot, so the values already stored still match their names.
    return layout_->add(name);
}

void Row::set(std::size_t slot, PropertyValue value) {
    // Slots skipped by the growth stay empty: setting slot 3 in a row with one value gives four
    // slots, with 1 and 2 absent.
    if (values_.size() <= slot) values_.resize(slot + 1);
    values_[slot] = std::move(value);
}

Row::iterator Row::find(std::string_view name) {
    // A row without a layout and a name the layout lacks both end as npos, for which this relies
    // on get() giving null.
    const std::size_t slot = layout_ ? layout_->slot(name) : RowLayout::npos;
    return get(slot) != nullptr ? iterator(this, slot) : end();
}

Row::const_iterator Row::find(std::string_view name) const {
    const std::size_t slot = layout_ ? layout_->slot(name) : RowLayout::npos;
    return get(slot) != nullptr ? const_iterator(this, slot) : end();
}

PropertyValue& Row::at(std::string_view name) {
    // An empty slot throws just like an unknown name, so a column held only by other rows of the
    // layout counts as missing here.
    PropertyValue* value = layout_ ? get(layout_->slot(name)) : nullptr;
    if (value == nullptr) throw std::out_of_range(fmt::format("Row has no column '{}'", name));
    return *value;
}

const PropertyValue& Row::at(std::string_view name) const {
    const PropertyValue* value = get_named(name);
    if (value == nullptr) throw std::out_of_range(fmt::format("Row has no column '{}'", name));
    return *value;
}

PropertyValue& Row::operator[](std::string_view name) {
    const std::size_t slot = slot_for(name);
    // Looking up a missing column adds it with a null value, which also raises size(). Use find()
    // or at() to look without changing the row.
    if (get(slot) == nullptr) set(slot, PropertyValue::null());
    return *values_[slot];
}

std::pair<Row::iterator, bool> Row::emplace(std::string_view name, PropertyValue value) {
    const std::size_t slot = slot_for(name);
    // A present value is kept and the given one dropped. A name the layout knows but whose slot is
    // empty counts as new.
    if (get(slot) != nullptr) return {iterator(this, slot), false};
    set(slot, std::move(value));
    return {iterator(this, slot), true};
}

std::pair<Row::iterator, bool> Row::insert_or_assign(std::string_view name, PropertyValue value) {
    const std::size_t slot = slot_for(name);
    // Must be asked before the value is set, since afterwards the slot is filled either way.
    const bool added = get(slot) == nullptr;
    set(slot, std::move(value));
    return {iterator(this, slot), added};
}

std::size_t Row::erase(std::string_view name) {
    const std::size_t slot = layout_ ? layout_->slot(name) : RowLayout::npos;
    if (get(slot) == nullptr) return 0;
    // Only the value goes. The name keeps its slot in the layout, which other rows may share, so
    // no other column moves and adding the name again reuses the slot.
    values_[slot].reset();
    return 1;
}

std::size_t Row::size() const {
    std::size_t present = 0;
    // Counts filled slots only, so the result can be smaller than values_.size(), and each call
    // walks the whole row.
    for (const auto& value : values_) present += value ? 1 : 0;
    return present;
}

Row::iterator Row::begin() { return iterator(this, 0); }
// The end follows the current number of slots, so it shifts when set() grows the row.
Row::iterator Row::end() { return iterator(this, values_.size()); }
Row::const_iterator Row::begin() const { return const_iterator(this, 0); }
Row::const_iterator Row::end() const { return const_iterator(this, values_.size()); }

bool operator==(const Row& a, const Row& b) {
    // With equal counts it is enough that each column of a has an equal value in b. Columns are
    // matched by name, so rows with the layouts (x, y) and (y, x) can be equal.
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a) {
        const PropertyValue* other = b.get_named(name);
        if (other == nullptr || !(*other == value)) return false;
    }
    return true;
}

std::string_view result_kind_text(VtqlResultKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::string to_json_line(const VtqlResult& result) {
    std::string out;
    append_kind(out, result.kind());
    std::visit(
        [&out](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, QueryResult>) {
                out += ",\"columns\":";
                append_strings(out, payload.columns);
                out += ",\"rows\":[";
                for (std::size_t r = 0; r < payload.rows.size(); ++r) {
                    if (r > 0) out += ',';
                    out += '{';
                    bool first = true;
                    const Row& row = payload.rows[r];
                    std::vector<const std::string*> written;  // each key once per object
                    // The first value written under a key wins. The list keeps pointers to the
                    // keys, so a key passed in must stay alive until the row is done.
                    auto put = [&out, &first, &written](const std::string& key, const PropertyValue& value) {
                        for (const std::string* done : written) {
                            if (*done == key) return;
                        }
                        written.push_back(&key);
                        if (!first) out += ',';
                        first = false;
                        text::append_json_string(out, key);
                        out += ':';
                        append_value(out, value);
                    };
                    for (const std::string& column : payload.columns) {
                        const auto it = row.find(column);
                        // The exact name is tried first, before any wildcard meaning. A plain
                        // column that the row lacks is left out of the object instead of being
                        // written as null.
                        if (it != row.end()) {
                            put(column, it->second);
                        } else if (column == "*" || column.ends_with(".*")) {
                            // A wildcard column stands for the whole node-binding row, "v.*" for
                            // the keys of v.
                            const std::string_view prefix =
                                std::string_view(column).substr(0, column.size() - 1);  // "" or "v."
                            std::vector<const std::string*> keys;
                            for (const auto& entry : row) {
                                if (entry.first.starts_with(prefix)) keys.push_back(&entry.first);
                            }
                            // Sorted by name so that the output does not depend on the order in
                            // which columns got their slots.
                            std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
                            // For the columns v.name and v.* over a row with v.age and v.name,
                            // v.name comes first, then v.age, and the second v.name is skipped by
                            // put.
                            for (const std::string* key : keys) put(*key, row.at(*key));
                        }
                    }
                    out += '}';
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, WriteSummary>) {
                out += fmt::format(
                    ",\"nodes_created\":{},\"edges_created\":{},\"nodes_deleted\":{},\"edges_deleted\":{},"
                    "\"nodes_updated\":{},\"edges_updated\":{},\"properties_changed\":{},\"created_ids\":",
                    payload.nodes_created, payload.edges_created, payload.nodes_deleted, payload.edges_deleted,
                    payload.nodes_updated, payload.edges_updated, payload.properties_changed);
                append_strings(out, payload.created_ids);
            } else if constexpr (std::is_same_v<T, ProfileResult>) {
                out += ",\"plan\":";
                text::append_json_string(out, payload.plan);
                out += ",\"statement_type\":";
                text::append_json_string(out, payload.statement_type);
                out += ",\"execution_ms\":";
                text::append_float_json(out, payload.execution_ms);
                out += fmt::format(",\"rows_returned\":{},\"columns\":", payload.rows_returned);
                append_strings(out, payload.columns);
                out += fmt::format(",\"path_query\":{},\"path_metrics\":", payload.path_query);
                // The key is already written at this point, so a run without path metrics needs an
                // explicit null.
                if (payload.path_metrics) {
                    append_value(out, *payload.path_metrics);
                } else {
                    out += "null";
                }
            } else if constexpr (std::is_same_v<T, ExportSummary>) {
                out += ",\"format_name\":";
                text::append_json_string(out, payload.format_name);
                out += ",\"output\":";
                text::append_json_string(out, payload.output);
                out += fmt::format(",\"rows_exported\":{}", payload.rows_exported);
            } else {
                // Every payload type not named above lands here and must have a text member, or
                // this does not compile.
                out += ",\"text\":";
                text::append_json_string(out, payload.text);
            }
        },
        result.value);
    // Closes the object that append_kind opened.
    out += '}';
    return out;
}

}  // namespace vetchdb::query::vtql::executor
