// fst::raw::Builder: writes the FST byte format in one pass from keys given in strictly
// increasing byte order, minimising on the fly.
//
// The nodes of the current key's path are kept "unfinished"; once a new key leaves part of that
// path, that part can no longer change and is compiled bottom-up. Identical compiled nodes are
// found again in a bounded LRU cache (`Registry`: 10,000 buckets of 2 cells) and shared instead
// of being written twice. Memory is bounded by the longest key plus the cache.
//
// Two destinations: a growable byte array (`Builder()`, cannot fail) or a caller's `ByteSink`
// (`Builder::over`; the sink must outlive the builder; a write error ends the build). Single
// owner, not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "base/result.hpp"
#include "wendex/common/byte_sink.hpp"
#include "wendex/common/io_error.hpp"
#include "wendex/fst/error.hpp"

namespace wendex::fst {

namespace raw {

struct BuilderTransition {
    std::uint8_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t target = 0;
    friend bool operator==(const BuilderTransition&, const BuilderTransition&) = default;
};

struct BuilderNode {
    bool is_final = false;
    std::uint64_t final_output = 0;
    // Ascending by input. Most nodes have one or two transitions: held in place, a key's nodes
    // and the registry's copies of them cost no allocation each.
    absl::InlinedVector<BuilderTransition, 2> trans;
    friend bool operator==(const BuilderNode&, const BuilderNode&) = default;
};

struct LastTransition {
    std::uint8_t input = 0;
    std::uint64_t output = 0;
};

struct UnfinishedNode {
    BuilderNode node;
    std::optional<LastTransition> last;
};

class Registry;

class Builder {
public:
    // Builder into an in-memory byte array (header already written).
    Builder();
    // Builder over `sink`; writes the header at once, hence the result.
    static base::Result<Builder, Error> over(ByteSink& sink);

    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder();

    // Adds a key greater than every key added before. DuplicateKey / OutOfOrder leave the
    // builder as it was; an Io error leaves the output unusable.
    base::Result<void, Error> insert(std::span<const std::uint8_t> key, std::uint64_t output);
    base::Result<void, Error> insert(std::string_view key, std::uint64_t output) {
        return insert(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                      output);
    }

    std::uint64_t len() const { return len_; }
    // Bytes written so far (header included).
    std::uint64_t bytes_written() const { return count_; }

    // Compiles the rest and writes the trailer. For the in-memory builder the FST bytes are
    // returned; for a sink builder the vector is empty. Consumes the builder.
    base::Result<std::vector<std::uint8_t>, Error> finish() &&;

private:
    explicit Builder(ByteSink* sink);
    base::Result<void, Error> emit(std::span<const std::uint8_t> bytes);
    base::Result<void, Error> compile_from(std::size_t depth);
    base::Result<std::uint64_t, Error> compile(const BuilderNode& node);
    void write_node(const BuilderNode& node, std::uint64_t start);
    std::pair<std::size_t, std::uint64_t> find_common_prefix_and_set_output(
        std::span<const std::uint8_t> key, std::uint64_t output);
    void add_suffix(std::span<const std::uint8_t> bytes, std::uint64_t output);

    ByteSink* sink_ = nullptr;
    std::vector<std::uint8_t> out_;      // the in-memory destination
    std::vector<std::uint8_t> scratch_;  // bytes of the node being written
    std::uint64_t count_ = 0;
    std::vector<UnfinishedNode> stack_;
    std::unique_ptr<Registry> registry_;
    std::vector<std::uint8_t> last_key_;
    bool has_last_key_ = false;
    std::uint64_t last_addr_;
    std::uint64_t len_ = 0;
};

}  // namespace raw
}  // namespace wendex::fst
