// Upsert by business key: Graph::upsert writes the desired state of the node identified by
// (label, key property, value) in one transaction, and commits nothing when that state is
// already stored. Outgoing links to nodes identified by their own business keys are added when
// missing, target stubs created on request; an embedding of one model is stored after the
// commit when it differs.
//
// Upserts of one business key run one at a time in the process: each holds the key's lock (and
// the locks of the link targets it may create, so two upserts cannot both create one stub) for
// its whole run. The locks do not cover other writers (query-language writes, the bulk loader,
// another process).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.hpp"

namespace vetchdb {

// One outgoing edge the node must have, to the node (target_label, target_key =
// target_key_value).
struct UpsertLink {
    std::string type;
    std::string target_label;
    std::string target_key;
    PropertyValue target_key_value;
    PropertyMap props;  // properties of a newly created edge
    bool create_target_stub = false;
};

enum class UpsertOutcome : std::uint8_t { Created, Updated, Unchanged };
// "created", "updated", "unchanged".
std::string_view upsert_outcome_name(UpsertOutcome outcome);

namespace upsert {

// The process-wide lock of business keys. A key is the 64-bit hash of the label, the key name
// and the value's diagnostic text; two keys whose hashes collide share one lock. An entry
// exists while some caller holds or waits for its lock and is dropped by the last one.
class KeyLock {
public:
    KeyLock() = default;
    ~KeyLock();
    KeyLock(KeyLock&& other) noexcept;
    KeyLock& operator=(KeyLock&& other) noexcept;
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

    struct Entry;

private:
    friend KeyLock lock_keys(std::vector<std::uint64_t> hashes);
    void release();
    std::vector<std::shared_ptr<Entry>> held_;  // locked, in ascending hash order
};

std::uint64_t key_hash(std::string_view label, std::string_view key, const PropertyValue& value);
// Waits for and takes the locks of all `hashes` (duplicates merged), in ascending hash order so
// that two callers never wait for each other in a cycle. Released when the result is dropped.
KeyLock lock_keys(std::vector<std::uint64_t> hashes);
// The lock of one business key (the Python delete-by-key method holds it while it deletes).
KeyLock key_lock(std::string_view label, std::string_view key, const PropertyValue& value);
// Entries in the table (tests: the table does not keep keys nobody holds).
std::size_t key_lock_table_size();

}  // namespace upsert
}  // namespace vetchdb
