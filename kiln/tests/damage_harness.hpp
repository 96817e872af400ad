// The damage corpus: copies of a real database, each damaged once the way a disk or a careless
// user can (truncation, a flipped byte in the log or the snapshot, a zeroed range, a deleted
// or flipped blob, `conf` removed or emptied and the copy opened with another segment size, a
// checksum-valid node that breaks a node invariant), then opened and read back whole.
//
// Every copy must either fail with an error (at open or at a read) and leave the data file as
// it was, or read back a state a model confirms: the state after every operation, or, where
// no durable mark of the log covers the damage (a truncation, or damage above the highest
// stable lsn the log recorded), the state after some prefix of the operations. A signal, a
// hang, a lost acknowledged write below a durable mark or a wrong value fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiln/db.hpp"
#include "serialization.hpp"
#include "test_util.hpp"

namespace kiln::testing::damage {

using State = std::map<std::pair<int, std::string>, std::string>;

struct Write {
    int tree;  // 0: "a", 1: "b"
    std::string key;
    std::optional<std::string> value;
};

// One acknowledged operation: a put or remove, or a batch of writes to tree "a".
struct Op {
    bool batch = false;
    std::vector<Write> writes;
};

inline void apply(State& s, const Op& op) {
    for (const auto& w : op.writes) {
        if (w.value) s[{w.tree, w.key}] = *w.value;
        else s.erase({w.tree, w.key});
    }
}

inline Config config_for(const std::filesystem::path& dir, std::uint64_t segment_size) {
    Config c;
    c.path(dir).segment_size(segment_size).flush_every_ms(std::nullopt).cache_capacity(32 << 20);
    return c;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The undamaged database every copy starts from, with the operations that built it.
class Base {
public:
    static constexpr std::uint64_t S = 4096;

    Base() {
        dir_ = scratch_.path() / "db";
        std::mt19937_64 rng(20261213);
        // Two sessions: the second starts with a recovery that writes a snapshot, so the log
        // holds messages both below and after the newest snapshot.
        for (int session = 0; session < 2; ++session) {
            auto db = Db::open(config_for(dir_, S));
            if (!db) ADD_FAILURE() << db.error().to_string();
            Tree trees[2] = {*db->open_tree("a"), *db->open_tree("b")};
            for (int i = 0; i < 700; ++i) {
                Op op = next_op(rng, ops_.size());
                if (op.batch) {
                    Batch b;
                    for (const auto& w : op.writes) w.value ? b.insert(w.key, *w.value) : b.remove(w.key);
                    EXPECT_TRUE(trees[0].apply_batch(b).has_value());
                } else {
                    const Write& w = op.writes.front();
                    auto r = w.value ? trees[w.tree].insert(w.key, *w.value) : trees[w.tree].remove(w.key);
                    EXPECT_TRUE(r.has_value());
                }
                ops_.push_back(std::move(op));
                if (i % 50 == 49) {
                    EXPECT_TRUE(db->flush().has_value());
                }
            }
            EXPECT_TRUE(db->flush().has_value());
        }
        for (const auto& op : ops_) apply(final_, op);
        // The durable mark: the highest max_stable_lsn of the segment headers.
        auto bytes = read_file(dir_ / "db");
        for (std::uint64_t off = 0; off + SEG_HEADER_LEN <= bytes.size(); off += S) {
            auto h = decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN>(bytes.data() + off, 20));
            if (h.ok) recorded_stable_ = std::max(recorded_stable_, h.max_stable_lsn);
        }
    }

    const std::filesystem::path& dir() const { return dir_; }
    const std::vector<Op>& ops() const { return ops_; }
    const State& final_state() const { return final_; }

    // The lsn of a byte of the data file, from its segment's header; nullopt in a segment
    // without a valid header (free space).
    std::optional<Lsn> lsn_of(std::uint64_t offset) const {
        auto bytes = read_file(dir_ / "db");
        const std::uint64_t seg = offset - offset % S;
        if (seg + SEG_HEADER_LEN > bytes.size()) return std::nullopt;
        auto h = decode_segment_header(std::span<const std::uint8_t, SEG_HEADER_LEN>(bytes.data() + seg, 20));
        if (!h.ok) return std::nullopt;
        return h.lsn + static_cast<Lsn>(offset % S);
    }
    bool below_durable_mark(std::optional<Lsn> lsn) const { return lsn && *lsn <= recorded_stable_; }

private:
    static Op next_op(std::mt19937_64& rng, std::size_t index) {
        auto key = [&] { return fmt::format("key{:013}", rng() % 400); };
        auto value = [&] {
            const std::size_t pad[] = {0, 10, 40, 600};
            return fmt::format("op{}:{}", index, std::string(pad[rng() % 4], 'v'));
        };
        Op op;
        const auto dice = rng() % 100;
        if (dice < 60) {
            op.writes.push_back({static_cast<int>(rng() % 2), key(), value()});
        } else if (dice < 80) {
            op.writes.push_back({static_cast<int>(rng() % 2), key(), std::nullopt});
        } else {
            op.batch = true;
            // A batch keeps the last write of each key; so does the model, key by key.
            std::map<std::string, std::optional<std::string>> writes;
            const int n = 2 + static_cast<int>(rng() % 6);
            for (int k = 0; k < n; ++k) writes[key()] = rng() % 4 == 0 ? std::nullopt : std::optional(value());
            for (auto& [k, v] : writes) op.writes.push_back({0, k, v});
        }
        return op;
    }

    ScratchDir scratch_;
    std::filesystem::path dir_;
    std::vector<Op> ops_;
    State final_;
    Lsn recorded_stable_ = -1;
};

enum class Kind {
    Truncate,
    FlipLog,
    ZeroRange,
    FlipSnapshot,
    DeleteBlob,
    FlipBlob,
    ConfRemoved,
    ConfEmptied,
    MalformedNode,
};
inline constexpr int KIND_COUNT = 9;

inline const char* kind_name(Kind k) {
    constexpr const char* names[] = {"truncate",      "flip-log",      "zero-range",   "flip-snapshot", "delete-blob",
                                     "flip-blob",     "conf-removed",  "conf-emptied", "malformed-node"};
    return names[static_cast<int>(k)];
}

// What one damage did, for the verdict.
struct Damage {
    std::string what;
    std::uint64_t open_segment_size = Base::S;
    bool prefix_allowed = false;  // no durable mark covers the damage
};

// Breaks one invariant of `node` in place without changing its encoded size (so it can be
// written over the original message); false when none of the tried changes fits.
inline bool break_node(TreeNode& node, std::mt19937_64& rng) {
    const std::size_t before = encoded_size(node);
    for (int attempt = 0; attempt < 40; ++attempt) {
        TreeNode t = node;
        auto& keys = t.is_leaf() ? std::get<Leaf>(t.data).keys : std::get<Index>(t.data).keys;
        switch (rng() % 9) {
            case 0:  // keys out of order
                if (keys.size() < 2) continue;
                std::swap(keys.front(), keys.back());
                break;
            case 1:  // a duplicated key
                if (keys.size() < 2 || keys[0].size() != keys[1].size()) continue;
                keys[1] = keys[0];
                break;
            case 2:  // a prefix longer than the bounds
                t.prefix_len = 255;
                break;
            case 3:  // bounds swapped
                if (t.hi.empty()) continue;
                std::swap(t.lo, t.hi);
                break;
            case 4:  // a merging child on a leaf, or one that is not a child
                t.merging_child = t.is_leaf() ? PageId{7} : PageId{3};
                break;
            case 5:  // a child naming the META or counter page
                if (!t.is_index()) continue;
                std::get<Index>(t.data).pointers.back() = rng() % 2;
                break;
            case 6:  // a key at or above hi
                if (keys.empty() || t.hi.empty()) continue;
                keys.back() = IVec(std::string(keys.back().size(), '\xff'));
                break;
            case 7:  // a hi bound without a right sibling
                if (t.hi.empty() || !t.next) continue;
                t.next.reset();
                break;
            case 8:  // frozen for a merge nobody can complete (a leaf) or merging without a parent
                t.merging = true;
                t.merging_child = PageId{2};
                break;
        }
        if (encoded_size(t) != before || !t.invariant_violation()) continue;
        node = std::move(t);
        return true;
    }
    return false;
}

// An intact message of the data file: offset, header length and payload length.
struct Found {
    std::uint64_t offset;
    std::size_t header_len;
    std::size_t len;
    MessageKind kind;
};

inline std::vector<Found> intact_messages(const std::vector<std::uint8_t>& bytes, std::uint64_t S) {
    std::vector<Found> out;
    for (std::uint64_t seg = 0; seg + S <= bytes.size() + S && seg < bytes.size(); seg += S) {
        std::uint64_t at = seg + SEG_HEADER_LEN;
        while (at + MAX_MSG_HEADER_LEN <= std::min<std::uint64_t>(seg + S, bytes.size())) {
            auto h = decode_message_header(std::span<const std::uint8_t>(bytes).subspan(at));
            if (!h || h->kind == MessageKind::Corrupted) break;
            const std::size_t hl = message_header_len(*h);
            if (at + hl + h->len > std::min<std::uint64_t>(seg + S, bytes.size())) break;
            if (!verify_message_checksum(bytes.data() + at, hl, static_cast<std::size_t>(h->len))) break;
            out.push_back({at, hl, static_cast<std::size_t>(h->len), h->kind});
            if (h->kind == MessageKind::Cap) break;
            at += hl + h->len;
        }
    }
    return out;
}

// Damages the copy in `dir` with `kind`; returns what was done.
inline Damage inflict(const Base& base, const std::filesystem::path& dir, Kind kind, std::mt19937_64& rng) {
    const auto db = dir / "db";
    auto bytes = read_file(db);
    Damage d;
    auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
    std::vector<std::filesystem::path> blobs, snaps;
    for (const auto& e : std::filesystem::directory_iterator(dir / "blobs")) blobs.push_back(e.path());
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("snap.", 0) == 0) snaps.push_back(e.path());
    std::sort(blobs.begin(), blobs.end());
    auto blob_lsn = [](const std::filesystem::path& p) { return static_cast<Lsn>(std::stoll(p.filename().string())); };
    switch (kind) {
        case Kind::Truncate: {
            const std::uint64_t at = pick(bytes.size());
            std::filesystem::resize_file(db, at);
            d.what = fmt::format("db truncated to {} bytes", at);
            d.prefix_allowed = true;
            break;
        }
        case Kind::FlipLog: {
            const std::uint64_t at = pick(bytes.size());
            bytes[at] ^= static_cast<std::uint8_t>(1 + pick(255));
            write_file(db, bytes);
            d.what = fmt::format("db byte {} flipped", at);
            d.prefix_allowed = !base.below_durable_mark(base.lsn_of(at));
            break;
        }
        case Kind::ZeroRange: {
            const std::uint64_t at = pick(bytes.size());
            const std::uint64_t n = std::min<std::uint64_t>(1 + pick(300), bytes.size() - at);
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n), 0);
            write_file(db, bytes);
            d.what = fmt::format("db bytes {}..{} zeroed", at, at + n);
            d.prefix_allowed = !base.below_durable_mark(base.lsn_of(at));
            break;
        }
        case Kind::FlipSnapshot: {
            EXPECT_FALSE(snaps.empty());
            if (snaps.empty()) break;
            auto s = read_file(snaps.front());
            const std::uint64_t at = pick(s.size());
            s[at] ^= static_cast<std::uint8_t>(1 + pick(255));
            write_file(snaps.front(), s);
            d.what = fmt::format("snapshot byte {} flipped", at);
            // The length field is not covered by the checksum and is not read.
            break;
        }
        case Kind::DeleteBlob:
        case Kind::FlipBlob: {
            EXPECT_FALSE(blobs.empty());
            if (blobs.empty()) break;
            const auto& victim = blobs[pick(blobs.size())];
            if (kind == Kind::DeleteBlob) {
                std::filesystem::remove(victim);
                d.what = fmt::format("blob {} deleted", victim.filename().string());
            } else {
                auto b = read_file(victim);
                const std::uint64_t at = pick(b.size());
                b[at] ^= static_cast<std::uint8_t>(1 + pick(255));
                write_file(victim, b);
                d.what = fmt::format("blob {} byte {} flipped", victim.filename().string(), at);
            }
            d.prefix_allowed = !base.below_durable_mark(blob_lsn(victim));
            break;
        }
        case Kind::ConfRemoved:
        case Kind::ConfEmptied: {
            const std::uint64_t sizes[] = {256, 1024, 2048, 8192, 65536};
            d.open_segment_size = sizes[pick(5)];
            if (kind == Kind::ConfRemoved) std::filesystem::remove(dir / "conf");
            else std::filesystem::resize_file(dir / "conf", 0);
            d.what = fmt::format("conf {} and opened with segment size {}",
                                 kind == Kind::ConfRemoved ? "removed" : "emptied", d.open_segment_size);
            break;
        }
        case Kind::MalformedNode: {
            // A node whose checksum holds but which breaks an invariant: the newest node of a
            // page in the log, or a node kept in a blob file.
            std::vector<Found> nodes;
            for (const auto& f : intact_messages(bytes, Base::S))
                if (f.kind == MessageKind::InlineNode) nodes.push_back(f);
            std::vector<std::filesystem::path> node_blobs;
            for (const auto& b : blobs) {
                auto content = read_file(b);
                if (content.size() > 5 && content[4] == static_cast<std::uint8_t>(MessageKind::BlobNode))
                    node_blobs.push_back(b);
            }
            for (int attempt = 0; attempt < 50 && d.what.empty(); ++attempt) {
                const bool in_blob = !node_blobs.empty() && (nodes.empty() || rng() % 2 == 0);
                if (in_blob) {
                    const auto& victim = node_blobs[pick(node_blobs.size())];
                    auto content = read_file(victim);
                    Reader in(std::span<const std::uint8_t>(content).subspan(5));
                    auto node = decode_tree_node(in);
                    if (!node || !break_node(*node, rng)) continue;
                    std::vector<std::uint8_t> out(5 + encoded_size(*node));
                    std::uint8_t* p = out.data() + 5;
                    encode(*node, p);
                    out[4] = content[4];
                    write_u32_le(crc32(std::span<const std::uint8_t>(out).subspan(4)), out.data());
                    write_file(victim, out);
                    d.what = fmt::format("blob {} holds a malformed node: {}", victim.filename().string(),
                                         *node->invariant_violation());
                    d.prefix_allowed = !base.below_durable_mark(blob_lsn(victim));
                } else if (!nodes.empty()) {
                    const Found f = nodes[nodes.size() - 1 - pick(std::min<std::size_t>(nodes.size(), 40))];
                    Reader in(std::span<const std::uint8_t>(bytes).subspan(f.offset + f.header_len, f.len));
                    auto node = decode_tree_node(in);
                    if (!node || !break_node(*node, rng)) continue;
                    std::uint8_t* p = bytes.data() + f.offset + f.header_len;
                    encode(*node, p);
                    seal_message_checksum(bytes.data() + f.offset, f.header_len, f.len);
                    write_file(db, bytes);
                    d.what = fmt::format("node at offset {} malformed: {}", f.offset, *node->invariant_violation());
                    d.prefix_allowed = !base.below_durable_mark(base.lsn_of(f.offset));
                }
            }
            EXPECT_FALSE(d.what.empty()) << "no node could be malformed";
            break;
        }
    }
    return d;
}

// Reads both trees whole and every key of the model by point reads.
inline Result<State> read_back(const Db& db, const State& model) {
    State s;
    for (int t = 0; t < 2; ++t) {
        Tree tree = TRY(db.open_tree(t == 0 ? "a" : "b"));
        auto it = tree.iter_all();
        while (auto item = it.next()) {
            if (!*item) return base::fail(item->error());
            s[{t, std::string((*item)->first.view())}] = std::string((*item)->second.view());
        }
    }
    for (const auto& [k, v] : model) {
        Tree tree = TRY(db.open_tree(k.first == 0 ? "a" : "b"));
        auto got = TRY(tree.get(k.second));
        auto it = s.find(k);
        if (got.has_value() != (it != s.end()) || (got && std::string(got->view()) != it->second))
            return base::fail(Error::reportable_bug(fmt::format("get and iteration disagree on {}", k.second)));
    }
    return s;
}

inline std::string difference(const State& got, const State& want) {
    std::size_t missing = 0, wrong = 0, extra = 0;
    for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end()) ++missing;
        else if (it->second != v) ++wrong;
    }
    for (const auto& [k, v] : got) extra += !want.count(k);
    return fmt::format("{} missing, {} wrong, {} unexpected of {}", missing, wrong, extra, want.size());
}

// One damaged copy, start to verdict; the seed picks the kind of damage and its place.
inline void check_copy(const Base& base, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const Kind kind = static_cast<Kind>(seed % KIND_COUNT);
    ScratchDir scratch;
    const auto dir = scratch.path() / "db";
    std::filesystem::copy(base.dir(), dir, std::filesystem::copy_options::recursive);
    const Damage d = inflict(base, dir, kind, rng);
    SCOPED_TRACE(fmt::format("copy {} ({}): {}", seed, kind_name(kind), d.what));
    const auto db_before = read_file(dir / "db");
    const bool trace = std::getenv("KILN_DAMAGE_TRACE") != nullptr;  // one line per copy on stderr
    auto verdict = [&](const std::string& outcome) {
        if (trace) std::fprintf(stderr, "copy %llu (%s): %s: %s\n", static_cast<unsigned long long>(seed),
                                kind_name(kind), d.what.c_str(), outcome.c_str());
    };

    auto db = Db::open(config_for(dir, d.open_segment_size));
    if (!db) {
        verdict("open refused: " + db.error().to_string());
        // Refused: the data file must be as the damage left it.
        EXPECT_EQ(read_file(dir / "db"), db_before) << "a failed open changed the data file: " << db.error().to_string();
        return;
    }
    auto state = read_back(*db, base.final_state());
    if (!state) {
        verdict("read failed: " + state.error().to_string());
        EXPECT_NE(state.error().kind(), Error::Kind::ReportableBug) << state.error().to_string();
        return;
    }
    if (*state == base.final_state()) return verdict("every operation read back");
    ASSERT_TRUE(d.prefix_allowed) << "silent loss or wrong values below a durable mark: "
                                  << difference(*state, base.final_state());
    State prefix;
    for (std::size_t n = 0;; ++n) {
        if (*state == prefix) return verdict(fmt::format("a prefix of {} of {} operations read back", n, base.ops().size()));
        if (n == base.ops().size()) break;
        apply(prefix, base.ops()[n]);
    }
    ADD_FAILURE() << "the state is no prefix of the operations: " << difference(*state, base.final_state());
}

}  // namespace kiln::testing::damage
