// Node and edge embeddings in the tree "embeddings", opened by name on each use.
#include "storage/storage.hpp"

namespace vetchdb::storage {

DbResult<void> Storage::put_node_embedding(const Embedding& embedding) {
    auto key = node_embedding_key(embedding.node_id, embedding.model);
    auto bytes = TRY(embedding.to_msgpack());
    auto tree = TRY(engine_->open_tree("embeddings"));
    return tree->insert(key, bytes);
}

DbResult<void> Storage::put_edge_embedding(const EdgeEmbedding& embedding) {
    auto key = edge_embedding_key(embedding.edge_id, embedding.model);
    auto bytes = TRY(embedding.to_msgpack());
    auto tree = TRY(engine_->open_tree("embeddings"));
    return tree->insert(key, bytes);
}

DbResult<Embedding> Storage::get_node_embedding(const Uuid& node, std::string_view model) const {
    auto tree = TRY(engine_->open_tree("embeddings"));
    auto value = TRY(tree->get(node_embedding_key(node, model)));
    if (!value)
        return base::fail(DbError::other(fmt::format("Embedding not found for node {} model {}", node.to_string(), model)));
    return Embedding::from_msgpack(*value);
}

}  // namespace vetchdb::storage
