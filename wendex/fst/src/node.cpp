// Decoding of FST nodes with bounds checks (layout in raw/format.hpp).
#include "wendex/fst/raw/node.hpp"

#include "wendex/fst/raw/format.hpp"

namespace wendex::fst::raw {

// Reads nodes in place from the serialized bytes. A node's address is that of its last byte, the
// state byte, and decode works downwards from there to find the sizes and the node's first byte,
// rejecting layouts that would begin before the data. The other methods rely on those checked
// positions and read without bounds checks of their own. Targets are stored as distances back from
// the node's start, so following a transition means passing its target to decode again.
std::uint64_t Node::read_packed(std::uint64_t pos, std::uint8_t size) const {
    std::uint64_t v = 0;
    for (std::uint8_t k = 0; k < size; ++k) v |= std::uint64_t{data_[pos + k]} << (8 * k);
    return v;
}

std::optional<Node> Node::decode(std::span<const std::uint8_t> fst, std::uint64_t version,
                                 std::uint64_t addr) {
    Node node;
    node.data_ = fst.data();
    node.addr_ = addr;
    // No bytes exist for this node, so the field defaults describe it: final, without transitions
    // and with output 0, the case for which the builder writes nothing.
    if (addr == kEmptyAddress) return node;  // EmptyFinal
    if (addr >= fst.size()) return std::nullopt;
    const std::uint8_t state = fst[addr];
    // Signed arithmetic below: positions are checked to be >= 0 before any read.
    const auto s = static_cast<std::int64_t>(addr);
    // Clears the default; of the stored kinds, only ManyTransitions can be final.
    node.final_ = false;
    switch (state >> 6) {
        case 3: {  // OneTransitionToNext
            node.kind_ = NodeKind::OneTransitionToNext;
            const std::uint8_t code = state & 0x3F;
            // Code 0 means the input has no short code and takes a byte of its own just below the
            // state byte.
            const std::int64_t k = code == 0 ? 1 : 0;
            const std::int64_t start = s - k;
            if (start < 1) return std::nullopt;  // the target, start - 1, must exist
            node.single_input_ = code == 0 ? fst[addr - 1] : common_input(code);
            node.start_ = static_cast<std::uint64_t>(start);
            node.ntrans_ = 1;
            node.tsize_ = 0;
            return node;
        }
        case 2: {  // OneTransition
            node.kind_ = NodeKind::OneTransition;
            const std::uint8_t code = state & 0x3F;
            const std::int64_t k = code == 0 ? 1 : 0;
            // For address 40, code 0 and a size byte of 0x12, the size byte is at 38 and start is
            // 38 - 1 - 2 = 35: output at 35 and 36, target delta at 37.
            const std::int64_t ps_pos = s - k - 1;
            if (ps_pos < 0) return std::nullopt;
            const std::uint8_t ps = fst[static_cast<std::size_t>(ps_pos)];
            node.tsize_ = ps >> 4;
            node.osize_ = ps & 0x0F;
            // read_packed builds a 64-bit value, so more than 8 bytes cannot fit; a target needs
            // at least one byte even when its delta is 0.
            if (node.tsize_ == 0 || node.tsize_ > 8 || node.osize_ > 8) return std::nullopt;
            const std::int64_t start = ps_pos - node.tsize_ - node.osize_;
            if (start < 0) return std::nullopt;
            node.single_input_ = code == 0 ? fst[addr - 1] : common_input(code);
            node.start_ = static_cast<std::uint64_t>(start);
            node.ntrans_ = 1;
            return node;
        }
        default: {  // ManyTransitions
            node.kind_ = NodeKind::ManyTransitions;
            node.final_ = (state & kStateFinal) != 0;
            std::int64_t n = state & 0x3F;
            std::int64_t c = 0;
            if (n == 0) {
                if (s < 1) return std::nullopt;
                const std::uint8_t count = fst[addr - 1];
                // 256 does not fit in the count byte, so it is stored as 1. That value is free
                // because a count of 1 fits in the state byte.
                n = count == 1 ? 256 : count;
                c = 1;
            }
            const std::int64_t ps_pos = s - c - 1;
            if (ps_pos < 0) return std::nullopt;
            const std::uint8_t ps = fst[static_cast<std::size_t>(ps_pos)];
            node.tsize_ = ps >> 4;
            node.osize_ = ps & 0x0F;
            if (node.tsize_ > 8 || node.osize_ > 8) return std::nullopt;
            if (n > 0 && node.tsize_ == 0) return std::nullopt;
            node.has_index_ = version >= 2 && n > static_cast<std::int64_t>(kIndexThreshold);
            const std::int64_t t = ps_pos - (node.has_index_ ? 256 : 0);
            // At most 256 * 17 = 4352 bytes, so the signed subtraction below cannot overflow.
            const std::int64_t body = n * (1 + node.tsize_ + node.osize_);
            const std::int64_t final_len = node.final_ ? node.osize_ : 0;
            // For a final node at 50 with n = 2, one-byte sizes and no index, t is 49 and start is
            // 49 - 6 - 1 = 42: final output at 42, outputs from 43, deltas from 45, inputs from
            // 47.
            const std::int64_t start = t - body - final_len;
            if (start < 0) return std::nullopt;
            node.t_ = static_cast<std::uint64_t>(t);
            node.start_ = static_cast<std::uint64_t>(start);
            node.ntrans_ = static_cast<std::uint32_t>(n);
            if (node.final_ && node.osize_ > 0) {
                node.final_output_ = node.read_packed(static_cast<std::uint64_t>(start),
                                                      node.osize_);
            }
            return node;
        }
    }
}

std::uint8_t Node::input(std::uint32_t i) const {
    if (kind_ != NodeKind::ManyTransitions) return single_input_;
    // Inputs are stored in reverse, the first one just below t_. i is not checked, so the caller
    // must keep it below ntrans_.
    return data_[t_ - 1 - i];
}

std::optional<std::uint32_t> Node::find_input(std::uint8_t b) const {
    switch (kind_) {
        case NodeKind::EmptyFinal:
            return std::nullopt;
        case NodeKind::OneTransitionToNext:
        case NodeKind::OneTransition:
            if (single_input_ == b) return 0u;
            return std::nullopt;
        case NodeKind::ManyTransitions:
            break;
    }
    if (has_index_) {
        const std::uint32_t i = data_[t_ + b];  // index entry b lies at t + b
        // Absent bytes hold 255, which this rejects. With 256 transitions 255 is a real index, but
        // then no byte is absent.
        if (i >= ntrans_) return std::nullopt;
        return i;
    }
    for (std::uint32_t i = 0; i < ntrans_; ++i) {
        if (data_[t_ - 1 - i] == b) return i;
    }
    return std::nullopt;
}

std::uint32_t Node::first_input_above(std::uint8_t b) const {
    // Relies on ascending inputs, which sorted insertion gives. For inputs a, c, e, asking above c
    // gives 2 and above e gives 3, the count.
    for (std::uint32_t i = 0; i < ntrans_; ++i) {
        if (input(i) > b) return i;
    }
    return ntrans_;
}

std::optional<Transition> Node::transition(std::uint32_t i) const {
    Transition tr;
    switch (kind_) {
        case NodeKind::EmptyFinal:
            return std::nullopt;
        case NodeKind::OneTransitionToNext:
            tr.input = single_input_;
            // The target is the node written directly before this one, whose state byte is the
            // byte below start_.
            tr.target = start_ - 1;
            return tr;
        case NodeKind::OneTransition: {
            tr.input = single_input_;
            tr.output = osize_ > 0 ? read_packed(start_, osize_) : 0;
            const std::uint64_t delta = read_packed(start_ + osize_, tsize_);
            // A larger delta would wrap around below zero.
            if (delta > start_) return std::nullopt;
            // Delta 0 is reserved for the empty address, since a real target lies before start_;
            // start 35 with delta 4 gives 31.
            tr.target = delta == 0 ? kEmptyAddress : start_ - delta;
            return tr;
        }
        case NodeKind::ManyTransitions: {
            const std::uint64_t n = ntrans_;
            tr.input = data_[t_ - 1 - i];
            // Deltas are reversed like the inputs. In the node with t = 49 and n = 2, the delta
            // for i = 1 is at 49 - 2 - 2 = 45 and its output at 49 - 4 - 2 = 43.
            const std::uint64_t delta = read_packed(t_ - n - std::uint64_t{tsize_} * (i + 1),
                                                    tsize_);
            if (delta > start_) return std::nullopt;
            tr.target = delta == 0 ? kEmptyAddress : start_ - delta;
            tr.output = osize_ > 0
                            ? read_packed(t_ - n * (1 + tsize_) - std::uint64_t{osize_} * (i + 1),
                                          osize_)
                            : 0;
            return tr;
        }
    }
    return std::nullopt;
}

std::optional<std::pair<bool, std::uint64_t>> final_output(std::uint64_t version,
                                                           std::uint64_t addr,
                                                           std::span<const std::uint8_t> fst) {
    auto node = Node::decode(fst, version, addr);
    // Empty only for an undecodable node; one that is merely not final yields a pair holding
    // false.
    if (!node) return std::nullopt;
    return std::pair{node->is_final(), node->final_output()};
}

}  // namespace wendex::fst::raw
