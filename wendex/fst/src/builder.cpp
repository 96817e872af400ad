// fst::raw::Builder: insertion, minimisation through the registry, and node writing.
#include "wendex/fst/raw/builder.hpp"

#include <algorithm>
#include <cassert>
#include <memory>
#include <variant>

#include "wendex/fst/raw/format.hpp"

namespace wendex::fst::raw {

// Bounded cache of compiled nodes: kBuckets buckets of kCells cells, the cells of a bucket
// adjacent and ordered from most to least recently used. A cell is empty while its address is
// kNoneAddress.
//
// Only the buckets a node has hashed into exist, found through a small open-addressing table
// of bucket numbers: nodes hash to buckets at random, so the few hundred nodes of a
// one-document segment's automaton touched as many scattered chunks of a full table (each
// allocated, zeroed and freed with the builder), which cost more than the rest of writing the
// segment. The buckets and their order of use are those of the full table, so the registry
// finds exactly what it would.
class Registry {
public:
    static constexpr std::size_t kBuckets = 10'000;
    static constexpr std::size_t kCells = 2;

    struct Cell {
        BuilderNode node;
        std::uint64_t addr = kNoneAddress;
    };

    // Room for the buckets of a small dictionary (a one-document segment's touches a few
    // hundred), so that they are not moved again and again while the first ones come.
    Registry() : slots_(kInitialSlots, 0) { buckets_.reserve(kInitialSlots * 4); }

    // Address of an equal node, or the cell reserved (at the front of its bucket, holding a
    // copy of `node`) for the address about to be written. The cell stays valid until the
    // next call.
    std::variant<std::uint64_t, Cell*> find(const BuilderNode& node) {
        Cell* cells = bucket_cells(static_cast<std::uint32_t>(hash(node) % kBuckets));
        for (std::size_t i = 0; i < kCells; ++i) {
            if (cells[i].addr != kNoneAddress && cells[i].node == node) {
                const std::uint64_t addr = cells[i].addr;
                promote(cells, i);
                return addr;
            }
        }
        Cell& lru = cells[kCells - 1];
        lru.node.is_final = node.is_final;
        lru.node.final_output = node.final_output;
        lru.node.trans.assign(node.trans.begin(), node.trans.end());
        lru.addr = kNoneAddress;
        promote(cells, kCells - 1);
        return &cells[0];
    }

private:
    struct Bucket {
        std::uint32_t number = 0;
        Cell cells[kCells];
    };
    static constexpr std::size_t kInitialSlots = 64;  // a power of two

    static std::uint64_t hash(const BuilderNode& node) {
        constexpr std::uint64_t kPrime = 1099511628211ull;
        std::uint64_t h = 14695981039346656037ull;
        const auto mix = [&](std::uint64_t v) { h = (h ^ v) * kPrime; };
        mix(node.is_final ? 1 : 0);
        mix(node.final_output);
        for (const auto& t : node.trans) {
            mix(t.input);
            mix(t.output);
            mix(t.target);
        }
        return h;
    }

    static void promote(Cell* cells, std::size_t i) {
        for (; i > 0; --i) std::swap(cells[i], cells[i - 1]);
    }

    static std::size_t slot_of(std::uint32_t number, std::size_t mask) {
        return (static_cast<std::uint64_t>(number) * 0x9E3779B97F4A7C15ull >> 32) & mask;
    }

    // The cells of bucket `number`, made empty on its first use.
    Cell* bucket_cells(std::uint32_t number) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = slot_of(number, mask);; slot = (slot + 1) & mask) {
            const std::uint32_t held = slots_[slot];
            if (held == 0) break;
            if (buckets_[held - 1].number == number) return buckets_[held - 1].cells;
        }
        buckets_.push_back(Bucket{number, {}});
        if (buckets_.size() * 2 > slots_.size()) {
            std::fill(slots_.begin(), slots_.end(), 0);
            slots_.resize(slots_.size() * 2, 0);
            for (std::size_t i = 0; i < buckets_.size(); ++i) place(i);
        } else {
            place(buckets_.size() - 1);
        }
        return buckets_.back().cells;
    }

    void place(std::size_t index) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = slot_of(buckets_[index].number, mask);
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(index + 1);
    }

    std::vector<Bucket> buckets_;       // in order of first use
    std::vector<std::uint32_t> slots_;  // index + 1 into buckets_, 0 when free
};

namespace {

void put_packed(std::vector<std::uint8_t>& out, std::uint64_t v, std::uint8_t size) {
    for (std::uint8_t k = 0; k < size; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { put_packed(out, v, 8); }

}  // namespace

Builder::Builder(ByteSink* sink)
    : sink_(sink), registry_(std::make_unique<Registry>()), last_addr_(kNoneAddress) {
    stack_.reserve(64);
    stack_.push_back(UnfinishedNode{});
}

Builder::Builder() : Builder(nullptr) {
    std::vector<std::uint8_t> header;
    put_u64(header, kVersion);
    put_u64(header, 0);
    (void)emit(header);  // cannot fail in memory
}

base::Result<Builder, Error> Builder::over(ByteSink& sink) {
    Builder builder(&sink);
    std::vector<std::uint8_t> header;
    put_u64(header, kVersion);
    put_u64(header, 0);
    TRY(builder.emit(header));
    return builder;
}

Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

base::Result<void, Error> Builder::emit(std::span<const std::uint8_t> bytes) {
    if (sink_ != nullptr) {
        auto written = sink_->write_all(bytes);
        if (!written) return base::fail(Error(std::move(written).error()));
    } else {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    count_ += bytes.size();
    return {};
}

base::Result<void, Error> Builder::insert(std::span<const std::uint8_t> key,
                                          std::uint64_t output) {
    if (has_last_key_) {
        const auto cmp = std::lexicographical_compare_three_way(
            key.begin(), key.end(), last_key_.begin(), last_key_.end());
        if (cmp == 0) return base::fail(Error(FstError::duplicate_key(key)));
        if (cmp < 0) return base::fail(Error(FstError::out_of_order(last_key_, key)));
    }
    last_key_.assign(key.begin(), key.end());
    has_last_key_ = true;
    if (key.empty()) {
        len_ = 1;
        stack_[0].node.is_final = true;
        stack_[0].node.final_output = output;
        return {};
    }
    const auto [prefix_len, rest] = find_common_prefix_and_set_output(key, output);
    if (prefix_len == key.size()) return {};  // unreachable: duplicates are refused above
    ++len_;
    TRY(compile_from(prefix_len));
    add_suffix(key.subspan(prefix_len), rest);
    return {};
}

std::pair<std::size_t, std::uint64_t> Builder::find_common_prefix_and_set_output(
    std::span<const std::uint8_t> key, std::uint64_t output) {
    std::size_t i = 0;
    std::uint64_t out = output;
    while (i < key.size()) {
        auto& last = stack_[i].last;
        if (!last || last->input != key[i]) break;
        const std::uint64_t common = std::min(last->output, out);
        const std::uint64_t surplus = last->output - common;
        out -= common;
        last->output = common;
        ++i;
        if (surplus != 0) {
            UnfinishedNode& below = stack_[i];
            if (below.node.is_final) below.node.final_output += surplus;
            for (auto& t : below.node.trans) t.output += surplus;
            if (below.last) below.last->output += surplus;
        }
    }
    return {i, out};
}

void Builder::add_suffix(std::span<const std::uint8_t> bytes, std::uint64_t output) {
    if (bytes.empty()) return;
    assert(!stack_.back().last);
    stack_.back().last = LastTransition{bytes[0], output};
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        stack_.push_back(UnfinishedNode{BuilderNode{}, LastTransition{bytes[i], 0}});
    }
    UnfinishedNode final_node;
    final_node.node.is_final = true;
    stack_.push_back(std::move(final_node));
}

base::Result<void, Error> Builder::compile_from(std::size_t depth) {
    std::uint64_t addr = kNoneAddress;
    while (stack_.size() > depth + 1) {
        UnfinishedNode node = std::move(stack_.back());
        stack_.pop_back();
        if (addr != kNoneAddress) {
            node.node.trans.push_back({node.last->input, node.last->output, addr});
        }
        addr = TRY(compile(node.node));
    }
    auto& top = stack_.back();
    if (top.last) {
        top.node.trans.push_back({top.last->input, top.last->output, addr});
        top.last.reset();
    }
    return {};
}

base::Result<std::uint64_t, Error> Builder::compile(const BuilderNode& node) {
    if (node.is_final && node.trans.empty() && node.final_output == 0) return kEmptyAddress;
    auto found = registry_->find(node);
    if (const auto* addr = std::get_if<std::uint64_t>(&found)) return *addr;
    Registry::Cell* cell = std::get<Registry::Cell*>(found);
    const std::uint64_t start = count_;
    write_node(node, start);
    TRY(emit(scratch_));
    last_addr_ = count_ - 1;
    cell->addr = last_addr_;
    return last_addr_;
}

void Builder::write_node(const BuilderNode& node, std::uint64_t start) {
    auto& out = scratch_;
    out.clear();
    const auto delta_of = [start](std::uint64_t target) {
        return target == kEmptyAddress ? 0 : start - target;
    };
    if (node.trans.size() == 1 && !node.is_final) {
        const BuilderTransition& t = node.trans[0];
        const std::uint8_t code = kInputCode[t.input];
        if (t.target == last_addr_ && t.output == 0) {
            if (code == 0) out.push_back(t.input);
            out.push_back(static_cast<std::uint8_t>(kStateOneTransNext | code));
            return;
        }
        const std::uint8_t osize = t.output != 0 ? pack_size(t.output) : 0;
        const std::uint64_t delta = delta_of(t.target);
        const std::uint8_t tsize = pack_size(delta);
        if (osize > 0) put_packed(out, t.output, osize);
        put_packed(out, delta, tsize);
        out.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
        if (code == 0) out.push_back(t.input);
        out.push_back(static_cast<std::uint8_t>(kStateOneTrans | code));
        return;
    }
    const std::size_t n = node.trans.size();
    bool any_outputs = node.final_output != 0;
    std::uint8_t osize = pack_size(node.final_output);
    std::uint8_t tsize = 0;
    for (const auto& t : node.trans) {
        any_outputs = any_outputs || t.output != 0;
        osize = std::max(osize, pack_size(t.output));
        tsize = std::max(tsize, pack_size(delta_of(t.target)));
    }
    if (!any_outputs) osize = 0;
    if (node.is_final && any_outputs) put_packed(out, node.final_output, osize);
    if (any_outputs) {
        for (std::size_t i = n; i-- > 0;) put_packed(out, node.trans[i].output, osize);
    }
    for (std::size_t i = n; i-- > 0;) put_packed(out, delta_of(node.trans[i].target), tsize);
    for (std::size_t i = n; i-- > 0;) out.push_back(node.trans[i].input);
    if (n > kIndexThreshold) {
        const std::size_t at = out.size();
        out.resize(at + 256, 255);
        for (std::size_t i = 0; i < n; ++i) out[at + node.trans[i].input] = static_cast<std::uint8_t>(i);
    }
    out.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
    if (n == 0 || n > 63) out.push_back(static_cast<std::uint8_t>(n == 256 ? 1 : n));
    std::uint8_t state = node.is_final ? kStateFinal : 0;
    if (n >= 1 && n <= 63) state = static_cast<std::uint8_t>(state | n);
    out.push_back(state);
}

base::Result<std::vector<std::uint8_t>, Error> Builder::finish() && {
    TRY(compile_from(0));
    assert(stack_.size() == 1 && !stack_[0].last);
    UnfinishedNode root = std::move(stack_.back());
    stack_.pop_back();
    const std::uint64_t root_addr = TRY(compile(root.node));
    std::vector<std::uint8_t> trailer;
    put_u64(trailer, len_);
    put_u64(trailer, root_addr);
    TRY(emit(trailer));
    return std::move(out_);
}

}  // namespace wendex::fst::raw
