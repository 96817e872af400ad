// One decoded FST node, read in place from the FST bytes.
//
// Decoding checks every position the node uses against the byte string, so a node decoded from
// damaged bytes either fails to decode (nothing) or reads only inside the bytes; transitions
// whose target does not lie below the node are reported as nothing too. Since every valid target
// lies strictly below the node holding it, walks from the root always terminate.
//
// A Node does not own the bytes: it is valid while the FstMap (or the byte view) it was decoded
// from lives. Plain value; thread-safe to read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace wendex::fst::raw {

struct Transition {
    std::uint8_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t target = 0;  // address of the target node (0: the empty final node)
};

enum class NodeKind : std::uint8_t { EmptyFinal, OneTransitionToNext, OneTransition,
                                     ManyTransitions };

class Node {
public:
    // Decodes the node at `addr`; nothing when the bytes there are not a well-formed node.
    static std::optional<Node> decode(std::span<const std::uint8_t> fst, std::uint64_t version,
                                      std::uint64_t addr);

    NodeKind kind() const { return kind_; }
    std::uint64_t addr() const { return addr_; }
    std::uint64_t start() const { return start_; }
    bool is_final() const { return final_; }
    std::uint64_t final_output() const { return final_output_; }
    std::uint32_t len() const { return ntrans_; }
    bool is_empty() const { return ntrans_ == 0; }

    // Input byte of transition i (i < len()).
    std::uint8_t input(std::uint32_t i) const;
    // Number of the transition on byte `b`, or nothing.
    std::optional<std::uint32_t> find_input(std::uint8_t b) const;
    // Number of the first transition whose input is greater than `b` (len() when none).
    std::uint32_t first_input_above(std::uint8_t b) const;
    // Transition i (i < len()), or nothing when its stored target is impossible (damaged data).
    std::optional<Transition> transition(std::uint32_t i) const;

private:
    Node() = default;
    std::uint64_t read_packed(std::uint64_t pos, std::uint8_t size) const;

    const std::uint8_t* data_ = nullptr;
    std::uint64_t addr_ = 0;
    std::uint64_t start_ = 0;
    std::uint64_t final_output_ = 0;
    std::uint64_t t_ = 0;  // ManyTransitions: position just above the input bytes
    std::uint32_t ntrans_ = 0;
    NodeKind kind_ = NodeKind::EmptyFinal;
    bool final_ = true;
    bool has_index_ = false;
    std::uint8_t single_input_ = 0;
    std::uint8_t tsize_ = 0;
    std::uint8_t osize_ = 0;
};

// (is final, final output) of the node at `addr` without decoding its transitions; nothing for
// damaged bytes.
std::optional<std::pair<bool, std::uint64_t>> final_output(std::uint64_t version,
                                                           std::uint64_t addr,
                                                           std::span<const std::uint8_t> fst);

}  // namespace wendex::fst::raw
