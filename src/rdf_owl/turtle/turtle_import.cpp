#include "rdf_owl/turtle/turtle_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "base/side_thread.hpp"
#include "base/table_growth.hpp"
#include "base/thread.hpp"
#include "graph/applier/write_applier.hpp"
#include "graph/write_set.hpp"
#include "rdf_owl/turtle/graph_export.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"
#include "rdf_owl/turtle/turtle_export.hpp"
#include "storage/keys.hpp"
#include "storage/storage.hpp"
#include "types/text_format.hpp"

namespace vetchdb::rdf_owl {
namespace {

const std::string kRdfType = std::string(kRdfNamespace) + "type";
const std::string kSubClassOf = std::string(kRdfsNamespace) + "subClassOf";
const std::string kRdfsLabel = std::string(kRdfsNamespace) + "label";
const std::string kRdfsComment = std::string(kRdfsNamespace) + "comment";
const std::string kOwlClass = std::string(kOwlNamespace) + "Class";
const std::string kOwlNamedIndividual = std::string(kOwlNamespace) + "NamedIndividual";
// The edge types of the class hierarchy and of class membership.
const std::string kSubClassOfType = "subClassOf";
const std::string kInstanceOfType = "instanceOf";

bool is_vocabulary(std::string_view key) {
    return key.starts_with(kRdfNamespace) || key.starts_with(kRdfsNamespace) || key.starts_with(kOwlNamespace) ||
           key.starts_with(kXsdNamespace);
}

// An "iri" text written by imports before resource keys were full IRIs (":x", "x").
bool is_legacy_iri(const PropertyValue* iri) {
    if (iri == nullptr || iri->tag() != ValueTag::String) return false;
    const std::string& s = iri->as_string();
    return !s.starts_with("_:") && s.find("://") == std::string::npos;
}

const PropertyValue* find_property(const Node& node, std::string_view name) {
    const auto it = node.properties.find(std::string(name));
    return it == node.properties.end() ? nullptr : &it->second;
}

// A resource key of the document, interned: the passes look terms up by number, not by text.
using TermId = std::uint32_t;
inline constexpr TermId kNoTerm = UINT32_MAX;

// What a predicate is to the passes, decided once per distinct predicate IRI.
enum class PredicateKind : std::uint8_t { Type, SubClassOf, Vocabulary, Property };

struct PredicateInfo {
    std::string iri;
    PredicateKind kind = PredicateKind::Property;
    std::string name;  // the property name (empty: passed over) of a Property, "rdfs_label"/"rdfs_comment"
    // The edge type of its link edges, set at the first link: the name, or the compact IRI when
    // the name is a reserved edge type (`reserved`).
    std::optional<std::string> edge_type{};
    std::uint32_t edge_type_id = 0;
    bool reserved = false;
};

// A triple with its subject, object (kNoTerm: a literal) and predicate as numbers.
struct KeyedTriple {
    TermId subject = kNoTerm;
    TermId object = kNoTerm;
    std::uint32_t predicate = 0;
    std::uint32_t literal = 0;  // a literal object's index in the importer's literals
};

// A literal object: its lexical text and its interned datatype IRI (0: none).
struct LiteralObject {
    std::string text;
    std::uint32_t datatype = 0;
};

// A new edge of the plan; its record is made when the plan is written. `type` and `iri` point
// at texts that outlive the plan (the constants here, or a predicate's own).
struct PlannedEdge {
    Uuid source;
    Uuid target;
    const std::string* type = nullptr;
    const std::string* iri = nullptr;
};

// A change of the caller's taxonomy made by the passes after the class hierarchy, kept in order
// and applied beside the commit (nothing in the plan reads the taxonomy).
struct TaxonomyStep {
    enum class Kind : std::uint8_t { Class, Instance };
    Kind kind = Kind::Class;
    Uuid node;                // Class: the class node; Instance: the individual
    Uuid cls;                 // Instance: the class node
    std::string label, iri;   // Class: register_class(node, label), set_class_iri(node, iri)
};

// The literal side of the other triples: per subject (subjects in the order of their first
// literal) its property values by name in byte order, each the one value or the List of the
// document's values; and the notes of the other-triples pass in triple order.
struct LiteralSide {
    struct Subject {
        std::uint32_t term = 0;
        std::uint32_t begin = 0, end = 0;  // its values: values[begin, end)
    };
    std::vector<std::string> names;  // property names by number
    std::vector<Subject> subjects;
    std::vector<std::pair<std::uint32_t, PropertyValue>> values;  // (name number, value)
    std::vector<std::string> warnings;
    // The properties that took the literals of several predicates of their subject: the
    // subject's term, the name number and those predicates in the order met.
    struct Merged {
        std::uint32_t term = 0;
        std::uint32_t name = 0;
        std::vector<std::uint32_t> predicates;
    };
    std::vector<Merged> merged;
};

// (source, target, interned edge type) of an edge, stored or planned.
struct EdgeKey {
    Uuid source;
    Uuid target;
    std::uint32_t type = 0;
    friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

// Mixes the first eight bytes of both ids (random in ids drawn with Uuid::new_v4, and the set
// mixes the result again) with the type.
struct EdgeKeyHash {
    std::size_t operator()(const EdgeKey& k) const {
        std::uint64_t s = 0, t = 0;
        std::memcpy(&s, k.source.bytes.data(), sizeof s);
        std::memcpy(&t, k.target.bytes.data(), sizeof t);
        return s ^ (t * 0x9e3779b97f4a7c15ULL) ^ (std::uint64_t{k.type} << 1);
    }
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

std::string catalogue_json(const std::map<std::string, std::string>& prefixes) {
    std::string out = "{";
    for (const auto& [prefix, iri] : prefixes) {
        if (out.size() > 1) out += ',';
        text::append_json_string(out, prefix);
        out += ':';
        text::append_json_string(out, iri);
    }
    out += '}';
    return out;
}

// Work of the plan split over threads: at most this many slices (the caller's thread runs one).
constexpr std::size_t kMaxSlices = 4;

// Runs fn(begin, end) over [0, n) in slices of at least `min_slice` items (at most kMaxSlices).
template <class Fn>
void in_slices(std::size_t n, std::size_t min_slice, const Fn& fn) {
    base::in_slices("vetchdb-import", n, std::min(n / std::max<std::size_t>(min_slice, 1), kMaxSlices), fn);
}

// Commits `writes` as one transaction (ids drawn and registered as Graph::begin_transaction
// does) through the write applier, or on this thread once the applier has ended. The records
// move into the applier's work item: nothing is copied on the way.
DbResult<void> commit_write_set(const Graph& graph, WriteSet writes) {
    writes.tx_id = graph->next_tx_id.fetch_add(1);
    writes.start_timestamp = graph->next_timestamp.fetch_add(1);
    {
        std::lock_guard lock(graph->active_transactions.mutex);
        graph->active_transactions.value.insert_or_assign(writes.tx_id, writes.start_timestamp);
    }
    const std::uint64_t tx_id = writes.tx_id;
    auto answered = graph.send_commit_to_applier(writes, nullptr);
    DbResult<void> done =
        answered ? std::move(*answered) : applier::WriteApplier::commit_inline(graph, writes, nullptr);
    graph.unregister_transaction(tx_id);
    return done;
}

// Triples on their way from the thread that reads the document to the importer: the texts of a
// run of triples packed back to back in one buffer.
struct TripleBatch {
    struct Packed {
        // Offset and length in `text` of the subject, the predicate, the object and the
        // object's datatype.
        std::array<std::uint32_t, 4> at{};
        std::array<std::uint32_t, 4> size{};
        importer::Term::Kind subject = importer::Term::Kind::Iri;
        importer::Term::Kind object = importer::Term::Kind::Iri;
    };
    std::string text;
    std::vector<Packed> triples;

    void add(const importer::TermView& s, const importer::TermView& p, const importer::TermView& o) {
        Packed t;
        t.subject = s.kind;
        t.object = o.kind;
        const std::array<std::string_view, 4> parts = {s.value, p.value, o.value, o.datatype};
        for (std::size_t i = 0; i < parts.size(); ++i) {
            t.at[i] = static_cast<std::uint32_t>(text.size());
            t.size[i] = static_cast<std::uint32_t>(parts[i].size());
            text.append(parts[i]);
        }
        triples.push_back(t);
    }
    std::string_view part(const Packed& t, std::size_t i) const { return {text.data() + t.at[i], t.size[i]}; }
};

// Full batches from the reading thread to the importer, and emptied ones back for reuse.
class BatchQueue {
public:
    // Triples per batch.
    static constexpr std::size_t BatchTriples = 2048;

    void push(std::unique_ptr<TripleBatch> batch) {
        {
            std::lock_guard lock(mutex_);
            full_.push_back(std::move(batch));
        }
        ready_.notify_one();
    }
    // No more batches will come.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        ready_.notify_one();
    }
    // The next batch; none once the queue is finished and empty.
    std::unique_ptr<TripleBatch> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !full_.empty() || finished_; });
        if (full_.empty()) return nullptr;
        auto batch = std::move(full_.front());
        full_.pop_front();
        return batch;
    }
    void recycle(std::unique_ptr<TripleBatch> batch) {
        batch->text.clear();
        batch->triples.clear();
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(batch));
    }
    std::unique_ptr<TripleBatch> fresh() {
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                auto batch = std::move(spare_.back());
                spare_.pop_back();
                return batch;
            }
        }
        auto batch = std::make_unique<TripleBatch>();
        batch->triples.reserve(BatchTriples);
        batch->text.reserve(BatchTriples * 96);
        return batch;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<TripleBatch>> full_;
    std::vector<std::unique_ptr<TripleBatch>> spare_;
    bool finished_ = false;
};

// The reading thread's sink: packs the triples into batches of BatchQueue::BatchTriples.
class BatchingSink final : public importer::TripleSink {
public:
    explicit BatchingSink(BatchQueue& queue) : queue_(queue), batch_(queue.fresh()) {}
    void triple(const importer::TermView& s, const importer::TermView& p, const importer::TermView& o) override {
        batch_->add(s, p, o);
        if (batch_->triples.size() >= BatchQueue::BatchTriples) {
            queue_.push(std::move(batch_));
            batch_ = queue_.fresh();
        }
    }
    void flush() {
        if (!batch_->triples.empty()) queue_.push(std::move(batch_));
    }

private:
    BatchQueue& queue_;
    std::unique_ptr<TripleBatch> batch_;
};

// What the label lookups need of a node: class nodes and nodes with an old-style "iri".
struct Brief {
    std::string label;
    NodeKind kind = NodeKind::Individual;
    std::optional<PropertyValue> iri;  // the "iri" property, when the node has one
};

class Importer final : private importer::TripleSink {
public:
    Importer(const Graph& graph, TaxonomyIndex& taxonomy) : graph_(graph), taxonomy_(taxonomy) {}

    Importer(const Importer&) = delete;
    Importer& operator=(const Importer&) = delete;
    ~Importer() {
        if (release_thread_.joinable()) release_thread_.join();
    }

    // Reads the document, interning its terms as the triples arrive. Nothing is written.
    DbResult<void> read(std::string_view text) {
        owl_class_ = intern(kOwlClass);
        owl_named_individual_ = intern(kOwlNamedIndividual);
        datatype_texts_.emplace_back();
        datatype_ids_.emplace(std::string_view(datatype_texts_.front()), 0);
        // Most documents spend 25 to 60 bytes per triple (room never written costs address space only).
        keyed_.reserve(text.size() / 24);
        literals_.reserve(text.size() / 24);
        doc_ = TRY(read_beside(text));
        report_.warnings = std::move(doc_.warnings);
        // Blank nodes were numbered by identifier; their keys need the hash of the whole text.
        for (const auto& [id, term] : blank_ids_) {
            keys_[term] = importer::blank_key(doc_.document_hash, id);
            term_ids_.emplace(std::string_view(keys_[term]), term);
        }
        return {};
    }

    DbResult<TurtleImportReport> run() {
        TRY(scan_stored_nodes());
        classify();
        // The literal values and the notes of the other triples depend on the classification
        // alone: worked out beside the passes that plan nodes and edges.
        base::SideThread literal_side("vetchdb-import", [this] { literal_side_ = literal_side_of_triples(); });
        TRY(declared_classes_pass());
        TRY(hierarchy_pass());
        // The hierarchy is in the taxonomy (its refusal of a self-loop ends the import there);
        // the classes and memberships of the passes below are applied beside.
        defer_taxonomy_ = true;
        TRY(individuals_pass());
        TRY(membership_pass());
        taxonomy_replay_ = std::make_unique<base::SideThread>("vetchdb-import", [this] {
            for (TaxonomyStep& step : taxonomy_steps_) {
                if (step.kind == TaxonomyStep::Kind::Instance) {
                    taxonomy_.add_instance(step.node, step.cls);
                } else {
                    taxonomy_.register_class(step.node, std::move(step.label));
                    taxonomy_.set_class_iri(step.node, std::move(step.iri));
                }
            }
        });
        TRY(link_pass());
        literal_side.join();
        report_.warnings.insert(report_.warnings.end(), std::make_move_iterator(literal_side_.warnings.begin()),
                                std::make_move_iterator(literal_side_.warnings.end()));
        TRY(literal_properties_pass(literal_side_));
        // Read before anything is written: an unreadable catalogue fails the import whole.
        const auto stored = TRY(rdf_prefixes(graph_));
        auto merged = stored;
        for (const auto& [prefix, iri] : doc_.prefixes) merged[prefix] = iri;
        if (legacy_name_matches_ > 0) {
            report_.warnings.push_back(fmt::format(
                "{} nodo(s) con `iri` de un import anterior a 0.5.10 (`:x`) coinciden por nombre con nodos de este "
                "documento: se crearon nodos nuevos, no se fusionaron. Para una sola identidad, re-importa en una "
                "base nueva.",
                legacy_name_matches_));
        }
        count_skipped();
        const auto merged_update = merged_properties_update();

        TRY(commit_plan());
        if (merged != stored) {
            // After the commit the document's records are in the graph; a catalogue that cannot
            // be stored costs only the prefixes of later exports, so it is a note, not a failure
            // that would invite a retry of an import already done.
            // The catalogue has no log record: it is durable once the engine has flushed it.
            const std::string json = catalogue_json(merged);
            auto written = graph_->storage->catalog().insert(storage::meta_key("rdf_prefixes"), storage::as_view(json));
            if (!written) {
                report_.warnings.push_back(
                    fmt::format("catálogo de prefijos RDF no guardado: {}", written.error().to_string()));
                merged = stored;
            } else if (auto flushed = graph_.flush_direct_writes(); !flushed) {
                report_.warnings.push_back(
                    fmt::format("catálogo de prefijos RDF no guardado: {}", flushed.error().to_string()));
            }
        }
        if (merged_update) store_merged_properties(*merged_update);
        taxonomy_replay_->join();
        taxonomy_.set_prefixes(std::move(merged));
        return std::move(report_);
    }

private:
    // What the passes know of one resource key.
    struct TermState {
        bool vocabulary = false;      // an rdf:, rdfs:, owl: or xsd: term
        bool declared_class = false;  // subject of "s rdf:type owl:Class"
        bool vocabulary_only = false; // typed only with vocabulary terms: its triples are passed over
        bool looked_up = false;       // `node` holds the answer of find_node_by_iri
        bool labelled = false;        // `node` is known to be no placeholder (created or promoted here)
        TermId first_type = kNoTerm;  // the first non-vocabulary rdf:type object
        std::optional<Uuid> node{};
    };

    // ---- The document, interned ----

    // Reads the document on a thread of its own while this one interns the triples it hands
    // over (both in document order); on this thread alone where no thread starts.
    DbResult<importer::TurtleDocument> read_beside(std::string_view text) {
        BatchQueue queue;
        std::optional<DbResult<importer::TurtleDocument>> doc;
        std::exception_ptr failed;
        std::thread reader;
        try {
            reader = base::start_thread([&] {
                base::set_current_thread_name("vetchdb-read");
                try {
                    BatchingSink sink(queue);
                    doc.emplace(importer::read_document(text, sink));
                    sink.flush();
                } catch (...) {
                    failed = std::current_exception();
                }
                queue.finish();
            });
        } catch (const std::system_error&) {
            return importer::read_document(text, *this);
        }
        struct Join {
            std::thread& t;
            ~Join() {
                if (t.joinable()) t.join();
            }
        } join{reader};
        while (auto batch = queue.pop()) {
            for (const TripleBatch::Packed& t : batch->triples) {
                const importer::TermView s{t.subject, batch->part(t, 0), {}, {}};
                const importer::TermView p{importer::Term::Kind::Iri, batch->part(t, 1), {}, {}};
                const importer::TermView o{t.object, batch->part(t, 2), batch->part(t, 3), {}};
                triple(s, p, o);
            }
            queue.recycle(std::move(batch));
        }
        reader.join();
        reader = std::thread();  // joined: nothing for `join`
        if (failed) std::rethrow_exception(failed);
        return std::move(*doc);
    }

    TermId intern(std::string_view key) {
        if (auto it = term_ids_.find(key); it != term_ids_.end()) return it->second;
        const TermId id = add_term(std::string(key));
        term_ids_.emplace(std::string_view(keys_[id]), id);
        return id;
    }

    // The term of an IRI or blank node. A blank node's key is made once the read is done (it
    // holds the document's hash); until then the node is found by its identifier.
    TermId intern_term(const importer::TermView& term) {
        if (!term.is_blank()) return intern(term.value);
        if (auto it = blank_ids_.find(term.value); it != blank_ids_.end()) return it->second;
        const TermId id = add_term({});
        blank_ids_.emplace(std::string(term.value), id);
        return id;
    }

    TermId add_term(std::string key) {
        const auto id = static_cast<TermId>(keys_.size());
        const bool vocabulary = is_vocabulary(key);
        keys_.emplace_back(std::move(key));  // a deque: the text never moves
        terms_.push_back(TermState{.vocabulary = vocabulary});
        return id;
    }

    std::uint32_t intern_datatype(std::string_view iri) {
        if (auto it = datatype_ids_.find(iri); it != datatype_ids_.end()) return it->second;
        const auto id = static_cast<std::uint32_t>(datatype_texts_.size());
        datatype_ids_.emplace(std::string_view(datatype_texts_.emplace_back(iri)), id);
        return id;
    }

    std::uint32_t intern_predicate(std::string_view iri) {
        if (auto it = predicate_ids_.find(std::string_view(iri)); it != predicate_ids_.end()) return it->second;
        PredicateInfo info{std::string(iri), PredicateKind::Property, {}};
        if (iri == kRdfType) {
            info.kind = PredicateKind::Type;
        } else if (iri == kSubClassOf) {
            info.kind = PredicateKind::SubClassOf;
        } else if (iri != kRdfsComment && iri != kRdfsLabel && is_vocabulary(iri)) {
            info.kind = PredicateKind::Vocabulary;
        } else {
            info.name = importer::property_name(iri);
        }
        const auto id = static_cast<std::uint32_t>(predicates_.size());
        const std::string& stored = predicates_.emplace_back(std::move(info)).iri;
        predicate_ids_.emplace(std::string_view(stored), id);
        return id;
    }

    // Each distinct resource key and predicate once; the passes then work on numbers.
    void triple(const importer::TermView& subject, const importer::TermView& predicate,
                const importer::TermView& object) override {
        KeyedTriple k;
        // Triples of one subject mostly follow each other.
        if (subject.value == last_subject_text_ && subject.kind == last_subject_kind_ && last_subject_ != kNoTerm) {
            k.subject = last_subject_;
        } else {
            k.subject = intern_term(subject);
            last_subject_ = k.subject;
            last_subject_kind_ = subject.kind;
            last_subject_text_.assign(subject.value);
        }
        if (object.is_literal()) {
            k.literal = static_cast<std::uint32_t>(literals_.size());
            literals_.push_back(LiteralObject{std::string(object.value), intern_datatype(object.datatype)});
        } else {
            k.object = intern_term(object);
        }
        k.predicate = intern_predicate(predicate.value);
        keyed_.push_back(k);
    }

    const std::string& key_of(TermId id) const { return keys_[id]; }
    TermState& state(TermId id) { return terms_[id]; }
    PredicateKind kind_of(const KeyedTriple& t) const { return predicates_[t.predicate].kind; }

    // ---- The stored graph, read once ----

    DbResult<void> scan_stored_nodes() {
        auto nodes = graph_->storage->entities().iter();
        while (auto item = nodes->next()) {
            if (!*item) return base::fail(std::move(item->error()));
            Node node = TRY(Node::from_msgpack((*item)->second));
            if (const PropertyValue* iri = find_property(node, "iri"); iri && iri->tag() == ValueTag::String) {
                // The first node in id order wins, as the property index lists them.
                auto [it, added] = stored_iris_.try_emplace(iri->as_string(), node.id);
                if (!added && node.id < it->second) it->second = node.id;
            }
            track(node);
        }
        return {};
    }

    // Keeps the label lookups in step with `node` (stored, or as the plan will write it).
    void track(const Node& node) {
        const PropertyValue* iri = find_property(node, "iri");
        const bool wanted = node.kind == NodeKind::Class || is_legacy_iri(iri);
        auto old = briefs_.find(node.id);
        if (old != briefs_.end() && (!wanted || old->second.label != node.label)) {
            std::erase(by_label_[old->second.label], node.id);
            if (old->second.iri && is_legacy_iri(&*old->second.iri)) --legacy_briefs_;
            briefs_.erase(old);
            old = briefs_.end();
        }
        if (!wanted) return;
        if (old == briefs_.end()) {
            by_label_[node.label].push_back(node.id);
        } else if (old->second.iri && is_legacy_iri(&*old->second.iri)) {
            --legacy_briefs_;
        }
        if (is_legacy_iri(iri)) ++legacy_briefs_;
        briefs_[node.id] = Brief{node.label, node.kind, iri ? std::optional<PropertyValue>(*iri) : std::nullopt};
    }

    // The class node of `label` first in id order (as a label scan lists them), if any.
    std::optional<Uuid> first_class(const std::string& label, bool without_iri) const {
        std::optional<Uuid> best;
        const auto ids = by_label_.find(label);
        if (ids == by_label_.end()) return best;
        for (const Uuid& id : ids->second) {
            const Brief& b = briefs_.at(id);
            if (b.kind != NodeKind::Class || (without_iri && b.iri)) continue;
            if (!best || id < *best) best = id;
        }
        return best;
    }

    std::uint64_t legacy_matches(const std::string& label, std::string_view key) const {
        if (legacy_briefs_ == 0) return 0;
        const auto ids = by_label_.find(label);
        if (ids == by_label_.end()) return 0;
        const std::string local = importer::local_name(key);
        std::uint64_t n = 0;
        for (const Uuid& id : ids->second) {
            const Brief& b = briefs_.at(id);
            if (!b.iri || !is_legacy_iri(&*b.iri)) continue;
            std::string_view rest = b.iri->as_string();
            while (rest.starts_with(':')) rest.remove_prefix(1);
            if (importer::local_name(rest) == local) ++n;
        }
        return n;
    }

    // ---- Reads that see the plan ----

    // The node as the plan will leave it. The pointer stays valid until the plan's next change.
    DbResult<const Node*> node(const Uuid& id) {
        if (auto p = planned_.find(id); p != planned_.end()) return &records_of(p->second)[p->second.index];
        if (auto l = loaded_.find(id); l != loaded_.end()) return &l->second;
        Node stored = TRY(graph_->storage->get_node(id));
        return &loaded_.emplace(id, std::move(stored)).first->second;
    }

    // The planned record of `id`, starting from the stored one; written at commit. The pointer
    // stays valid until the plan's next change.
    DbResult<Node*> node_for_update(const Uuid& id) {
        if (auto p = planned_.find(id); p != planned_.end()) return &records_of(p->second)[p->second.index];
        Node copy = *TRY(node(id));
        loaded_.erase(id);
        planned_.emplace(id, PlanSlot{false, static_cast<std::uint32_t>(changed_nodes_.size())});
        return &changed_nodes_.emplace_back(std::move(copy));
    }

    Node& plan_new_node(Node n) {
        planned_.emplace(n.id, PlanSlot{true, static_cast<std::uint32_t>(new_nodes_.size())});
        return new_nodes_.emplace_back(std::move(n));
    }

    std::optional<Uuid> find_node_by_iri(TermId key) {
        TermState& st = state(key);
        if (!st.looked_up) {
            st.looked_up = true;
            if (auto s = stored_iris_.find(key_of(key)); s != stored_iris_.end()) st.node = s->second;
        }
        return st.node;
    }

    void remember_node(TermId key, const Uuid& id) {
        TermState& st = state(key);
        st.looked_up = true;
        st.node = id;
    }

    std::string compact(std::string_view iri) const { return importer::compact_iri(iri, doc_.prefixes); }

    DbResult<Uuid> ensure_class_node(TermId term, bool declared) {
        if (auto found = find_node_by_iri(term)) return *found;
        const std::string& key = key_of(term);
        const std::string local = importer::local_name(key);
        std::optional<std::string> other;
        if (auto c = class_label_iris_.find(local); c != class_label_iris_.end()) {
            other = c->second;
        } else if (auto first = first_class(local, false)) {
            const Brief& b = briefs_.at(*first);
            if (b.iri && b.iri->tag() == ValueTag::String) other = b.iri->as_string();
        }
        std::string label = local;
        if (other && *other != key) {
            label = compact(key);
            report_.warnings.push_back(fmt::format(
                "dos clases con local name `{}` (`{}` y `{}`): la segunda se etiquetó `{}`", local, *other, key, label));
        }
        Uuid id;
        if (auto adopt = first_class(label, true)) {
            id = *adopt;
            Node* n = TRY(node_for_update(id));
            n->properties["iri"] = PropertyValue::string(key);
            track(*n);
            report_.warnings.push_back(
                fmt::format("la clase `{}` existía sin IRI (import anterior a 0.5.10): se le asignó `{}`", label, key));
        } else {
            id = Uuid::new_v4();
            PropertyMap props;
            props.emplace("iri", PropertyValue::string(key));
            track(plan_new_node(Node{id, label, std::move(props), NodeKind::Class}));
            ++report_.classes_added;
            if (!declared) {
                report_.warnings.push_back(
                    fmt::format("la clase `{}` se usa sin declararla (`a owl:Class`): se creó", compact(key)));
            }
        }
        if (defer_taxonomy_) {
            taxonomy_steps_.push_back(TaxonomyStep{TaxonomyStep::Kind::Class, id, {}, label, key});
        } else {
            taxonomy_.register_class(id, label);
            taxonomy_.set_class_iri(id, key);
        }
        remember_node(term, id);
        class_label_iris_[label] = key;
        return id;
    }

    DbResult<Uuid> ensure_individual_node(TermId term, const std::optional<std::string>& label) {
        if (auto found = find_node_by_iri(term)) {
            if (!label || state(term).labelled) return *found;
            const Node* current = TRY(node(*found));
            if (find_property(*current, "rdf_placeholder") != nullptr) {
                Node* n = TRY(node_for_update(*found));
                n->properties.erase("rdf_placeholder");
                n->label = *label;
                track(*n);
                ++report_.instances_added;
            }
            // Nothing in an import makes a node a placeholder again.
            state(term).labelled = true;
            return *found;
        }
        const std::string& key = key_of(term);
        const Uuid id = Uuid::new_v4();
        PropertyMap props;
        props.emplace("iri", PropertyValue::string(key));
        if (label) {
            legacy_name_matches_ += legacy_matches(*label, key);
            track(plan_new_node(Node{id, *label, std::move(props), NodeKind::Individual}));
            ++report_.instances_added;
            state(term).labelled = true;
        } else {
            props.emplace("rdf_placeholder", PropertyValue::boolean(true));
            track(plan_new_node(Node{id, importer::local_name(key), std::move(props), NodeKind::Individual}));
            ++report_.placeholders_created;
        }
        remember_node(term, id);
        return id;
    }

    DbResult<Uuid> ensure_resource_node(TermId term) {
        if (const TermId type = state(term).first_type; type != kNoTerm) {
            // A node already known to carry its label needs no label text.
            if (state(term).labelled) return *state(term).node;
            return ensure_individual_node(term, importer::local_name(key_of(type)));
        }
        return ensure_individual_node(term, std::nullopt);
    }

    std::uint32_t edge_type_id(std::string_view type) {
        auto it = edge_type_ids_.find(type);
        if (it == edge_type_ids_.end()) {
            it = edge_type_ids_.emplace(std::string(type), static_cast<std::uint32_t>(edge_type_ids_.size())).first;
        }
        return it->second;
    }

    // `type_id` is edge_type_id(type); `type` and `iri` outlive the plan (PlannedEdge).
    DbResult<bool> ensure_edge(const Uuid& source, const Uuid& target, const std::string& type, std::uint32_t type_id,
                               const std::string& iri) {
        if (!is_created(source) && edges_loaded_.insert(source).second) {
            for (const Edge& e : TRY(graph_.get_outgoing_edges(source))) {
                edge_keys_.insert(EdgeKey{e.source, e.target, edge_type_id(e.edge_type)});
            }
        }
        if (!edge_keys_.insert(EdgeKey{source, target, type_id}).second) return false;
        edges_.push_back(PlannedEdge{source, target, &type, &iri});
        return true;
    }

    // ---- The passes ----

    void classify() {
        instance_of_type_ = edge_type_id(kInstanceOfType);
        std::vector<TermId> vocabulary_typed;
        std::size_t resource_objects = 0;  // at most one edge each
        for (const KeyedTriple& t : keyed_) {
            resource_objects += t.object != kNoTerm;
            if (kind_of(t) != PredicateKind::Type || t.object == kNoTerm) continue;
            if (t.object == owl_class_) {
                state(t.subject).declared_class = true;
            } else if (t.object == owl_named_individual_) {
                continue;
            } else if (state(t.object).vocabulary) {
                vocabulary_typed.push_back(t.subject);
            } else if (state(t.subject).first_type == kNoTerm) {
                state(t.subject).first_type = t.object;
            }
        }
        for (const TermId s : vocabulary_typed) {
            TermState& st = state(s);
            if (!st.declared_class && st.first_type == kNoTerm) st.vocabulary_only = true;
        }
        edges_.reserve(resource_objects);
        edge_keys_.reserve(resource_objects);
        new_nodes_.reserve(terms_.size());
        planned_.reserve(terms_.size());
        // The edge type of each property predicate's links: its name, or its compact IRI when
        // the name is that of a reserved edge. Fixed here, so that the passes only read them.
        for (PredicateInfo& p : predicates_) {
            if (p.kind != PredicateKind::Property || p.name.empty()) continue;
            p.reserved = p.name == kInstanceOfType || p.name == kSubClassOfType;
            p.edge_type = p.reserved ? compact(p.iri) : p.name;
            p.edge_type_id = edge_type_id(*p.edge_type);
        }
    }

    DbResult<void> declared_classes_pass() {
        for (const KeyedTriple& t : keyed_) {
            if (kind_of(t) == PredicateKind::Type && t.object == owl_class_) TRY(ensure_class_node(t.subject, true));
        }
        return {};
    }

    DbResult<void> hierarchy_pass() {
        for (const KeyedTriple& t : keyed_) {
            if (kind_of(t) != PredicateKind::SubClassOf || t.object == kNoTerm) continue;
            const Uuid child = TRY(ensure_class_node(t.subject, state(t.subject).declared_class));
            const Uuid parent = TRY(ensure_class_node(t.object, state(t.object).declared_class));
            if (TRY(ensure_edge(child, parent, kSubClassOfType, edge_type_id(kSubClassOfType), kSubClassOf))) {
                ++report_.subclass_edges_added;
            }
            TRY(taxonomy_.add_subclass(parent, child));
        }
        return {};
    }

    DbResult<void> individuals_pass() {
        // Subjects in the order of their first rdf:type triple, whatever its object.
        std::vector<bool> seen(keys_.size(), false);
        for (const KeyedTriple& t : keyed_) {
            if (kind_of(t) != PredicateKind::Type) continue;
            const TermId s = t.subject;
            if (seen[s] || state(s).first_type == kNoTerm) continue;
            seen[s] = true;
            if (state(s).declared_class) continue;
            const TermId cls_key = state(s).first_type;
            const Uuid cls = TRY(ensure_class_node(cls_key, state(cls_key).declared_class));
            const std::string label = TRY(node(cls))->label;
            TRY(ensure_individual_node(s, label));
        }
        return {};
    }

    DbResult<void> membership_pass() {
        for (const KeyedTriple& t : keyed_) {
            if (kind_of(t) != PredicateKind::Type || t.object == kNoTerm) continue;
            const TermId o = t.object;
            if (o == owl_class_ || o == owl_named_individual_ || state(o).vocabulary) continue;
            if (state(t.subject).declared_class) continue;
            const Uuid cls = TRY(ensure_class_node(o, state(o).declared_class));
            const auto n = find_node_by_iri(t.subject);
            if (!n) continue;
            if (TRY(ensure_edge(*n, cls, kInstanceOfType, instance_of_type_, kRdfType))) ++report_.edges_created;
            taxonomy_steps_.push_back(TaxonomyStep{TaxonomyStep::Kind::Instance, *n, cls, {}, {}});
        }
        return {};
    }

    // The links of the other triples (predicates neither rdf:type nor rdfs:subClassOf, resource
    // objects): nodes for both ends and an edge. Their notes come from literal_side_of_triples.
    DbResult<void> link_pass() {
        for (const KeyedTriple& t : keyed_) {
            if (t.object == kNoTerm) continue;
            const PredicateInfo& p = predicates_[t.predicate];
            if (p.kind != PredicateKind::Property || p.name.empty()) continue;
            if (state(t.subject).vocabulary_only) continue;
            const Uuid source = TRY(ensure_resource_node(t.subject));
            const Uuid target = TRY(ensure_resource_node(t.object));
            if (TRY(ensure_edge(source, target, *p.edge_type, p.edge_type_id, p.iri))) ++report_.edges_created;
        }
        return {};
    }

    // The literal side of the other triples and the notes of their pass (see LiteralSide). Runs
    // beside the planning passes: it reads the triples, the literals, the predicates and the
    // terms' `vocabulary_only`, all fixed by classify, and writes nothing of the importer's.
    LiteralSide literal_side_of_triples() const {
        LiteralSide out;
        // Each predicate's property name as a number (its compact IRI for a reserved name).
        std::map<std::string, std::uint32_t, std::less<>> name_ids;
        std::vector<std::uint32_t> name_of(predicates_.size(), UINT32_MAX);
        auto name_id = [&](std::string name) {
            const auto [it, added] = name_ids.try_emplace(std::move(name), static_cast<std::uint32_t>(out.names.size()));
            if (added) out.names.push_back(it->first);
            return it->second;
        };
        // The literals in triple order, with their subjects numbered in order of first literal.
        struct Entry {
            std::uint32_t subject = 0;  // number of the subject
            std::uint32_t name = 0;
            std::uint32_t predicate = 0;
        };
        std::vector<Entry> entries;
        std::vector<PropertyValue> values;
        std::vector<std::uint32_t> subject_no(terms_.size(), UINT32_MAX);
        std::vector<std::uint32_t> subject_terms;
        for (const KeyedTriple& t : keyed_) {
            const PredicateInfo& p = predicates_[t.predicate];
            if (p.kind != PredicateKind::Property || p.name.empty()) continue;
            if (terms_[t.subject].vocabulary_only) continue;
            if (t.object != kNoTerm) {
                if (p.reserved) {
                    out.warnings.push_back(
                        fmt::format("el predicado `{}` colisiona con la arista reservada `{}`: se escribió como `{}`",
                                    *p.edge_type, p.name, *p.edge_type));
                }
                continue;
            }
            // "iri" holds the node's identity and "rdf_placeholder" its placeholder mark: a
            // predicate of either name must not overwrite them.
            const bool renamed = p.name == "iri" || p.name == "rdf_placeholder";
            std::uint32_t& name = name_of[t.predicate];
            if (name == UINT32_MAX) name = name_id(renamed ? compact(p.iri) : p.name);
            if (renamed) {
                const std::string& as = out.names[name];
                out.warnings.push_back(fmt::format(
                    "el predicado `{}` colisiona con la propiedad reservada `{}`: se escribió como `{}`", as, p.name, as));
            }
            const LiteralObject& literal = literals_[t.literal];
            values.push_back(importer::literal_value(literal.text, datatype_texts_[literal.datatype], out.warnings));
            std::uint32_t& no = subject_no[t.subject];
            if (no == UINT32_MAX) {
                no = static_cast<std::uint32_t>(subject_terms.size());
                subject_terms.push_back(t.subject);
            }
            entries.push_back(Entry{no, name, t.predicate});
        }

        // Names in byte order.
        std::vector<std::uint32_t> name_rank(out.names.size());
        {
            std::vector<std::uint32_t> order(out.names.size());
            for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return out.names[a] < out.names[b]; });
            for (std::uint32_t r = 0; r < order.size(); ++r) name_rank[order[r]] = r;
        }
        // The literals grouped by subject (a counting sort: document order within a subject),
        // then each subject's by name, stably.
        std::vector<std::uint32_t> first(subject_terms.size() + 1, 0);
        for (const Entry& e : entries) ++first[e.subject + 1];
        for (std::size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
        std::vector<std::uint32_t> order(entries.size());
        {
            std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
            for (std::uint32_t i = 0; i < entries.size(); ++i) order[next[entries[i].subject]++] = i;
        }
        const auto by_name = [&](std::uint32_t a, std::uint32_t b) {
            return name_rank[entries[a].name] < name_rank[entries[b].name];
        };
        out.subjects.reserve(subject_terms.size());
        out.values.reserve(entries.size());
        base::GrowthSafe<absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>>> merged_noted;
        for (std::size_t s = 0; s < subject_terms.size(); ++s) {
            const auto begin = order.begin() + first[s], end = order.begin() + first[s + 1];
            if (end - begin <= 16) {
                for (auto i = begin + 1; i < end; ++i) {  // insertion sort: stable
                    const std::uint32_t x = *i;
                    auto j = i;
                    for (; j > begin && by_name(x, *(j - 1)); --j) *j = *(j - 1);
                    *j = x;
                }
            } else {
                std::stable_sort(begin, end, by_name);
            }
            LiteralSide::Subject subject{subject_terms[s], static_cast<std::uint32_t>(out.values.size()), 0};
            for (auto i = begin; i < end;) {
                auto run = i + 1;
                while (run < end && entries[*run].name == entries[*i].name) ++run;
                if (run - i == 1) {
                    out.values.emplace_back(entries[*i].name, std::move(values[*i]));
                } else {
                    note_merged_predicates(entries, subject_terms[s], i, run, merged_noted, out);
                    std::vector<PropertyValue> list;
                    list.reserve(static_cast<std::size_t>(run - i));
                    for (auto k = i; k < run; ++k) list.push_back(std::move(values[*k]));
                    out.values.emplace_back(entries[*i].name, PropertyValue::list(std::move(list)));
                }
                i = run;
            }
            subject.end = static_cast<std::uint32_t>(out.values.size());
            out.subjects.push_back(subject);
        }
        return out;
    }

    // Two predicates with one property name on one subject share the property (a List of both
    // values): the note names the predicate that joined the property of the one met first, once
    // per pair of predicates in the document. [first, end): the entries of one subject and name,
    // in document order; `noted`: the pairs noted so far.
    template <class Entries, class It>
    void note_merged_predicates(const Entries& entries, std::uint32_t term, It first, It end,
                                base::GrowthSafe<absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>>>& noted,
                                LiteralSide& out) const {
        const std::uint32_t owner = entries[*first].predicate;
        if (std::all_of(first + 1, end, [&](std::uint32_t e) { return entries[e].predicate == owner; })) return;
        std::vector<std::uint32_t> met{owner};
        for (auto k = first + 1; k < end; ++k) {
            const std::uint32_t joined = entries[*k].predicate;
            if (std::find(met.begin(), met.end(), joined) != met.end()) continue;
            met.push_back(joined);
            if (!noted.insert({std::min(owner, joined), std::max(owner, joined)}).second) continue;
            const PredicateInfo& a = predicates_[owner];
            const PredicateInfo& b = predicates_[joined];
            out.warnings.push_back(fmt::format(
                "el predicado `{}` comparte la propiedad `{}` con `{}`: sus valores se guardaron juntos y el export "
                "los escribe bajo un solo predicado",
                compact(b.iri), out.names[entries[*first].name], compact(a.iri)));
        }
        out.merged.push_back(LiteralSide::Merged{term, entries[*first].name, std::move(met)});
    }

    // Step 7: each subject's literal properties on its node. A node this import creates has no
    // property of these names yet (literals never write "iri" or "rdf_placeholder"), so all of
    // them are set, on several threads for many nodes; a stored node gets only the changed ones.
    DbResult<void> literal_properties_pass(LiteralSide& side) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> fresh;  // (index in new_nodes_, in side.subjects)
        fresh.reserve(side.subjects.size());
        for (std::size_t i = 0; i < side.subjects.size(); ++i) {
            const LiteralSide::Subject& s = side.subjects[i];
            const Uuid id = TRY(ensure_resource_node(s.term));
            if (const auto p = planned_.find(id); p != planned_.end() && p->second.created) {
                fresh.emplace_back(p->second.index, static_cast<std::uint32_t>(i));
                continue;
            }
            std::vector<std::pair<std::uint32_t, PropertyValue>> changes;
            const Node* current = TRY(node(id));
            for (std::uint32_t k = s.begin; k < s.end; ++k) {
                auto& [name, v] = side.values[k];
                const PropertyValue* old = find_property(*current, side.names[name]);
                if (old != nullptr && *old == v) continue;
                changes.emplace_back(name, std::move(v));
            }
            if (changes.empty()) continue;
            Node* n = TRY(node_for_update(id));
            for (auto& [name, v] : changes) n->properties[side.names[name]] = std::move(v);
            track(*n);
        }
        // The label, kind and "iri" of these nodes stay as they are: nothing for `track`.
        in_slices(fresh.size(), 4096, [&](std::size_t begin, std::size_t end) {
            for (std::size_t f = begin; f < end; ++f) {
                Node& n = new_nodes_[fresh[f].first];
                const LiteralSide::Subject& s = side.subjects[fresh[f].second];
                for (std::uint32_t k = s.begin; k < s.end; ++k) {
                    n.properties[side.names[side.values[k].first]] = std::move(side.values[k].second);
                }
            }
        });
        return {};
    }

    // The stored note of merged properties (read by the export) in step with the literal
    // properties this import sets: a (resource, name) it sets anew is merged only if it merges it
    // again. None when the note stays as it is. Worked out before the commit, which takes the
    // literal side away.
    std::optional<MergedProperties> merged_properties_update() const {
        const LiteralSide& side = literal_side_;
        auto stored = rdf_owl::merged_properties(graph_);
        if (!stored && side.merged.empty()) return std::nullopt;
        const MergedProperties before = stored ? std::move(*stored) : MergedProperties{};
        MergedProperties after = before;
        if (!after.empty()) {
            for (const LiteralSide::Subject& subject : side.subjects) {
                const auto it = after.find(key_of(subject.term));
                if (it == after.end()) continue;
                for (std::uint32_t k = subject.begin; k < subject.end; ++k) it->second.erase(side.names[side.values[k].first]);
                if (it->second.empty()) after.erase(it);
            }
        }
        for (const LiteralSide::Merged& m : side.merged) {
            std::vector<std::string>& iris = after[key_of(m.term)][side.names[m.name]];
            iris.clear();
            for (const std::uint32_t p : m.predicates) iris.push_back(predicates_[p].iri);
        }
        if (stored && after == before) return std::nullopt;
        return after;
    }

    // Stores the note of merged properties; like the prefix catalogue, after the commit, and a
    // failure is a note.
    void store_merged_properties(const MergedProperties& merged) {
        const std::string json = rdf_owl::merged_properties_json(merged);
        auto written =
            graph_->storage->catalog().insert(storage::meta_key("rdf_merged_properties"), storage::as_view(json));
        if (!written) {
            report_.warnings.push_back(
                fmt::format("propiedades fusionadas RDF no guardadas: {}", written.error().to_string()));
        } else if (auto flushed = graph_.flush_direct_writes(); !flushed) {
            report_.warnings.push_back(
                fmt::format("propiedades fusionadas RDF no guardadas: {}", flushed.error().to_string()));
        }
    }

    void count_skipped() {
        for (std::size_t i = 0; i < keyed_.size(); ++i) {
            const KeyedTriple& t = keyed_[i];
            const PredicateInfo& p = predicates_[t.predicate];
            bool skipped;
            if (state(t.subject).vocabulary_only) {
                skipped = true;
            } else if (p.kind == PredicateKind::Type) {
                skipped = t.object == kNoTerm ||
                          (state(t.object).vocabulary && t.object != owl_class_ && t.object != owl_named_individual_);
            } else if (p.kind == PredicateKind::SubClassOf) {
                skipped = t.object == kNoTerm;
            } else {
                // rdfs:label and rdfs:comment are Property predicates with their own names.
                skipped = p.kind == PredicateKind::Vocabulary;
            }
            if (skipped) ++report_.triples_skipped;
        }
    }

    // Writes the plan in one transaction: the records move into its write set as they are,
    // nodes this import created first (then the stored nodes it changed), then the edges.
    // Nothing to write (a document already imported) opens no transaction. The created nodes
    // and all edges have ids drawn here with Uuid::new_v4, so the commit looks for no stored
    // record, version or index entry under them.
    DbResult<void> commit_plan() {
        if (new_nodes_.empty() && changed_nodes_.empty() && edges_.empty()) return {};
        WriteSet writes;
        writes.written_nodes = std::move(new_nodes_);
        writes.new_nodes = writes.written_nodes.size();
        writes.written_nodes.insert(writes.written_nodes.end(), std::make_move_iterator(changed_nodes_.begin()),
                                    std::make_move_iterator(changed_nodes_.end()));
        // The edge records, made on several threads for many edges.
        writes.written_edges.resize(edges_.size());
        in_slices(edges_.size(), 8192, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const PlannedEdge& planned = edges_[i];
                Edge& e = writes.written_edges[i];
                e.id = Uuid::new_v4();
                e.source = planned.source;
                e.target = planned.target;
                e.edge_type = *planned.type;
                e.properties.emplace("iri", PropertyValue::string(*planned.iri));
            }
        });
        writes.new_edges = writes.written_edges.size();
        release_plan_state();
        return commit_write_set(graph_, std::move(writes));
    }

    // The document and the lookups are no longer needed once the write set is built: they are
    // freed on a thread of their own while the commit runs (inline when no thread starts).
    void release_plan_state() {
        auto doomed = std::make_tuple(std::move(literals_), std::move(keys_), std::move(terms_),
                                      std::move(term_ids_), std::move(keyed_),
                                      std::move(stored_iris_), std::move(briefs_), std::move(by_label_),
                                      std::move(planned_), std::move(loaded_), std::move(edge_keys_),
                                      std::move(edges_), std::move(literal_side_));
        try {
            release_thread_ = base::start_thread([gone = std::move(doomed)]() mutable { auto last = std::move(gone); });
        } catch (const std::system_error&) {
            // The closure that failed to start, and all it held, has been freed here.
        }
    }

    using PendingValues = std::map<std::string, std::vector<PropertyValue>>;

    const Graph& graph_;
    TaxonomyIndex& taxonomy_;
    importer::TurtleDocument doc_;
    TurtleImportReport report_;

    // The document's resource keys and predicates, interned; `keyed_` holds its triples in order.
    std::deque<std::string> keys_;
    std::vector<TermState> terms_;
    base::GrowthSafe<absl::flat_hash_map<std::string_view, TermId>> term_ids_;  // views the texts in keys_
    base::GrowthSafe<absl::flat_hash_map<std::string, TermId, StringHash, std::equal_to<>>> blank_ids_;  // blank-node identifier -> term
    std::vector<LiteralObject> literals_;
    std::deque<std::string> datatype_texts_;                  // [0]: none
    base::GrowthSafe<absl::flat_hash_map<std::string_view, std::uint32_t>> datatype_ids_;  // views datatype_texts_
    std::deque<PredicateInfo> predicates_;
    std::unordered_map<std::string_view, std::uint32_t, StringHash, std::equal_to<>> predicate_ids_;
    std::vector<KeyedTriple> keyed_;
    TermId owl_class_ = kNoTerm;
    TermId last_subject_ = kNoTerm;  // the subject of the last triple read, its kind and text
    importer::Term::Kind last_subject_kind_ = importer::Term::Kind::Iri;
    std::string last_subject_text_;
    TermId owl_named_individual_ = kNoTerm;

    // The stored graph: "iri" text -> node, and the label lookups (kept up to date by `track`).
    std::unordered_map<std::string, Uuid, StringHash, std::equal_to<>> stored_iris_;
    std::unordered_map<Uuid, Brief> briefs_;
    std::unordered_map<std::string, std::vector<Uuid>> by_label_;
    std::size_t legacy_briefs_ = 0;  // briefs whose "iri" is old-style

    // The plan: node records to write, created and changed ones apart (each list in first-write
    // order), and new edges. `planned_` finds a node's record in its list.
    struct PlanSlot {
        bool created = false;
        std::uint32_t index = 0;
    };
    std::vector<Node>& records_of(const PlanSlot& slot) { return slot.created ? new_nodes_ : changed_nodes_; }
    bool is_created(const Uuid& id) const {
        const auto p = planned_.find(id);
        return p != planned_.end() && p->second.created;
    }
    std::vector<Node> new_nodes_;
    std::vector<Node> changed_nodes_;
    base::GrowthSafe<absl::flat_hash_map<Uuid, PlanSlot, base::MixedUuidHash>> planned_;
    std::unordered_map<Uuid, Node> loaded_;  // stored records read and left unchanged
    std::vector<PlannedEdge> edges_;
    LiteralSide literal_side_;  // made beside the passes (literal_side_of_triples)
    base::GrowthSafe<absl::flat_hash_set<EdgeKey, EdgeKeyHash>> edge_keys_;  // stored and planned edges
    base::GrowthSafe<absl::flat_hash_set<Uuid, base::MixedUuidHash>> edges_loaded_;  // stored sources whose edges are in edge_keys_
    std::uint32_t instance_of_type_ = 0;                    // edge_type_id("instanceOf")
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> edge_type_ids_;

    std::unordered_map<std::string, std::string> class_label_iris_;
    // Taxonomy changes of the passes after the hierarchy, applied in order by `taxonomy_replay_`
    // (declared after them: it is joined before they go).
    bool defer_taxonomy_ = false;
    std::vector<TaxonomyStep> taxonomy_steps_;
    std::unique_ptr<base::SideThread> taxonomy_replay_;
    std::thread release_thread_;  // frees the plan's lookups during the commit (release_plan_state)
    std::uint64_t legacy_name_matches_ = 0;
};

}  // namespace

DbResult<TurtleImportReport> import_turtle(std::string_view text, const Graph& graph, TaxonomyIndex& taxonomy) {
    Importer importer(graph, taxonomy);
    TRY(importer.read(text));
    return importer.run();
}

}  // namespace vetchdb::rdf_owl
