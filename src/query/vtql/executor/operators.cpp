// The pull operators: scan, filters, traversal, projections and the collected pattern match.
#include "query/vtql/executor/operators.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "query/vtql/executor/rows.hpp"
#include "query/vtql/executor/run_parts.hpp"
#include "query/vtql/executor/value_ops.hpp"
#include "storage/keys.hpp"

namespace vetchdb::query::vtql::executor {

// Runs a query as a chain of pull streams: node sources feed filters, a traversal turns source
// nodes into matches, and projections turn nodes or matches into rows. An empty optional ends a
// stream, and errors pass up through TRY. next_view lends a pointer into the operator's own
// buffer, to be used before the next pull, while next gives the value away. NodeScan and the two
// traversals remember their position, so a pull after an error goes on from there. one_hop_stream
// picks the traversal and moves the filter's leading edge comparison into it.
bool has_all_properties(const PropertyMap& have, const PropertyMap& required) {
    for (const auto& [name, value] : required) {
        const auto it = have.find(name);
        if (it == have.end() || !(it->second == value)) return false;
    }
    return true;
}

namespace {

// The first key byte of every node record in the node tree ('n' + id).
constexpr std::uint8_t kNodeTreePrefix[1] = {'n'};

// Splits a column text at every ".".
std::vector<std::string_view> split_dots(std::string_view text) {
    // The parts are views into the caller's text and must not outlive it. Even an empty text gives
    // one part. `n.address.city` gives three, which both projections skip, as they accept a
    // variable with at most one member.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

PropertyValue id_text(const Uuid& id) { return PropertyValue::string(id.to_string()); }

// A bare edge variable reads as its id. The built-in members are tested before the stored
// properties, so a stored property called `type` is hidden by the edge's own type; a missing
// property gives no value instead of a null.
std::optional<PropertyValue> edge_column(const Edge& edge, std::string_view member) {
    if (member.empty() || member == "id") return id_text(edge.id);
    if (member == "type") return PropertyValue::string(edge.edge_type);
    const auto it = edge.properties.find(std::string(member));
    if (it == edge.properties.end()) return std::nullopt;
    return it->second;
}

// The order matters: label and id are written after the properties, so a stored property named
// `id` or `label` is overwritten by the node's own.
void put_node_all(Row& row, const Node& node, std::string_view variable) {
    for (const auto& [name, value] : node.properties) row[fmt::format("{}.{}", variable, name)] = value;
    row[fmt::format("{}.label", variable)] = PropertyValue::string(node.label);
    row[fmt::format("{}.id", variable)] = id_text(node.id);
}

void put_edge_all(Row& row, const Edge& edge, std::string_view variable) {
    for (const auto& [name, value] : edge.properties) row[fmt::format("{}.{}", variable, name)] = value;
    row[fmt::format("{}.type", variable)] = PropertyValue::string(edge.edge_type);
    row[fmt::format("{}.id", variable)] = id_text(edge.id);
}

// Compares two nodes' key values (`a(k)` and `b(k)`: the k-th key's value, null when missing) as
// the row order compares key columns: negative when a orders first, 0 when equal. A missing
// value orders after any value (before it when descending).
template <class ValuesA, class ValuesB>
int compare_key_values(const std::vector<std::pair<std::string, bool>>& keys, const ValuesA& a, const ValuesB& b) {
    // The first key that differs decides. With keys age and name, (30, Ana) and (30, Luis) tie on
    // age and name settles them; without any key all entries are equal.
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const int order = compare_sort_values(a(k), b(k), keys[k].second);
        if (order != 0) return order;
    }
    return 0;
}

}  // namespace

// ---- the first entries by key ----

FirstByKeys::FirstByKeys(std::vector<std::pair<std::string, bool>> keys, std::size_t keep)
    : keys_(std::move(keys)), keep_(keep) {}

// Shared by both overloads, which differ in how the k-th value is reached. It changes nothing, so
// a caller can ask first and copy the values when the answer is yes.
template <class Value>
bool FirstByKeys::would_enter_with(const Value& value) const {
    if (kept_.size() < keep_) return true;
    // With nothing to keep, kept_ is empty and reading its front below would be invalid.
    if (keep_ == 0) return false;
    // enter keeps a heap whose front is the entry that orders last, so beating that one entry is
    // enough to get in. The comparison is strict: a tie loses to the entry that came earlier.
    const Kept& last = kept_.front();
    return compare_key_values(keys_, value,
                              [&last](std::size_t k) { return last.values[k] ? &*last.values[k] : nullptr; }) < 0;
}

bool FirstByKeys::would_enter(const std::vector<const PropertyValue*>& values) const {
    return would_enter_with([&values](std::size_t k) { return values[k]; });
}

bool FirstByKeys::would_enter(const std::vector<std::optional<PropertyValue>>& values) const {
    return would_enter_with([&values](std::size_t k) { return values[k] ? &*values[k] : nullptr; });
}

// Once full, this replaces the last-ordered entry without comparing, so callers ask would_enter
// first; otherwise a worse entry could push out a better one.
void FirstByKeys::enter(std::vector<std::optional<PropertyValue>> values) {
    if (keep_ == 0) return;
    // Orders the heap so that the entry to give up next is at the front. Among equal keys the
    // higher sequence number counts as worse, which keeps the earliest arrivals.
    const auto worse = [this](const Kept& a, const Kept& b) {
        const int order = compare_key_values(
            keys_, [&a](std::size_t k) { return a.values[k] ? &*a.values[k] : nullptr; },
            [&b](std::size_t k) { return b.values[k] ? &*b.values[k] : nullptr; });
        return order != 0 ? order < 0 : a.sequence < b.sequence;
    };
    Kept entry{std::move(values), sequence_++};
    if (kept_.size() >= keep_) {
        // pop_heap moves the last-ordered entry to the back, where the new one overwrites it; the
        // push_heap below then restores the heap for both branches.
        std::pop_heap(kept_.begin(), kept_.end(), worse);
        kept_.back() = std::move(entry);
    } else {
        kept_.push_back(std::move(entry));
    }
    std::push_heap(kept_.begin(), kept_.end(), worse);
}

// ---- NodeScan ----

// The key values of the first nodes a scan handed out, in the order NodeTopGate keeps them; a
// record's values of the keys are read into `values` (and its id into `id`) before asking.
struct NodeScan::TopKeys {
    TopKeys(const std::vector<std::pair<std::string, bool>>& keys, std::size_t keep)
        : first(keys, keep), values(keys.size()) {}

    // Keeps `bound` up to date after an entry entered.
    void entered() {
        // The bound is rebuilt from the current last entry after each entry, and cleared when its
        // first value is missing or not an Int, because the shortcut in accept compares integers.
        const auto* last = first.last_kept();
        if (last != nullptr && !last->empty() && (*last)[0] && (*last)[0]->tag() == ValueTag::Int) {
            bound = (*last)[0]->as_int();
        } else {
            bound.reset();
        }
    }

    // These places belong to the scan and are separate from the gate's, which judges each node it
    // receives again.
    FirstByKeys first;
    std::vector<std::optional<PropertyValue>> values;
    Uuid id;
    // The first key's value of the last kept entry when it is an Int: a record whose first key
    // holds an Int that orders after it (or equals it, with one key) cannot enter, and is
    // decided from the bytes of that one value.
    std::optional<std::int64_t> bound;
};


// Builds the batch road: nodes come from the given function, and storage_ stays null, which is how
// next and next_view tell the two roads apart.
NodeScan::NodeScan(ScanBatchFn read_batch, std::optional<std::string> label, std::size_t batch_size)
    : read_batch_(std::move(read_batch)), label_(std::move(label)), batch_size_(batch_size) {}

// Builds the storage road. The required values are prepared so that accept can reject a record by
// reading these few properties, before the whole selection is decoded.
NodeScan::NodeScan(std::shared_ptr<const storage::Storage> storage, std::optional<std::string> label,
                   PropertySelection selection, RequiredValues required, bool whole)
    : label_(std::move(label)),
      storage_(std::move(storage)),
      selection_(std::move(selection)),
      required_(std::move(required)),
      whole_(whole) {
    std::vector<std::string> names;
    for (const auto& [name, value] : required_) names.push_back(name);
    required_selection_ = PropertySelection::only(std::move(names));
    // The names are taken back from the selection, since the values are read in its order, which
    // need not be the order of required_.
    required_names_ = required_selection_.names();
    required_values_.resize(required_names_.size());
    for (const auto& [name, value] : required_) {
        // Links the i-th requirement to the position of its name among the values read, so that
        // two requirements on one name share a single read.
        const auto at = std::find(required_names_.begin(), required_names_.end(), name);
        required_slot_.push_back(static_cast<std::size_t>(at - required_names_.begin()));
        // A record must contain the bytes of a required text to hold it, so these texts allow a
        // quick rejection. Empty ones are left out, as they would rule out nothing.
        if (value.tag() == ValueTag::String && !value.as_string().empty()) required_texts_.push_back(value.as_string());
    }
}

// Tests a record from cheapest to dearest: raw text search, required values, first-by-key places,
// then the full decode into `out`. False means that the record is skipped. `passed` receives its
// id when a value or key test rejected it, so the caller can resume after it. The buffers come
// from the caller, which lets the threads of prefill share this const method.
DbResult<bool> NodeScan::accept(storage::ByteView value, Node& out, Node& early,
                                std::vector<std::optional<PropertyValue>>& values, std::optional<Uuid>& passed,
                                TopKeys* top) const {
    // Finding the text proves nothing, as it may sit in another property; not finding it is enough
    // to reject the record. The exact comparison follows below.
    for (const std::string& text : required_texts_) {
        if (!records::holds_text(value, text)) return false;
    }
    if (!required_.empty()) {
        // Usually read straight from the bytes; any other record decoded with the names.
        Uuid id;
        // The result has three states: no value for a record of another form, which goes to the
        // general reader; false for another label; true when id and values are filled in.
        const std::optional<bool> usual = records::read_usual_node_values(value, label_, required_names_, id, values);
        if (usual) {
            if (!*usual) return false;  // another label
        } else {
            if (!TRY(records::read_node_selected_into(value, required_selection_, label_, early))) return false;
            id = early.id;
            for (std::size_t i = 0; i < required_names_.size(); ++i) {
                const auto it = early.properties.find(required_names_[i]);
                values[i] = it == early.properties.end() ? std::nullopt : std::optional<PropertyValue>(it->second);
            }
        }
        for (std::size_t i = 0; i < required_.size(); ++i) {
            const std::optional<PropertyValue>& held = values[required_slot_[i]];
            // A missing property fails the requirement just as a different value does.
            if (!held || !(*held == required_[i].second)) {
                passed = id;
                return false;
            }
        }
    }
    if (top != nullptr) {
        // The cheapest key test reads one integer from the record's bytes and compares it with the
        // first key of the last kept entry.
        if (top->bound) {
            Uuid id;
            std::span<const std::uint8_t> raw;
            std::int64_t key = 0;
            const std::optional<bool> usual = records::find_usual_node_value(value, label_, top_names_[0], id, raw);
            if (usual && !*usual) return false;  // another label
            if (usual && records::read_plain_int(raw, key)) {
                // `second` marks a descending key. With a descending age and a bound of 40, a
                // record with 35 is dropped, and so is one with 40 if age is the sole key, because
                // a tie loses to the earlier node. With a second key, the 40 goes on to the full
                // comparison below.
                const bool after = top_keys_[0].second ? key < *top->bound : key > *top->bound;
                if (after || (key == *top->bound && top_keys_.size() == 1)) {
                    passed = id;
                    return false;
                }
            }
        }
        // Reached when the bound did not settle the matter, for instance without a bound or with a
        // first key that is not a plain integer; now all key values are compared.
        const std::optional<bool> usual =
            records::read_usual_node_values(value, label_, top_names_, top->id, top->values);
        if (usual) {
            if (!*usual) return false;  // another label
            if (!top->first.would_enter(top->values)) {
                passed = top->id;
                return false;
            }
        }
        if (!TRY(records::read_node_selected_into(value, selection_, label_, out))) return false;
        // Places are taken after the decode succeeded, so a record that fails or is refused uses
        // none. A record of another form takes no place either: it is passed on untested, which at
        // worst hands NodeTopGate a node that it then drops.
        if (usual) {
            top->first.enter(top->values);
            top->entered();
        }
        return true;
    }
    return TRY(records::read_node_selected_into(value, selection_, label_, out));
}

// Has to run before the first read, as NodeTopGate does in its constructor: a node handed out
// earlier would be unknown to the kept places.
void NodeScan::set_top_keys(std::vector<std::pair<std::string, bool>> keys, std::size_t keep) {
    top_names_.clear();
    for (const auto& [member, desc] : keys) top_names_.push_back(member);
    top_keys_ = std::move(keys);
    top_keep_ = keep;
    top_ = std::make_shared<TopKeys>(top_keys_, keep);
}

// Lends storage, label and selection to a caller that wants to read the records itself. This works
// solely while nothing was read and no value or key test is set, since those would be lost. The
// pointers lead into this scan and end with it.
std::optional<NodeScan::Source> NodeScan::untouched_source() const {
    if (!storage_ || !required_.empty() || top_ || records_ || last_ || exhausted_ || prefill_tried_) {
        return std::nullopt;
    }
    return Source{storage_.get(), &label_, &selection_};
}

// Reads the whole tree at once on several threads and keeps the accepted nodes in prefilled_.
// False means that the tree is small or its size unknown, and read_record then steps through it.
// The tried flag is set first, so after a failure the next pull also steps instead of repeating
// the parallel read.
DbResult<bool> NodeScan::prefill() {
    prefill_tried_ = true;
    const auto counts = storage_->record_counts();
    if (!counts || counts->nodes < kPartedScanNodes) return false;
    // Ranges of first id bytes, more than the threads reading them (see run_ranges).
    constexpr unsigned kRanges = 16;
    std::vector<std::vector<Node>> ranges(kRanges);
    TRY(run_ranges(kRanges, part_threads(), "node scan", [&](unsigned range, unsigned) -> DbResult<void> {
        // Splits the 256 values of the first id byte evenly: range 3 of 16 covers bytes 48 up to,
        // but not including, 64.
        const unsigned from = 256 * range / kRanges, to = 256 * (range + 1) / kRanges;
        std::optional<TopKeys> top;
        if (top_) top.emplace(top_keys_, top_keep_);  // each range keeps its own first nodes
        Node out, early;
        std::vector<std::optional<PropertyValue>> values(required_names_.size());
        std::optional<Uuid> passed;
        return scan_node_records(*storage_, from, to, [&](storage::ByteView value) -> DbResult<bool> {
            // The node is copied because `out` is reused as the decode buffer for the next record.
            // Each range writes to its own list, so no lock is needed. With key places per range,
            // the ranges together may keep more than `keep` nodes; the gate reduces them.
            if (TRY(accept(value, out, early, values, passed, top ? &*top : nullptr))) ranges[range].push_back(out);
            return true;
        });
    }));
    std::size_t total = 0;
    for (const auto& kept : ranges) total += kept.size();
    std::vector<Node> nodes;
    nodes.reserve(total);
    // Joined by range number, not by finishing time, which gives the same id order as a
    // single-threaded scan.
    for (auto& kept : ranges) {
        for (Node& node : kept) nodes.push_back(std::move(node));
    }
    prefilled_ = std::move(nodes);
    return true;
}

// Puts the next accepted node into scratch_ and its id into last_, or returns false at the end.
// exhausted_ makes the end final: later calls return false without opening the tree again.
DbResult<bool> NodeScan::read_record() {
    if (exhausted_) return false;
    // The parallel read has to pay for itself: the caller must want the whole result, a value or
    // key test must be there to discard records, and the scan must not have begun.
    if (!prefill_tried_ && whole_ && (!required_.empty() || top_) && !records_ && !last_) TRY(prefill());
    if (prefilled_) {
        if (prefilled_next_ >= prefilled_->size()) {
            exhausted_ = true;
            prefilled_.reset();
            return false;
        }
        scratch_ = std::move((*prefilled_)[prefilled_next_++]);
        last_ = scratch_.id;
        return true;
    }
    bool resumed = false;  // the first key of a reopened scan may be the last node handed out
    if (!records_) {
        resumed = last_.has_value();
        // After an error the iterator is gone, and last_ tells where to go on. The reopened range
        // starts at that node's key and has no upper end, hence the prefix test in the loop.
        records_ = last_ ? storage_->entities().range(storage::node_key(*last_))
                         : storage_->entities().scan_prefix(storage::ByteView(kNodeTreePrefix, 1));
    }
    for (;;) {
        auto item = records_->next_view();  // decoded into scratch_ below: no copy of the entry
        if (!item) {
            exhausted_ = true;
            records_.reset();
            return false;
        }
        if (!*item) {
            records_.reset();  // reopened after the last node on the next call
            return base::fail(std::move(*item).error());
        }
        const auto& [key, value] = **item;
        // A range opened at a node key runs on into whatever keys follow the nodes, so the first
        // foreign prefix is the end of the scan.
        if (key.empty() || key[0] != kNodeTreePrefix[0]) {  // past the nodes of a reopened range
            exhausted_ = true;
            records_.reset();
            return false;
        }
        if (resumed) {
            resumed = false;
            // Compared instead of skipped blindly: if the last node was deleted meanwhile, the
            // first key belongs to a node not yet seen.
            if (std::ranges::equal(key, storage::node_key(*last_))) continue;
        }
        std::optional<Uuid> passed;
        if (!TRY(accept(value, scratch_, early_, required_values_, passed, top_.get()))) {
            // Remembers a rejected record too, so that a scan reopened after an error does not
            // test it again.
            if (passed) last_ = *passed;
            continue;
        }
        last_ = scratch_.id;
        return true;
    }
}

// Lends scratch_, which the next pull overwrites; a consumer that keeps the node has to copy it.
Pull<const Node*> NodeScan::next_view() {
    if (!storage_) return RecordStream<Node>::next_view();
    if (!TRY(read_record())) return std::optional<const Node*>();
    return std::optional<const Node*>(&scratch_);
}

Pull<Node> NodeScan::next() {
    if (storage_) {
        if (!TRY(read_record())) return std::optional<Node>();
        // Moving scratch_ out does not disturb the position, since read_record has stored the id
        // in last_ already.
        return std::optional<Node>(std::move(scratch_));
    }
    if (next_ >= buffer_.size()) {
        if (exhausted_) return std::optional<Node>();
        auto batch = read_batch_(label_, cursor_, batch_size_);
        if (!batch) return base::fail(std::move(batch).error());  // state unchanged: retried next call
        auto& [nodes, next_cursor] = *batch;
        cursor_ = std::move(next_cursor);
        // A batch without a cursor is the last one, but its nodes are still handed out before the
        // end is reported.
        if (!cursor_) exhausted_ = true;
        buffer_ = std::move(nodes);
        next_ = 0;
        // An empty batch ends the scan even if it came with a cursor, which avoids asking again
        // and again for nothing.
        if (buffer_.empty()) {
            exhausted_ = true;
            return std::optional<Node>();
        }
    }
    return std::optional<Node>(std::move(buffer_[next_++]));
}

// With scan_batches set, the stream receives the label alone: selection, required values and
// `whole` have no effect there, so nodes may arrive that do not hold the required values.
NodeStream node_scan_stream(const ExecutorContext& context, std::optional<std::string> label,
                            PropertySelection selection, RequiredValues required, bool whole) {
    if (context.scan_batches) return std::make_unique<NodeScan>(context.scan_batches, std::move(label));
    return std::make_unique<NodeScan>(context.graph()->storage, std::move(label), std::move(selection),
                                      std::move(required), whole);
}

// ---- node filters ----

Pull<Node> NodeList::next() {
    if (next_ >= nodes_.size()) return std::optional<Node>();
    // Moves the nodes out, so the list can be run through once.
    return std::optional<Node>(std::move(nodes_[next_++]));
}

// Lets the input's nodes through in their order; the end of the input and its errors pass
// unchanged.
Pull<Node> IdFilter::next() {
    for (;;) {
        auto node = TRY(input_->next());
        if (!node || ids_.contains(node->id)) return node;
    }
}

Pull<const Node*> IdFilter::next_view() {
    for (;;) {
        auto node = TRY(input_->next_view());
        if (!node || ids_.contains((*node)->id)) return node;
    }
}

Pull<Node> NodePropertyFilter::next() {
    for (;;) {
        auto node = TRY(input_->next());
        if (!node || has_all_properties(node->properties, properties_)) return node;
    }
}

Pull<const Node*> NodePropertyFilter::next_view() {
    for (;;) {
        auto node = TRY(input_->next_view());
        if (!node || has_all_properties((*node)->properties, properties_)) return node;
    }
}

// The node is already pulled when the condition is evaluated, so after a failed evaluation the
// next call goes on with the node that follows.
Pull<Node> WhereFilter::next() {
    for (;;) {
        auto node = TRY(input_->next());
        if (!node) return node;
        if (TRY(eval_node_condition(context_, *node, *condition_, variable_))) return node;
    }
}

Pull<const Node*> WhereFilter::next_view() {
    for (;;) {
        auto node = TRY(input_->next_view());
        if (!node) return node;
        if (TRY(eval_node_condition(context_, **node, *condition_, variable_))) return node;
    }
}

NodeTopGate::NodeTopGate(NodeStream input, std::vector<std::pair<std::string, bool>> keys, std::size_t keep)
    : input_(std::move(input)), first_(std::move(keys), keep) {
    // The keys are handed down when the scan is the direct input. With a filter in between, nodes
    // that the filter later drops would take places in the scan and push out nodes that belong in
    // the result.
    if (auto* scan = dynamic_cast<NodeScan*>(input_.get())) scan->set_top_keys(first_.keys(), first_.keep());
}

// Passes a node when it is among the first `keep` of those seen so far. An early node may be
// overtaken later, so the output holds the wanted nodes plus some surplus, in input order, and
// still needs sorting and cutting. Keeping 2 by ascending age, the ages 50, 40, 30, 60 let 50, 40
// and 30 through.
Pull<const Node*> NodeTopGate::next_view() {
    for (;;) {
        auto lent = TRY(input_->next_view());
        if (!lent) return lent;
        const Node& node = **lent;
        candidate_.clear();
        for (const auto& [member, desc] : first_.keys()) {
            const auto it = node.properties.find(member);
            // Points into the lent node, so refusing a node costs no copy of its values; the
            // copies below are made for a node that enters, because the kept places outlive it.
            candidate_.push_back(it == node.properties.end() ? nullptr : &it->second);
        }
        if (!first_.would_enter(candidate_)) continue;
        std::vector<std::optional<PropertyValue>> values;
        values.reserve(candidate_.size());
        for (const PropertyValue* value : candidate_) {
            values.push_back(value ? std::optional<PropertyValue>(*value) : std::nullopt);
        }
        first_.enter(std::move(values));
        return lent;
    }
}

Pull<Node> NodeTopGate::next() {
    auto lent = TRY(next_view());
    if (!lent) return std::optional<Node>();
    // Copied, not moved: the node belongs to the input, which merely lent it.
    return std::optional<Node>(**lent);
}

// ---- node projections ----

NodeProjection::NodeProjection(NodeStream input, std::string variable, std::vector<std::string> columns,
                               std::vector<std::pair<std::string, Expression>> computed)
    : variable_(std::move(variable)), input_(std::move(input)), computed_(std::move(computed)),
      layout_(std::make_shared<RowLayout>()) {
    // Sorts the requested columns out once, so that next need not parse text per row. Columns of
    // another variable, or with more than one dot, are dropped.
    for (std::string& column : columns) {
        const auto parts = split_dots(column);
        if (parts[0] != variable_ || parts.size() > 2) continue;
        // Copied into its own string before `column` is moved away below, because the parts are
        // views into that text.
        std::string member(parts.size() == 1 ? std::string_view() : parts[1]);
        const bool all = member == "*";
        any_all_ = any_all_ || all;
        // A `*` column has no slot, as its names differ from node to node; the 0 is a filler that
        // next does not use.
        const std::size_t slot = all ? 0 : layout_->add(column);
        columns_.push_back({std::move(column), std::move(member), all, slot});
    }
    for (const auto& [key, expr] : computed_) computed_slots_.push_back(layout_->add(key));
}

Pull<Row> NodeProjection::next() {
    // The node is only read (lent by the stream): a scan decoding into one buffer then
    // allocates nothing per node beyond the row.
    auto lent = TRY(input_->next_view());
    if (!lent) return std::optional<Row>();
    const Node& node = **lent;
    Row row(layout_);
    for (const Column& column : columns_) {
        if (column.all) {
            put_node_all(row, node, variable_);
            continue;
        }
        if (row.get(column.slot) != nullptr) continue;  // the first value of a key stays
        if (column.member.empty() || column.member == "id" || column.member == "label" || any_all_) {
            // A member without a value leaves its slot unset, so the row lacks that column instead
            // of holding a null.
            if (auto value = node_member(node, column.member)) row.set(column.slot, std::move(*value));
            continue;
        }
        const auto it = node.properties.find(column.member);
        if (it != node.properties.end()) row.set(column.slot, it->second);
    }
    // Computed columns are filled last, from the node and not from the row, and are left unset
    // when the expression gives no value.
    for (std::size_t i = 0; i < computed_.size(); ++i) {
        if (auto value = node_property_value(node, computed_[i].second, variable_)) {
            row.set(computed_slots_[i], std::move(*value));
        }
    }
    return std::optional<Row>(std::move(row));
}

// Binds a whole node as a row, with names made from the variable: `n.id`, `n.label` and one entry
// per property.
Row node_binding_row(const Node& node, std::string_view variable) {
    Row row;
    put_node_all(row, node, variable);
    return row;
}

Pull<Row> NodeBindingProjection::next() {
    auto node = TRY(input_->next());
    if (!node) return std::optional<Row>();
    return std::optional<Row>(node_binding_row(*node, variable_));
}

// ---- traversal ----

DbResult<std::vector<Edge>> load_neighbours(const Graph& graph, const Uuid& node, Direction direction) {
    switch (direction) {
        case Direction::Outgoing: return graph.get_outgoing_edges(node);
        case Direction::Incoming: return graph.get_incoming_edges(node);
        // The outgoing edges come first, then the incoming ones. Nothing removes duplicates, so an
        // edge that both reads return is listed twice.
        case Direction::Bidirectional: {
            std::vector<Edge> edges = TRY(graph.get_outgoing_edges(node));
            std::vector<Edge> incoming = TRY(graph.get_incoming_edges(node));
            for (Edge& edge : incoming) edges.push_back(std::move(edge));
            return edges;
        }
    }
    // Reached just for a value outside the enumerators; it gives the function a result on all
    // paths.
    return graph.get_outgoing_edges(node);
}

TraverseStream::TraverseStream(NodeStream input, Graph graph, Spec spec)
    : input_(std::move(input)),
      graph_(std::move(graph)),
      spec_(std::move(spec)),
      targets_(*graph_->storage, spec_.target_selection) {
    // Finds the column of the tested property in the edge table's rows, so that resolve_pending
    // can test an edge without building it. This needs a list of names: a selection of all
    // properties has no fixed columns.
    if (spec_.edge_test && spec_.edge_selection && !spec_.edge_selection->is_all()) {
        const std::vector<std::string>& names = spec_.edge_selection->names();
        const auto it = std::find(names.begin(), names.end(), spec_.edge_test->name);
        if (it != names.end()) edge_test_column_ = static_cast<std::uint32_t>(it - names.begin());
    }
}

// Without a test all edges pass; with one, an edge that lacks the property fails. literal_left
// keeps the operands as written, so `5 < r.weight` is not turned into `r.weight < 5`.
bool TraverseStream::passes_edge_test(const PropertyValue* value) const {
    if (!spec_.edge_test || value == nullptr) return !spec_.edge_test;
    const Spec::EdgeTest& test = *spec_.edge_test;
    return test.literal_left ? compare_with_op(test.literal, test.op, *value)
                             : compare_with_op(*value, test.op, test.literal);
}

// Remembers the last type resolved, as neighbouring entries often share it. The pointer leads into
// that memory and holds until another type is asked for, so callers copy the text at once.
DbResult<const std::string*> TraverseStream::type_name(std::uint32_t type_id) {
    if (!last_type_ || last_type_->first != type_id) {
        auto name = graph_->storage->edge_types().name_of(type_id);
        if (!name) {
            return base::fail(DbError::query_execution(fmt::format("Unknown edge type id {} in the adjacency", type_id)));
        }
        last_type_.emplace(type_id, std::move(*name));
    }
    return &last_type_->second;
}

// Counts the edges asked for and switches from single reads to the table once they exceed a
// budget. A selection of all properties does not use the table, whose rows need a fixed list of
// names.
DbResult<void> TraverseStream::count_edge_read() {
    if (edge_table_ || spec_.edge_selection->is_all()) return {};
    if (!edge_table_after_) {
        const auto counts = TRY(graph_->storage->record_counts());
        // The budget is an eighth of the edges, but at least 4096: 80,000 edges allow 10,000
        // single reads, 20,000 edges allow 4096. A query that reads all matches gets 0 and loads
        // the table at its first edge.
        const std::uint64_t budget = spec_.reads_every_match ? 0 : std::max<std::uint64_t>(4096, counts.edges / 8);
        // The largest count stands for no switch at all, as the counter cannot exceed it.
        edge_table_after_ = counts.edges <= kMaxEdgeTableEdges ? budget : UINT64_MAX;
    }
    if (++edge_reads_ > *edge_table_after_) TRY(load_edge_table());
    return {};
}

// Reads the selected properties of all edges in one pass. An edge owns names.size() consecutive
// values and first_slot holds the index of the first: with two names, the third edge loaded starts
// at slot 4. An error or an early return leaves edge_table_ unset, since the table is built
// locally and installed at the end.
DbResult<void> TraverseStream::load_edge_table() {
    const PropertySelection& selection = *spec_.edge_selection;
    const std::vector<std::string>& names = selection.names();
    EdgeTable table;
    if (const auto counts = graph_->storage->record_counts(); counts && counts->edges <= kMaxEdgeTableEdges) {
        table.first_slot.reserve(counts->edges);
        table.values.reserve(counts->edges * names.size());
    }
    Edge scratch;
    auto scan = graph_->storage->edges().iter();
    Uuid id;
    while (auto item = scan->next_view()) {
        if (!*item) return base::fail(std::move(*item).error());
        // Usually read straight into the table; any other record through the general reader.
        const std::size_t first = table.values.size();
        table.values.resize(first + names.size());
        if (records::read_usual_edge_values((*item)->second, names, id,
                                            std::span(table.values).subspan(first, names.size()))) {
            table.first_slot.emplace(id, static_cast<std::uint32_t>(first));
            // Slots are 32-bit numbers, so loading stops before the next edge's first slot could
            // pass that range.
            if (table.values.size() > UINT32_MAX - names.size()) {
                edge_table_after_ = UINT64_MAX;  // too large to index: point reads from now on
                return {};
            }
            continue;
        }
        // Takes back the row reserved for the fast reader, which may be partly filled, before the
        // general reader appends its own.
        table.values.resize(first);
        TRY(records::read_edge_selected_into((*item)->second, selection, scratch));
        table.first_slot.emplace(scratch.id, static_cast<std::uint32_t>(table.values.size()));
        for (const std::string& name : names) {
            const auto it = scratch.properties.find(name);
            // A missing property is stored as an empty value, because the rows must keep equal
            // length for the slot arithmetic to hold.
            table.values.push_back(it == scratch.properties.end() ? std::nullopt
                                                                  : std::optional<PropertyValue>(it->second));
        }
        if (table.values.size() > UINT32_MAX - names.size()) {
            edge_table_after_ = UINT64_MAX;  // too large to index: point reads from now on
            return {};
        }
    }
    edge_table_ = std::move(table);
    return {};
}

// Loads the possible neighbours in one scan and applies the label and property tests while doing
// so. It reports no error: with an unknown or too large node count, or a failed read, the table
// stays absent and targets_ serves each neighbour.
void TraverseStream::load_target_table() {
    const auto counts = graph_->storage->record_counts();
    if (!counts || counts->nodes > kMaxEdgeTableEdges) return;
    auto nodes = std::make_shared<std::vector<Node>>();
    nodes->reserve(counts->nodes);
    TargetTable table;
    table.slot.reserve(counts->nodes);
    Node scratch;
    auto scan = graph_->storage->entities().scan_prefix(storage::ByteView(kNodeTreePrefix, 1));
    while (auto item = scan->next_view()) {
        if (!*item) return;  // left out: the node cache reads every target
        const auto& [key, value] = **item;
        if (key.size() != storage::kNodeKeyLen) continue;
        auto decoded = records::read_node_selected_into(value, spec_.target_selection, std::nullopt, scratch);
        if (!decoded || !*decoded) continue;  // not in the table: the cache reads it (and skips it)
        // A node that fails is still entered, with the kFailsTarget marker, so that it can be told
        // from one missing in the table, which must be read singly. Passing nodes alone are
        // stored, and their slot is their position in `nodes`.
        const bool passes = (!spec_.target_label || scratch.label == *spec_.target_label) &&
                            has_all_properties(scratch.properties, spec_.target_properties);
        table.slot.emplace(Uuid::from_bytes(key.data() + 1),
                           passes ? static_cast<std::uint32_t>(nodes->size()) : kFailsTarget);
        if (passes) nodes->push_back(scratch);
    }
    table.nodes = std::move(nodes);
    target_table_ = std::move(table);
}

// Builds the match for one adjacency entry in scratch_, or returns false when a test drops it.
// `outgoing` tells which end of the edge the current source is. The edge comes from the table,
// from its record or from the adjacency alone; the neighbour comes from the target table or the
// cache. `resolved` carries lookups made ahead and is null when there are none.
DbResult<bool> TraverseStream::match_of(const AdjacencyEntry& entry, bool outgoing, const Resolved* resolved) {
    const storage::Storage& store = *graph_->storage;
    PatternMatch& match = scratch_;
    if (!match.edge) match.edge.emplace();
    Edge& edge = *match.edge;
    // The adjacency knows the far end, the edge id and the type number. The stored direction
    // decides the rest: for an incoming entry the far node is the edge's source and the current
    // node its target.
    const auto from_adjacency = [&]() -> DbResult<void> {
        edge.id = entry.edge;
        edge.source = outgoing ? current_source_->id : entry.other;
        edge.target = outgoing ? entry.other : current_source_->id;
        edge.edge_type = spec_.edge_type ? *spec_.edge_type : *TRY(type_name(entry.type_id));
        return {};
    };
    if (spec_.edge_selection) TRY(count_edge_read());
    if (resolved != nullptr && resolved->dropped) return false;
    // The entry's first value slot in the edge table (kNoSlot: not in it), resolved ahead with
    // the source's other entries when the table was there then.
    std::uint32_t edge_slot = kNoSlot;
    std::uint32_t target_slot = kNoSlot;
    // edge_known with no slot means that the table was searched in vain, so the lookup is not
    // repeated. A table loaded after this source was resolved is searched here instead.
    if (resolved != nullptr && resolved->edge_known) {
        edge_slot = resolved->edge_slot;
    } else if (edge_table_) {
        const auto it = edge_table_->first_slot.find(entry.edge);
        if (it != edge_table_->first_slot.end()) edge_slot = it->second;
    }
    if (resolved != nullptr && resolved->target_known) {
        target_slot = resolved->target_slot;
    } else if (target_table_) {
        const auto it = target_table_->slot.find(entry.other);
        if (it != target_table_->slot.end()) target_slot = it->second;
    }
    if (edge_slot != kNoSlot) {
        // The adjacency was read for the edge type when one is given, so only the properties
        // remain to be checked. The buffer holds only selected names: each is set or removed.
        TRY(from_adjacency());
        const std::vector<std::string>& names = spec_.edge_selection->names();
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto& value = edge_table_->values[edge_slot + i];
            if (value) {
                edge.properties.insert_or_assign(names[i], *value);
            } else {
                edge.properties.erase(names[i]);
            }
        }
        if (!has_all_properties(edge.properties, spec_.edge_properties)) return false;
        if (spec_.edge_test) {
            const auto it = edge.properties.find(spec_.edge_test->name);
            if (!passes_edge_test(it == edge.properties.end() ? nullptr : &it->second)) return false;
        }
    } else if (spec_.edge_selection) {
        const auto value = TRY(store.edges().get(storage::edge_key(entry.edge)));
        if (!value) return false;  // deleted meanwhile
        if (auto read = records::read_edge_selected_into(*value, *spec_.edge_selection, edge); !read) {
            edge.properties.clear();  // the buffer holds anything after a failed read
            return base::fail(std::move(read).error());
        }
        // Checked again because the record was read after the adjacency and is the copy that the
        // match will show.
        if (spec_.edge_type && edge.edge_type != *spec_.edge_type) return false;
        if (!has_all_properties(edge.properties, spec_.edge_properties)) return false;
        if (spec_.edge_test) {
            const auto it = edge.properties.find(spec_.edge_test->name);
            if (!passes_edge_test(it == edge.properties.end() ? nullptr : &it->second)) return false;
        }
    } else {
        // Without an edge selection the query needs nothing from the record, so the edge carries
        // ids and type and no properties.
        TRY(from_adjacency());
        edge.properties.clear();
    }
    if (target_slot == kNoSlot && !target_table_ && targets_.reads() >= target_table_after_) {
        // Past the point-read budget the neighbours are read by one scan: a point read costs a
        // walk of the node tree, the scan a step of it.
        target_table_after_ = UINT64_MAX;
        load_target_table();
        if (target_table_) {
            const auto it = target_table_->slot.find(entry.other);
            if (it != target_table_->slot.end()) target_slot = it->second;
        }
    }
    if (target_slot == kFailsTarget) return false;  // of another label, or fails the property map
    if (target_slot != kNoSlot) {
        // Shares the table's ownership: no allocation per match.
        match.target = std::shared_ptr<const Node>(target_table_->nodes, &(*target_table_->nodes)[target_slot]);
    } else {
        auto target = targets_.get(entry.other);
        if (!target || *target == nullptr) return false;  // cannot be read: skipped
        match.target = std::move(*target);
    }
    const Node& neighbour = *match.target;
    // Needed for a neighbour that came from the cache; one from the table has passed both tests
    // already.
    if (spec_.target_label && neighbour.label != *spec_.target_label) return false;
    if (!has_all_properties(neighbour.properties, spec_.target_properties)) return false;
    if (match.source != current_source_) match.source = current_source_;
    return true;
}

// Looks up all entries of the current source ahead, in the same order as pending_, so that both
// lists share an index. Without a table the list stays empty and match_of does its own lookups.
void TraverseStream::resolve_pending() {
    resolved_.clear();
    if (!edge_table_ && !target_table_) return;
    // The tables are read at random: the source's lookups are issued together (their cache
    // misses overlap) instead of one match after another, then their records are fetched.
    for (const AdjacencyEntry& entry : pending_) {
        if (edge_table_) edge_table_->first_slot.prefetch(entry.edge);
        if (target_table_) target_table_->slot.prefetch(entry.other);
    }
    for (const AdjacencyEntry& entry : pending_) {
        Resolved resolved;
        if (edge_table_) {
            resolved.edge_known = true;
            const auto it = edge_table_->first_slot.find(entry.edge);
            if (it != edge_table_->first_slot.end()) {
                resolved.edge_slot = it->second;
                if (edge_test_column_ != kNoSlot) {
                    const auto& value = edge_table_->values[it->second + edge_test_column_];
                    // Tests the edge on its one stored value, so a failing edge costs neither a
                    // target lookup nor the building of a match.
                    resolved.dropped = !passes_edge_test(value ? &*value : nullptr);
                } else {
                    __builtin_prefetch(&edge_table_->values[it->second]);
                }
            }
        }
        if (target_table_ && !resolved.dropped) {
            resolved.target_known = true;
            const auto it = target_table_->slot.find(entry.other);
            if (it != target_table_->slot.end()) {
                resolved.target_slot = it->second;
                // The node's data is fetched early if the query is going to read it and the node
                // passed its tests.
                if (spec_.reads_target && it->second != kFailsTarget) {
                    __builtin_prefetch(&(*target_table_->nodes)[it->second]);
                }
            }
        }
        resolved_.push_back(resolved);
    }
}

// Hands out matches source by source: it works through pending_, then pulls the next source, reads
// its adjacency and starts over. A source without matching edges simply leads to the next one.
DbResult<bool> TraverseStream::advance() {
    for (;;) {
        while (next_entry_ < pending_.size()) {
            // The index moves on before the entry is tried, so after an error the next pull
            // continues with the following entry.
            const std::size_t index = next_entry_++;
            if (!current_source_) {
                return base::fail(DbError::query_execution("TraverseStream invariant violated: missing current_source"));
            }
            const Resolved* resolved = index < resolved_.size() ? &resolved_[index] : nullptr;
            // Outgoing entries stand before the incoming ones in pending_, so the position alone
            // gives the direction.
            if (TRY(match_of(pending_[index], index < outgoing_count_, resolved))) return true;
        }
        pending_.clear();
        resolved_.clear();
        next_entry_ = 0;
        // Lent: a source filtered out upstream is never copied; a kept one is copied once below.
        const std::optional<const Node*> lent = TRY(input_->next_view());
        if (!lent) return false;
        const Node& source = **lent;
        // Done once, at the first source: the type name becomes the number that the adjacency
        // uses, and the way of reading neighbours is settled. A stream without input therefore
        // loads no table.
        if (!type_checked_ && spec_.edge_type) type_id_ = graph_->storage->edge_types().find(*spec_.edge_type);
        if (!type_checked_) {
            if (spec_.reads_every_match) {
                load_target_table();
            } else if (const auto counts = graph_->storage->record_counts()) {
                // Single reads are allowed for an eighth of the nodes, 100,000 of 800,000, but not
                // fewer than kTargetTableReads; after that, match_of tries the scan.
                target_table_after_ = std::max<std::uint64_t>(kTargetTableReads, counts->nodes / 8);
            }
        }
        type_checked_ = true;
        // A type never interned has no edge at all.
        if (spec_.edge_type && !type_id_) continue;
        const storage::Storage& store = *graph_->storage;
        // The local variable takes over the emptied buffer with its memory, so reading the next
        // adjacency usually allocates nothing.
        std::vector<AdjacencyEntry> entries = std::move(pending_);  // keeps the buffer
        if (spec_.direction != Direction::Incoming) {
            if (!outgoing_) outgoing_.emplace(store, storage::Direction::Outgoing, &graph_->graph_version);
            TRY(outgoing_->read(source.id, type_id_, entries));
        }
        // Taken between the two reads, as it marks where the outgoing entries end; match_of relies
        // on it to tell source from target.
        outgoing_count_ = spec_.direction == Direction::Incoming ? 0 : entries.size();
        if (spec_.direction != Direction::Outgoing) {
            if (!incoming_) incoming_.emplace(store, storage::Direction::Incoming, &graph_->graph_version);
            TRY(incoming_->read(source.id, type_id_, entries));
        }
        pending_ = std::move(entries);
        resolve_pending();
        // The previous source's record is reused when no match handed out holds it any more.
        scratch_.source.reset();
        // Both of the stream's own references are dropped before the count is tested, so a count
        // of 1 means that no consumer still holds the previous source. Otherwise overwriting the
        // buffer would change a match already handed out, and a new node is made.
        current_source_.reset();
        if (source_buffer_ && source_buffer_.use_count() == 1) {
            *source_buffer_ = source;
        } else {
            source_buffer_ = std::make_shared<Node>(source);
        }
        current_source_ = source_buffer_;
    }
}

Pull<const PatternMatch*> TraverseStream::next_view() {
    if (!TRY(advance())) return std::optional<const PatternMatch*>();
    return std::optional<const PatternMatch*>(&scratch_);
}

Pull<PatternMatch> TraverseStream::next() {
    if (!TRY(advance())) return std::optional<PatternMatch>();
    PatternMatch out = std::move(scratch_);
    // A fresh match replaces the moved one, so the fast path in match_of does not find leftovers
    // of unknown state in the edge's properties.
    scratch_ = PatternMatch{};
    return std::optional<PatternMatch>(std::move(out));
}

// ---- edge-first traversal ----

EdgeScanStream::EdgeScanStream(NodeStream input, Graph graph, TraverseStream::Spec spec)
    : input_(std::move(input)),
      graph_(std::move(graph)),
      spec_(std::move(spec)),
      target_cache_(*graph_->storage, spec_.target_selection) {}

// Prepares both ends before the edges are scanned: all source nodes in sources_, then all readable
// nodes as possible targets. Without the target table, neighbours are read one at a time through
// target_cache_.
DbResult<void> EdgeScanStream::load_tables() {
    const auto counts = graph_->storage->record_counts();
    // The id table sized up front for every stored node (the input is a scan of the source
    // label, often most of them): grown an insertion at a time, it would move every entry at
    // each doubling.
    if (counts && sources_.slot.empty()) sources_.slot.reserve(std::min<std::uint64_t>(counts->nodes, kMaxEdgeTableEdges));
    // Into the member: after a failed read the input resumes past the nodes already kept.
    for (;;) {
        const std::optional<const Node*> lent = TRY(input_->next_view());
        if (!lent) break;
        // The slot is taken before the node is appended, so it equals the node's position. The
        // vector may grow here because advance points into it after loading is complete.
        sources_.slot.emplace((*lent)->id, static_cast<std::uint32_t>(sources_.nodes->size()));
        sources_.nodes->push_back(**lent);
    }
    // A type never interned has no edge at all: nothing more is read.
    if (spec_.edge_type && !graph_->storage->edge_types().find(*spec_.edge_type)) {
        exhausted_ = true;
        return {};
    }
    // Slots are 32-bit and the table holds a copy of each node, so an unknown or very large count
    // does without it.
    if (!counts || counts->nodes > kMaxEdgeTableEdges) return {};
    NodeTable targets;
    targets.nodes->reserve(counts->nodes);
    targets.slot.reserve(counts->nodes);
    Node scratch;
    auto scan = graph_->storage->entities().scan_prefix(storage::ByteView(kNodeTreePrefix, 1));
    while (auto item = scan->next_view()) {
        if (!*item) return {};  // left out: the node cache reads every neighbour
        const auto& [key, value] = **item;
        if (key.size() != storage::kNodeKeyLen) continue;
        auto decoded = records::read_node_selected_into(value, spec_.target_selection, std::nullopt, scratch);
        if (!decoded || !*decoded) continue;  // not in the table: the cache reads it (and skips it)
        targets.slot.emplace(Uuid::from_bytes(key.data() + 1), static_cast<std::uint32_t>(targets.nodes->size()));
        targets.nodes->push_back(scratch);
    }
    targets_ = std::move(targets);
    return {};
}

// Reads edges until the batch is full or the tree ends, and keeps those that pass the edge tests.
// A slot counts once batch_size_ moves past it, so a rejected edge is overwritten by the next one.
DbResult<void> EdgeScanStream::fill_batch() {
    const bool outgoing = spec_.direction != Direction::Incoming;
    if (batch_.empty()) batch_.resize(kEdgeBatch);
    // Starts over when the batch is used up. After a failed read, edges may still be waiting, and
    // they must not be overwritten.
    if (batch_next_ >= batch_size_) batch_size_ = batch_next_ = resolved_ = 0;
    while (batch_size_ < batch_.size()) {
        auto item = edges_->next_view();
        if (!item) {
            // The reset iterator is the sign for advance that no batch follows; the edges gathered
            // so far are still handed out.
            edges_.reset();
            return {};
        }
        if (!*item) return base::fail(std::move(*item).error());  // the edges read so far stay
        Edge& edge = batch_[batch_size_];
        if (auto read = records::read_edge_selected_into((*item)->second, *spec_.edge_selection, edge); !read) {
            edge.properties.clear();  // the buffer holds anything after a failed read
            return base::fail(std::move(read).error());
        }
        if (spec_.edge_type && edge.edge_type != *spec_.edge_type) continue;
        if (!has_all_properties(edge.properties, spec_.edge_properties)) continue;
        if (spec_.edge_test) {
            const auto it = edge.properties.find(spec_.edge_test->name);
            // As in TraverseStream, an edge without the tested property does not match.
            if (it == edge.properties.end()) continue;
            const TraverseStream::Spec::EdgeTest& test = *spec_.edge_test;
            if (!(test.literal_left ? compare_with_op(test.literal, test.op, it->second)
                                    : compare_with_op(it->second, test.op, test.literal))) {
                continue;
            }
        }
        // Asks for the table entries of both ends now; the lookups themselves follow in advance,
        // when the batch is complete.
        sources_.slot.prefetch(outgoing ? edge.source : edge.target);
        if (targets_) targets_->slot.prefetch(outgoing ? edge.target : edge.source);
        ++batch_size_;
    }
    return {};
}

// Goes through the edges in storage order and joins both ends from the tables, so matches do not
// come grouped by source. Each round resolves the batch, hands out its matches and then refills
// it.
DbResult<bool> EdgeScanStream::advance() {
    if (exhausted_) return false;
    if (!loaded_) {
        // loaded_ is set after success, so a failed load is taken up again at the next pull, with
        // the sources read so far still in place.
        TRY(load_tables());
        loaded_ = true;
        if (exhausted_) return false;
        edges_ = graph_->storage->edges().iter();
    }
    const bool outgoing = spec_.direction != Direction::Incoming;
    PatternMatch& match = scratch_;
    if (!match.edge) match.edge.emplace();
    for (;;) {
        if (resolved_ < batch_size_) {
            // The batch's table lookups, one after another before any is used: their cache
            // misses overlap instead of stalling one match after another.
            if (slots_.size() < batch_.size()) slots_.resize(batch_.size());
            for (; resolved_ < batch_size_; ++resolved_) {
                const Edge& edge = batch_[resolved_];
                const auto source = sources_.slot.find(outgoing ? edge.source : edge.target);
                std::uint32_t target = kNoSlot;
                if (targets_) {
                    const auto slot = targets_->slot.find(outgoing ? edge.target : edge.source);
                    if (slot != targets_->slot.end()) target = slot->second;
                }
                slots_[resolved_] = {source == sources_.slot.end() ? kNoSlot : source->second, target};
            }
        }
        while (batch_next_ < batch_size_) {
            const auto [source, target_slot] = slots_[batch_next_];
            Edge& edge = batch_[batch_next_++];
            // The near end is not among the input's nodes: an upstream filter or label excluded
            // it.
            if (source == kNoSlot) continue;
            const Uuid& other = outgoing ? edge.target : edge.source;
            std::shared_ptr<const Node> target;
            if (target_slot != kNoSlot) {
                target = std::shared_ptr<const Node>(targets_->nodes, &(*targets_->nodes)[target_slot]);
            }
            if (!target) {
                auto read = target_cache_.get(other);
                if (!read || *read == nullptr) continue;  // cannot be read: skipped
                target = std::move(*read);
            }
            // The target table here holds nodes of all labels, untested, so both target tests run
            // for each match.
            if (spec_.target_label && target->label != *spec_.target_label) continue;
            if (!has_all_properties(target->properties, spec_.target_properties)) continue;
            std::swap(*match.edge, edge);  // the batch slot takes the previous match's buffers
            match.target = std::move(target);
            // The pointer shares ownership of the whole source list, so a match keeps its node
            // alive after the stream is gone, without a copy.
            match.source = std::shared_ptr<const Node>(sources_.nodes, &(*sources_.nodes)[source]);
            return true;
        }
        // Tested after the batch is used up, because the iterator ends while the last edges are
        // still waiting.
        if (!edges_) {
            exhausted_ = true;
            return false;
        }
        TRY(fill_batch());
    }
}

Pull<const PatternMatch*> EdgeScanStream::next_view() {
    if (!TRY(advance())) return std::optional<const PatternMatch*>();
    return std::optional<const PatternMatch*>(&scratch_);
}

Pull<PatternMatch> EdgeScanStream::next() {
    if (!TRY(advance())) return std::optional<PatternMatch>();
    PatternMatch out = std::move(scratch_);
    scratch_ = PatternMatch{};
    return std::optional<PatternMatch>(std::move(out));
}

// ---- match filter and rows ----

Pull<PatternMatch> RowFilter::next() {
    for (;;) {
        auto match = TRY(input_->next());
        if (!match) return match;
        if (TRY(eval_row_where(context_, *match, *condition_, source_variable_, target_variable_))) return match;
    }
}

// Evaluates the condition on the lent match, so a rejected match is not moved or copied.
Pull<const PatternMatch*> RowFilter::next_view() {
    for (;;) {
        auto match = TRY(input_->next_view());
        if (!match) return match;
        if (TRY(eval_row_where(context_, **match, *condition_, source_variable_, target_variable_))) return match;
    }
}

PatternRowStream::PatternRowStream(MatchStream input, std::string source_variable, std::string target_variable,
                                   std::vector<std::string> columns, std::optional<std::string> edge_variable,
                                   std::vector<std::pair<std::string, Expression>> computed)
    : input_(std::move(input)),
      source_variable_(std::move(source_variable)),
      target_variable_(std::move(target_variable)),
      edge_variable_(std::move(edge_variable)),
      computed_(std::move(computed)),
      layout_(std::make_shared<RowLayout>()) {
    // Resolves each column once to the element it reads and the way to read it. `*` means all of
    // the match, `n` the id, `n.*` all members of one element and `n.age` one member; a text with
    // more than one dot is dropped.
    for (const std::string& text : columns) {
        Column column;
        if (text == "*") {
            column.reads = Reads::Everything;
            columns_.push_back(std::move(column));
            continue;
        }
        const auto parts = split_dots(text);
        if (parts.size() > 2) continue;
        column.element = element_of(parts[0]);
        if (parts.size() == 1) {
            column.reads = Reads::Id;
        } else if (parts[1] == "*") {
            column.reads = Reads::All;
        } else {
            column.member = std::string(parts[1]);
        }
        // `n.*` gets no slot, because the names it writes depend on the record.
        if (column.reads != Reads::All) column.slot = layout_->add(text);
        columns_.push_back(std::move(column));
    }
    for (const auto& [key, expr] : computed_) computed_slots_.push_back(layout_->add(key));
}

// The source is tested first, so it wins if both ends carry one name. An unknown variable gives
// None: its column stays in the layout but receives no value.
PatternRowStream::Element PatternRowStream::element_of(std::string_view variable) const {
    if (variable == source_variable_) return Element::Source;
    if (variable == target_variable_) return Element::Target;
    if (edge_variable_ && variable == *edge_variable_) return Element::Edge;
    return Element::None;
}

Pull<Row> PatternRowStream::next() {
    auto match = TRY(input_->next());
    if (!match) return std::optional<Row>();
    const Node& s = *match->source;
    const Node& t = *match->target;
    const Edge* e = match->edge ? &*match->edge : nullptr;
    // Edge columns need both a name in the pattern and an edge in the match.
    const bool edge_named = edge_variable_.has_value() && e != nullptr;
    Row row(layout_);
    for (const Column& column : columns_) {
        if (column.reads == Reads::Everything) {
            // Both nodes' properties go in before their labels and ids, which therefore replace
            // stored properties of the same name; a named edge follows last.
            for (const auto& [name, value] : s.properties) row[fmt::format("{}.{}", source_variable_, name)] = value;
            for (const auto& [name, value] : t.properties) row[fmt::format("{}.{}", target_variable_, name)] = value;
            row[fmt::format("{}.label", source_variable_)] = PropertyValue::string(s.label);
            row[fmt::format("{}.id", source_variable_)] = id_text(s.id);
            row[fmt::format("{}.label", target_variable_)] = PropertyValue::string(t.label);
            row[fmt::format("{}.id", target_variable_)] = id_text(t.id);
            if (edge_named) put_edge_all(row, *e, *edge_variable_);
            continue;
        }
        const Node* node = column.element == Element::Source ? &s : column.element == Element::Target ? &t : nullptr;
        const bool edge = column.element == Element::Edge && edge_named;
        if (column.reads == Reads::All) {
            if (node != nullptr) {
                put_node_all(row, *node, column.element == Element::Source ? source_variable_ : target_variable_);
            } else if (edge) {
                put_edge_all(row, *e, *edge_variable_);
            }
            continue;
        }
        std::optional<PropertyValue> value;
        if (column.reads == Reads::Id) {
            if (node != nullptr) {
                value = id_text(node->id);
            } else if (edge) {
                value = id_text(e->id);
            }
        } else if (node != nullptr) {
            value = node_member(*node, column.member);
        } else if (edge) {
            value = edge_column(*e, column.member);
        }
        // A member that the match lacks leaves the slot unset, so the row has no such column.
        if (value) row.set(column.slot, std::move(*value));
    }
    for (std::size_t i = 0; i < computed_.size(); ++i) {
        if (auto value = row_operand_value(*match, computed_[i].second, source_variable_, target_variable_)) {
            row.set(computed_slots_[i], std::move(*value));
        }
    }
    return std::optional<Row>(std::move(row));
}

// Collects all matches of one hop in memory. The spec keeps its defaults apart from direction,
// type and target label, so no property map or condition is applied here.
DbResult<std::vector<PatternMatch>> match_pattern(const ExecutorContext& context,
                                                  std::optional<std::string> source_label,
                                                  std::optional<std::string> edge_type,
                                                  std::optional<std::string> target_label, Direction direction) {
    TraverseStream::Spec spec;
    spec.direction = direction;
    spec.edge_type = std::move(edge_type);
    spec.target_label = std::move(target_label);
    TraverseStream traverse(node_scan_stream(context, std::move(source_label)), context.graph(), std::move(spec));
    return collect(traverse);
}

namespace {

// The comparison a match filter tests first (the leftmost operand of its AND chain) when it
// compares a literal with a property the match's edge answers (a variable other than the two
// node variables; not its id or type).
std::optional<TraverseStream::Spec::EdgeTest> leading_edge_test(const Expression& condition,
                                                                const std::string& source_variable,
                                                                const std::string& target_variable) {
    // Follows the left side down: in `(r.since > 2010 AND n.age > 30) AND m.age > 18` this reaches
    // `r.since > 2010`. As all parts of an AND must hold, an edge that fails this one can be
    // dropped early.
    const Expression* first = &condition;
    while (const auto* bin = first->as<Expression::BinaryOp>()) {
        if (bin->op != parser::BinaryOperator::And) break;
        first = bin->left.get();
    }
    const auto* comparison = first->as<Expression::BinaryOp>();
    if (comparison == nullptr || !is_comparison(comparison->op)) return std::nullopt;
    // Tries property-operator-literal first, then the reverse, and records which form it was so
    // that the operands keep their order.
    for (const bool literal_left : {false, true}) {
        const auto* property = (literal_left ? comparison->right : comparison->left)->as<Expression::Property>();
        const auto* literal = (literal_left ? comparison->left : comparison->right)->as<Expression::Literal>();
        if (property == nullptr || literal == nullptr) continue;
        if (property->variable == source_variable || property->variable == target_variable) return std::nullopt;
        const std::string& name = property->property;
        // These names may be answered by the edge itself and not by a stored property, so the
        // comparison is left to the match filter.
        if (name.empty() || name == "id" || name == "type" || name == "edge_type") return std::nullopt;
        return TraverseStream::Spec::EdgeTest{name, comparison->op, literal->value, literal_left};
    }
    return std::nullopt;
}

}  // namespace

// Gives the test just when it is the entire condition. `r.weight > 5` qualifies; the same
// comparison inside an AND does not, since the rest would still need evaluating.
std::optional<TraverseStream::Spec::EdgeTest> sole_edge_test(const Expression& condition,
                                                             const std::string& source_variable,
                                                             const std::string& target_variable) {
    const auto* comparison = condition.as<Expression::BinaryOp>();
    if (comparison == nullptr || !is_comparison(comparison->op)) return std::nullopt;
    return leading_edge_test(condition, source_variable, target_variable);
}

// Assembles a one-hop match stream: it fills the traversal's spec from the pattern, narrows the
// reads to what the query uses, picks the traversal and puts a filter on top if a condition
// remains. The pattern must hold node, relationship and node in that order, because std::get
// throws on any other kind of element.
MatchStream one_hop_stream(ExecutorContext& context, const parser::Pattern& pattern, NodeStream sources,
                           std::shared_ptr<const Expression> condition, const std::string& source_variable,
                           const std::string& target_variable, const QueryReads* reads, bool reads_every_match,
                           bool any_order) {
    const auto& rel = std::get<parser::RelationshipPattern>(pattern.elements[1]);
    const auto& target = std::get<parser::NodePattern>(pattern.elements[2]);
    TraverseStream::Spec spec;
    spec.direction = rel.direction;
    spec.edge_type = rel.rel_type;
    spec.target_label = target.label;
    spec.target_properties = target.properties;
    spec.edge_properties = rel.properties;
    spec.reads_every_match = reads_every_match;
    // Without `reads` the spec keeps its default selections.
    if (reads != nullptr) {
        const RecordNeeds target_needs = reads->of(target_variable, target.properties);
        spec.target_selection = target_needs.selection();
        spec.reads_target = target_needs.record || target.label.has_value();
        const std::string known[] = {source_variable, target_variable};
        // Reads of any variable other than the two node variables are counted as reads of the
        // edge, together with the names in its property map.
        RecordNeeds edge = reads->except(known, rel.properties);
        // r.type is the type the adjacency gives; anything else of the edge needs its record.
        std::erase(edge.names, "type");
        spec.edge_selection.reset();
        // No selection means that the adjacency is enough and edge records are not read at all.
        if (edge.all || !edge.names.empty()) spec.edge_selection = edge.selection();
    }
    // In an AND chain this test is an additional early check; RowFilter still evaluates the full
    // condition afterwards.
    if (condition) spec.edge_test = leading_edge_test(*condition, source_variable, target_variable);
    // A condition that is nothing but the edge test is decided by the traversal alone (the
    // test compares the edge's value as the filter's evaluation would, false without it).
    if (spec.edge_test && condition->as<Expression::BinaryOp>() != nullptr &&
        is_comparison(condition->as<Expression::BinaryOp>()->op)) {
        condition.reset();
    }
    MatchStream matches;
    // Scanning all edges pays when all matches are wanted and edge properties must be read anyway.
    // The caller must accept storage order, and an edge selection must exist, as EdgeScanStream
    // uses it unchecked. Both directions are excluded because one edge could then match from
    // either end, while the scan hands it out once.
    if (any_order && reads_every_match && spec.edge_selection && spec.direction != Direction::Bidirectional) {
        const auto counts = context.graph()->storage->record_counts();
        if (counts && counts->nodes <= kMaxEdgeTableEdges) {
            matches = std::make_unique<EdgeScanStream>(std::move(sources), context.graph(), std::move(spec));
        }
    }
    // sources and spec are still whole here, as they are moved away just in the branch that sets
    // `matches`.
    if (!matches) matches = std::make_unique<TraverseStream>(std::move(sources), context.graph(), std::move(spec));
    if (condition) {
        matches = std::make_unique<RowFilter>(std::move(matches), std::move(condition), source_variable,
                                              target_variable, context);
    }
    return matches;
}

}  // namespace vetchdb::query::vtql::executor
