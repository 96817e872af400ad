// Node and edge embeddings in the tree "embeddings" and named path reference vectors in
// "path_ref_embeddings", both opened by name on each use (opening creates an absent tree).
#include "storage/storage.hpp"

#include "storage/embedding_bytes.hpp"
#include "storage/records/msgpack_fields.hpp"
#include "storage/records/plain_cursor.hpp"
#include "types/text_format.hpp"

namespace vetchdb::storage {

namespace {

// Length of a node id's hyphenated text, which starts every node-embedding key.
constexpr std::size_t kIdTextLength = 36;

// Other with the UTF-8 fault's text when `key` is not UTF-8; the text otherwise.
DbResult<std::string_view> key_text(ByteView key) {
    // The returned view borrows the key's bytes, so it must not be used once they are gone.
    if (auto fault = text::find_utf8_fault(key.data(), key.size())) return base::fail(DbError::other(fault->to_string()));
    return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
}

}  // namespace

// Walks the bytes with a plain cursor and gives up with nullopt at the first surprise. That is not
// an error in itself: the caller then runs the full decoder, which either accepts the record or
// names the fault.
std::optional<std::pair<Uuid, std::vector<float>>> read_usual_embedding(ByteView bytes) {
    records::PlainCursor in(bytes);
    Uuid id;
    std::size_t count = 0;
    // 0x94 is the msgpack marker of an array of four items; the length test keeps the read inside
    // an empty input.
    if (in.left() < 1 || *in.p != 0x94) return std::nullopt;
    ++in.p;
    // A float 32 item takes 5 bytes, its marker and four of data, so a larger count cannot fit.
    // With 20 bytes left, a count of 4 passes and 5 is refused before the vector is allocated, so
    // a corrupt count cannot ask for a huge buffer.
    if (!in.uuid(id) || !in.array_length(count) || count > in.left() / 5) return std::nullopt;
    std::vector<float> vector(count);
    for (float& component : vector)
        if (!in.f32(component)) return std::nullopt;
    // The model text and the version are left to the record readers' checks.
    msgpack::Reader tail(bytes.subspan(bytes.size() - in.left()));
    // Both values are dropped; they are read only so that a record with a bad tail goes to the
    // full decoder.
    if (!records::read_text_view(tail) || !records::read_u32(tail)) return std::nullopt;
    return std::pair{id, std::move(vector)};
}

DbResult<void> Storage::put_node_embedding(const Embedding& embedding) {
    auto key = node_embedding_key(embedding.node_id, embedding.model);
    // Encoding comes before the open, so a record that cannot be encoded does not leave a newly
    // created tree behind.
    auto bytes = TRY(embedding.to_msgpack());
    auto tree = TRY(engine_->open_tree("embeddings"));
    return tree->insert(key, bytes);
}

DbResult<void> Storage::put_edge_embedding(const EdgeEmbedding& embedding) {
    // Edge keys share the tree with node keys and are told apart by their "e:" start, which no
    // hyphenated id text can have.
    auto key = edge_embedding_key(embedding.edge_id, embedding.model);
    auto bytes = TRY(embedding.to_msgpack());
    auto tree = TRY(engine_->open_tree("embeddings"));
    return tree->insert(key, bytes);
}

// An absent embedding is an empty optional here; get_node_embedding turns it into an error. Though
// const, the call can create the tree by opening it.
DbResult<std::optional<Bytes>> Storage::get_node_embedding_bytes(const Uuid& node, std::string_view model) const {
    auto tree = TRY(engine_->open_tree("embeddings"));
    return tree->get(node_embedding_key(node, model));
}

DbResult<std::optional<Bytes>> Storage::get_edge_embedding_bytes(const Uuid& edge, std::string_view model) const {
    auto tree = TRY(engine_->open_tree("embeddings"));
    return tree->get(edge_embedding_key(edge, model));
}

DbResult<Embedding> Storage::get_node_embedding(const Uuid& node, std::string_view model) const {
    auto value = TRY(get_node_embedding_bytes(node, model));
    if (!value)
        return base::fail(DbError::other(fmt::format("Embedding not found for node {} model {}", node.to_string(), model)));
    return Embedding::from_msgpack(*value);
}

DbResult<EdgeEmbedding> Storage::load_edge_embedding(const Uuid& edge, std::string_view model) const {
    auto value = TRY(get_edge_embedding_bytes(edge, model));
    if (!value)
        return base::fail(DbError::other(fmt::format("Embedding not found for edge {} model {}", edge.to_string(), model)));
    return EdgeEmbedding::from_msgpack(*value);
}

// Node keys start with the id, so a model has no common prefix to seek to: the whole tree is
// walked, including other models and edge vectors.
DbResult<std::vector<std::pair<Uuid, std::vector<float>>>> Storage::node_embeddings_of_model(std::string_view model) const {
    auto tree = TRY(engine_->open_tree("embeddings"));
    std::vector<std::pair<Uuid, std::vector<float>>> out;
    auto it = tree->iter();
    // Entries are read in place: only the vectors of the model are copied out, by their decoding.
    while (auto item = it->next_view()) {
        auto [key, value] = TRY(std::move(*item));
        // Checked before the filter, so one key that is not UTF-8 fails the call whatever its
        // model. In a matching key the id fills positions 0 to 35, the colon is at 36 and the
        // model starts at 37.
        auto text = TRY(key_text(key));
        // Exactly "<id>:<model>": a suffix test alone would give model "b" the vectors of "a:b".
        if (text.starts_with("e:") || text.size() <= kIdTextLength || text[kIdTextLength] != ':' ||
            text.substr(kIdTextLength + 1) != model)
            continue;
        if (auto usual = read_usual_embedding(value)) {
            out.push_back(std::move(*usual));
            continue;
        }
        auto record = TRY(Embedding::from_msgpack(value));
        // As on the fast path, the id comes from the record, not from the key.
        out.emplace_back(record.node_id, std::move(record.vector));
    }
    return out;
}

DbResult<void> Storage::put_path_reference_embedding(const PathReferenceEmbedding& reference) {
    auto key = TRY(path_reference_key(reference.name, reference.node_model, reference.edge_model));
    auto bytes = TRY(reference.to_msgpack());
    auto tree = TRY(engine_->open_tree("path_ref_embeddings"));
    return tree->insert(key, bytes);
}

DbResult<PathReferenceEmbedding> Storage::get_path_reference_embedding(std::string_view name, std::string_view node_model,
                                                                       std::string_view edge_model) const {
    // A key that cannot be built fails the call before the tree is opened.
    auto key = TRY(path_reference_key(name, node_model, edge_model));
    auto tree = TRY(engine_->open_tree("path_ref_embeddings"));
    auto value = TRY(tree->get(key));
    if (!value)
        return base::fail(DbError::query_execution(fmt::format(
            "PathReferenceEmbedding '{}' (node_model={}, edge_model={}) not found", name, node_model, edge_model)));
    return PathReferenceEmbedding::from_msgpack(*value);
}

// The name leads the key, so filtering by the two models needs a full scan; values are decoded
// only for matching keys.
DbResult<std::vector<PathReferenceEmbedding>> Storage::list_path_reference_embeddings(std::string_view node_model,
                                                                                      std::string_view edge_model) const {
    auto tree = TRY(engine_->open_tree("path_ref_embeddings"));
    std::vector<PathReferenceEmbedding> out;
    auto it = tree->iter();
    while (auto item = it->next()) {
        auto [key, value] = TRY(std::move(*item));
        auto text = TRY(key_text(key));
        // A key is name, node model and edge model with a NUL between them. For "r\0n\0e" first is
        // 1 and second is 3, giving "n" and "e". Keys without exactly two NULs are skipped, not
        // reported.
        auto first = text.find('\0');
        if (first == std::string_view::npos) continue;
        auto second = text.find('\0', first + 1);
        if (second == std::string_view::npos || text.find('\0', second + 1) != std::string_view::npos) continue;
        if (text.substr(first + 1, second - first - 1) != node_model || text.substr(second + 1) != edge_model) continue;
        // One matching record that fails to decode fails the whole listing, so callers never get a
        // partial list.
        out.push_back(TRY(PathReferenceEmbedding::from_msgpack(value)));
    }
    return out;
}

}  // namespace vetchdb::storage
