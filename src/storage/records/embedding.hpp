// Embedding records: a node's or an edge's vector under a model name, and a named path
// reference vector tied to a (node model, edge model) pair; their stored MessagePack form
// (layout in FORMAT.md). Pure values; the functions are safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/records/node_edge.hpp"

namespace vetchdb {

struct Embedding {
    Uuid node_id;
    std::vector<float> vector;
    std::string model;
    std::uint32_t version = 1;

    // The record every embedding write makes: version 1; nothing is checked.
    static Embedding make(Uuid node_id, std::vector<float> vector, std::string model) {
        return Embedding{node_id, std::move(vector), std::move(model), 1};
    }
    // Bitwise comparison of the vectors (NaN equals NaN in the same place).
    friend bool operator==(const Embedding& a, const Embedding& b);

    // 0x94, node_id, vector (array of float 32), model, version.
    base::Result<msgpack::Buffer, DbError> to_msgpack() const;
    static base::Result<Embedding, DbError> from_msgpack(std::span<const std::uint8_t> bytes);
};

// Same fields and stored bytes as Embedding, keyed by an edge.
struct EdgeEmbedding {
    Uuid edge_id;
    std::vector<float> vector;
    std::string model;
    std::uint32_t version = 1;

    friend bool operator==(const EdgeEmbedding& a, const EdgeEmbedding& b);

    base::Result<msgpack::Buffer, DbError> to_msgpack() const;
    static base::Result<EdgeEmbedding, DbError> from_msgpack(std::span<const std::uint8_t> bytes);
};

struct PathReferenceEmbedding {
    std::string name;
    std::string node_model;
    std::string edge_model;
    std::vector<float> vector;
    std::uint64_t created_at = 0;  // whole seconds since 1970-01-01T00:00:00 UTC

    friend bool operator==(const PathReferenceEmbedding& a, const PathReferenceEmbedding& b);

    // 0x95, name, node_model, edge_model, vector, created_at.
    base::Result<msgpack::Buffer, DbError> to_msgpack() const;
    static base::Result<PathReferenceEmbedding, DbError> from_msgpack(std::span<const std::uint8_t> bytes);
};

}  // namespace vetchdb
