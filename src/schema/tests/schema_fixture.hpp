// The fixture of the schema tests: an in-memory store and helpers that store records directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "schema/schema.hpp"
#include "storage/kv/memory_engine.hpp"

namespace vetchdb {

using storage::Storage;

class Schema : public ::testing::Test {
protected:
    // Running it again inside a test swaps in a fresh, empty store, but leaves schema_ and the
    // summary it holds as they were.
    void SetUp() override {
        storage_ = Storage::open(storage::KvEngineHandle(storage::MemoryEngine::create()),
                                 storage::StorageProfile::Default)
                       .value();
    }
    // Writes straight into the entity tree without telling schema_, so a summary already built
    // does not show the new node until a rebuild.
    Uuid node(std::string label, PropertyMap props = {}) {
        Node n{Uuid::new_v4(), std::move(label), std::move(props), NodeKind::Individual};
        EXPECT_TRUE(storage_->entities().insert(storage::node_key(n.id), n.to_msgpack().value()).has_value());
        return n.id;
    }
    // The endpoints are not looked up, so an edge may name ids under which no node was ever
    // stored.
    void edge(const Uuid& a, const Uuid& b, std::string type, PropertyMap props = {}) {
        Edge e{Uuid::new_v4(), a, b, std::move(type), std::move(props)};
        EXPECT_TRUE(storage_->edges().insert(storage::edge_key(e.id), e.to_msgpack().value()).has_value());
    }
    std::shared_ptr<Storage> storage_;
    GraphSchema schema_;
};

}  // namespace vetchdb
