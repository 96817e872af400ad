// kiln-stress: the engine's crash and durability harness (a test tool, not a product feature).
//
//   kiln-stress crash DIR --cycles N [--seed S] [--segment-size B]
//     Each cycle starts a child process (this program, re-executed) that writes a deterministic
//     stream of operations over two trees -- puts, overwrites, removes, multi-key batches and
//     two-tree transactions (every value carries the index of the operation that wrote it) and
//     flushes -- and reports every acknowledged operation over a pipe. The parent kills it with
//     SIGKILL at a random moment, reopens the database and checks that the state equals the
//     stream applied up to some point between the last acknowledged flush and the last
//     acknowledged operation (plus the one in flight): nothing acknowledged by a flush is lost,
//     the state is a prefix of the stream, and every batch and transaction is whole or absent.
//     The next cycle goes on writing from there. Each cycle lets the child complete tens to
//     hundreds of operations before the kill. Prints "N cycles, 0 lost" (and the number of
//     acknowledged operations on stderr) and exits 0 only if every check held in every cycle.
//     A failed check lists every key that differs.
//   kiln-stress fill DIR --keys N [--seed S]     writes N deterministic keys and flushes
//   kiln-stress verify DIR --keys N [--seed S]   checks them after a reopen; an engine error is
//     printed and ends it with status 2
//
// Exit status: 0 success, 1 a failed check, 2 bad usage or an engine error.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "kiln/db.hpp"

namespace {

using kiln::IVec;

struct Args {
    std::string mode;
    std::string dir;
    std::uint64_t cycles = 10;
    std::uint64_t seed = 1;
    std::uint64_t segment_size = 4096;
    std::uint64_t keys = 1000;
    std::uint64_t start = 0;  // child: first operation index
    int report_fd = -1;       // child: pipe to the parent
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: kiln-stress crash DIR --cycles N [--seed S] [--segment-size B]\n"
                 "       kiln-stress fill DIR --keys N [--seed S]\n"
                 "       kiln-stress verify DIR --keys N [--seed S]\n");
    std::exit(2);
}

std::optional<Args> parse(int argc, char** argv) {
    if (argc < 3) return std::nullopt;
    Args a;
    a.mode = argv[1];
    a.dir = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        char* end = nullptr;
        std::uint64_t v = std::strtoull(argv[++i], &end, 10);
        if (!end || *end) return std::nullopt;
        if (flag == "--cycles") a.cycles = v;
        else if (flag == "--seed") a.seed = v;
        else if (flag == "--segment-size") a.segment_size = v;
        else if (flag == "--keys") a.keys = v;
        else if (flag == "--start") a.start = v;
        else if (flag == "--report-fd") a.report_fd = static_cast<int>(v);
        else return std::nullopt;
    }
    return a;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// ---- the deterministic stream ----------------------------------------------------------------

constexpr int KEYS_PER_TREE = 150;

struct Write {
    int tree;  // 0: "a", 1: "b"
    std::string key;
    std::optional<std::string> value;
};

struct Op {
    enum class Kind { Put, Remove, Batch, Transaction, Flush } kind;
    std::vector<Write> writes;
};

// Operation `i` of the stream of `seed`; independent of every other operation.
Op op_at(std::uint64_t seed, std::uint64_t i) {
    std::mt19937_64 rng(mix(seed * 0x100000001B3ull + i));
    auto key = [&] { return fmt::format("key{:04}", rng() % KEYS_PER_TREE); };
    auto value = [&] {
        // Short inline values, values just past the inline size, and long ones.
        const std::size_t pad[] = {0, 10, 40, 300};
        return fmt::format("op{}:{}", i, std::string(pad[rng() % 4], 'v'));
    };
    Op op;
    const auto dice = rng() % 100;
    if (dice < 40) {
        op.kind = Op::Kind::Put;
        op.writes.push_back({static_cast<int>(rng() % 2), key(), value()});
    } else if (dice < 55) {
        op.kind = Op::Kind::Remove;
        op.writes.push_back({static_cast<int>(rng() % 2), key(), std::nullopt});
    } else if (dice < 75) {
        op.kind = Op::Kind::Batch;
        // A fifth of the batches are large: many of their writes land in one leaf, which is
        // then rewritten whole (and cut when it outgrows a leaf) instead of taking deltas.
        const int n = rng() % 5 == 0 ? 20 + static_cast<int>(rng() % 60) : 2 + static_cast<int>(rng() % 6);
        for (int k = 0; k < n; ++k) {
            if (rng() % 4 == 0) op.writes.push_back({0, key(), std::nullopt});
            else op.writes.push_back({0, key(), value()});
        }
    } else if (dice < 93) {
        op.kind = Op::Kind::Transaction;
        const int n = 2 + static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) {
            if (rng() % 5 == 0) op.writes.push_back({k % 2, key(), std::nullopt});
            else op.writes.push_back({k % 2, key(), value()});
        }
    } else {
        op.kind = Op::Kind::Flush;
    }
    return op;
}

using State = std::map<std::pair<int, std::string>, std::string>;

// A batch map keeps the last write of a key; so does the model.
void apply_op(State& s, const Op& op) {
    for (const auto& w : op.writes) {
        if (w.value) s[{w.tree, w.key}] = *w.value;
        else s.erase({w.tree, w.key});
    }
}

kiln::Config crash_config(const Args& a) {
    kiln::Config c;
    c.path(a.dir).segment_size(a.segment_size).flush_every_ms(5).cache_capacity(8 << 20);
    return c;
}

// ---- child -------------------------------------------------------------------------------------

void report(int fd, std::uint8_t kind, std::uint64_t index) {
    std::uint8_t buf[9];
    buf[0] = kind;
    std::memcpy(buf + 1, &index, 8);
    if (::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) _exit(2);
}

int run_child(const Args& a) {
    auto db = kiln::Db::open(crash_config(a));
    if (!db) {
        std::fprintf(stderr, "child: open failed: %s\n", db.error().to_string().c_str());
        return 2;
    }
    kiln::Tree trees[2] = {*db->open_tree("a"), *db->open_tree("b")};
    for (std::uint64_t i = a.start;; ++i) {
        Op op = op_at(a.seed, i);
        switch (op.kind) {
            case Op::Kind::Put:
            case Op::Kind::Remove: {
                const Write& w = op.writes.front();
                auto r = w.value ? trees[w.tree].insert(w.key, *w.value) : trees[w.tree].remove(w.key);
                if (!r) return 2;
                break;
            }
            case Op::Kind::Batch: {
                kiln::Batch b;
                for (const auto& w : op.writes) {
                    if (w.value) b.insert(w.key, *w.value);
                    else b.remove(w.key);
                }
                if (!trees[0].apply_batch(b)) return 2;
                break;
            }
            case Op::Kind::Transaction: {
                auto r = kiln::TxTreeSet::transaction(
                    {trees[0], trees[1]},
                    [&](std::vector<kiln::TxTree>& tx) -> base::Result<int, kiln::TransactionError<int>> {
                        for (const auto& w : op.writes) {
                            if (w.value) TRY(tx[w.tree].insert(w.key, *w.value));
                            else TRY(tx[w.tree].remove(w.key));
                        }
                        return 0;
                    });
                if (!r) return 2;
                break;
            }
            case Op::Kind::Flush:
                if (!db->flush()) return 2;
                report(a.report_fd, 'F', i);  // every operation below i is durable
                break;
        }
        report(a.report_fd, 'D', i);
    }
}

// ---- parent ------------------------------------------------------------------------------------

kiln::Result<State> read_state(const kiln::Db& db) {
    State s;
    for (int t = 0; t < 2; ++t) {
        auto tree = db.open_tree(t == 0 ? "a" : "b");
        if (!tree) return base::fail(tree.error());
        auto it = tree->iter_all();
        while (auto item = it.next()) {
            if (!*item) return base::fail(item->error());
            s[{t, std::string((*item)->first.view())}] = std::string((*item)->second.view());
        }
    }
    return s;
}

// Every difference between two states, one per line: each missing, changed and unexpected key.
std::string describe_difference(const State& got, const State& want) {
    std::string out;
    std::size_t n = 0;
    for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end()) out += fmt::format("\n  tree {} key {} missing (want {})", k.first, k.second, v);
        else if (it->second != v) out += fmt::format("\n  tree {} key {} is {} (want {})", k.first, k.second, it->second, v);
        else continue;
        ++n;
    }
    for (const auto& [k, v] : got) {
        if (want.count(k)) continue;
        out += fmt::format("\n  tree {} key {} unexpected ({})", k.first, k.second, v);
        ++n;
    }
    return n == 0 ? std::string("equal") : fmt::format("{} keys differ:{}", n, out);
}

// The index of the operation that wrote a value ("op<index>:...").
std::optional<std::uint64_t> value_tag(const std::string& v) {
    auto colon = v.find(':');
    if (v.rfind("op", 0) != 0 || colon == std::string::npos || colon == 2) return std::nullopt;
    std::uint64_t index = 0;
    for (std::size_t i = 2; i < colon; ++i) {
        if (v[i] < '0' || v[i] > '9') return std::nullopt;
        index = index * 10 + static_cast<std::uint64_t>(v[i] - '0');
    }
    return index;
}

// Every batch and transaction present in `got` must be whole: once one of its writes shows,
// each of its keys holds its last write there, unless a later operation (up to `upto`) wrote
// that key too. Values may come only from operations below `upto`.
bool units_whole(const State& got, std::uint64_t seed, std::uint64_t upto, std::string& why) {
    std::map<std::uint64_t, std::size_t> seen;  // operation -> keys carrying its tag
    for (const auto& [k, v] : got) {
        auto tag = value_tag(v);
        if (!tag) {
            why = fmt::format("value {} carries no operation tag", v);
            return false;
        }
        if (*tag >= upto) {
            why = fmt::format("a value of operation {} is present, beyond the last possible {}", *tag, upto - 1);
            return false;
        }
        ++seen[*tag];
    }
    // The last operation below `upto` that wrote each key.
    std::map<std::pair<int, std::string>, std::uint64_t> last_writer;
    for (std::uint64_t i = 0; i < upto; ++i)
        for (const auto& w : op_at(seed, i).writes) last_writer[{w.tree, w.key}] = i;
    std::vector<std::string> broken;
    for (const auto& [index, count] : seen) {
        Op op = op_at(seed, index);
        if (op.kind != Op::Kind::Batch && op.kind != Op::Kind::Transaction) continue;
        std::map<std::pair<int, std::string>, std::optional<std::string>> last;
        for (const auto& w : op.writes) last[{w.tree, w.key}] = w.value;
        std::size_t tagged = 0;
        for (const auto& [key, value] : last) {
            auto it = got.find(key);
            if (value && it != got.end() && it->second == *value) {
                ++tagged;
                continue;
            }
            // A later operation may have written the key since.
            const bool rewritten = last_writer[key] > index;
            if (!rewritten && (value || it != got.end()))
                broken.push_back(fmt::format("operation {} is partial: tree {} key {} holds {}", index, key.first,
                                             key.second, it == got.end() ? std::string("nothing") : it->second));
        }
        if (tagged != count)
            broken.push_back(fmt::format("operation {} tags {} keys but wrote {} of them", index, count, tagged));
    }
    if (broken.empty()) return true;
    why = fmt::format("{} broken units:", broken.size());
    for (const auto& b : broken) why += "\n  " + b;
    return false;
}

int run_crash(const Args& a, const char* self) {
    std::mt19937_64 rng(mix(a.seed ^ 0xC0FFEE));
    std::uint64_t next_start = 0;
    State model;  // the stream applied up to next_start
    std::uint64_t lost = 0;
    std::uint64_t acknowledged = 0;  // operations that returned, over all cycles
    for (std::uint64_t cycle = 0; cycle < a.cycles; ++cycle) {
        int fds[2];
        if (::pipe(fds) != 0) return 2;
        pid_t child = ::fork();
        if (child < 0) return 2;
        if (child == 0) {
            ::close(fds[0]);
            std::vector<std::string> argv_s = {
                self, "child", a.dir, "--seed", std::to_string(a.seed), "--segment-size",
                std::to_string(a.segment_size), "--start", std::to_string(next_start), "--report-fd",
                std::to_string(fds[1])};
            std::vector<char*> argv;
            for (auto& s : argv_s) argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execv(self, argv.data());
            _exit(2);
        }
        ::close(fds[1]);
        std::uint64_t done = next_start;  // operations below this returned
        std::uint64_t flushed = next_start;  // operations below this are durable
        std::uint8_t buf[9];
        auto take = [&]() -> bool {
            ssize_t got = ::read(fds[0], buf, sizeof buf);
            if (got != static_cast<ssize_t>(sizeof buf)) return false;
            std::uint64_t index;
            std::memcpy(&index, buf + 1, 8);
            if (buf[0] == 'D') done = index + 1;
            else flushed = index;
            return true;
        };
        // Let the child complete a random number of operations (tens to hundreds, whatever the
        // segment size makes them cost), then kill it a random moment later.
        const std::uint64_t target = 20 + rng() % 400;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (done - next_start < target && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fds[0], POLLIN, 0};
            if (::poll(&pfd, 1, 100) > 0 && !take()) break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ::kill(child, SIGKILL);
        while (take()) {
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFEXITED(status)) {
            std::fprintf(stderr, "cycle %llu: child exited with status %d before it was killed\n",
                         static_cast<unsigned long long>(cycle), WEXITSTATUS(status));
            return 2;
        }

        auto db = kiln::Db::open(crash_config(a));
        if (!db) {
            std::fprintf(stderr, "cycle %llu: reopen failed: %s\n", static_cast<unsigned long long>(cycle),
                         db.error().to_string().c_str());
            return 2;
        }
        auto state = read_state(*db);
        if (!state) {
            std::fprintf(stderr, "cycle %llu: reading the state failed: %s\n", static_cast<unsigned long long>(cycle),
                         state.error().to_string().c_str());
            return 2;
        }
        std::string why;
        if (!units_whole(*state, a.seed, done + 1, why)) {
            std::fprintf(stderr, "cycle %llu: %s\n", static_cast<unsigned long long>(cycle), why.c_str());
            ++lost;
            break;
        }
        // The state must be the stream applied up to some p in [flushed, done + 1].
        State candidate = model;
        std::uint64_t p = next_start;
        for (; p < flushed; ++p) apply_op(candidate, op_at(a.seed, p));
        std::optional<std::uint64_t> matched;
        State matched_state;
        for (;; ++p) {
            if (candidate == *state) {
                matched = p;
                matched_state = candidate;
            }
            if (p >= done + 1) break;
            apply_op(candidate, op_at(a.seed, p));
        }
        if (!matched) {
            State at_flush = model;
            for (std::uint64_t q = next_start; q < flushed; ++q) apply_op(at_flush, op_at(a.seed, q));
            std::fprintf(stderr,
                         "cycle %llu: state is no prefix of the stream between the flushed %llu and %llu "
                         "operations; against the flushed state: %s\n",
                         static_cast<unsigned long long>(cycle), static_cast<unsigned long long>(flushed),
                         static_cast<unsigned long long>(done + 1),
                         describe_difference(*state, at_flush).c_str());
            ++lost;
            break;
        }
        acknowledged += done - next_start;
        next_start = *matched;
        model = std::move(matched_state);
    }
    if (lost == 0) {
        // Writing goes on after the last crash.
        auto db = kiln::Db::open(crash_config(a));
        if (!db || !db->open_tree("a")->insert("final", "op0:") || !db->flush()) {
            std::fprintf(stderr, "writing after the last cycle failed\n");
            return 2;
        }
    }
    std::printf("%llu cycles, %llu lost\n", static_cast<unsigned long long>(a.cycles),
                static_cast<unsigned long long>(lost));
    std::fflush(stdout);
    std::fprintf(stderr, "%llu operations acknowledged\n", static_cast<unsigned long long>(acknowledged));
    return lost == 0 ? 0 : 1;
}

// ---- fill / verify -----------------------------------------------------------------------------

std::string fill_value(std::uint64_t seed, std::uint64_t j) {
    return fmt::format("value-{}-{}", mix(seed + j), std::string(mix(seed ^ j) % 64, 'f'));
}

int run_fill(const Args& a, bool verify) {
    kiln::Config c;
    c.path(a.dir).flush_every_ms(std::nullopt);
    auto db = kiln::Db::open(c);
    if (!db) {
        std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
        return 2;
    }
    const kiln::Tree& t = db->default_tree();
    std::uint64_t bad = 0;
    for (std::uint64_t j = 0; j < a.keys; ++j) {
        std::string key = fmt::format("fill{:010}", mix(a.seed * 31 + j));
        std::string want = fill_value(a.seed, j);
        if (!verify) {
            if (auto r = t.insert(key, want); !r) {
                std::fprintf(stderr, "inserting key %s failed: %s\n", key.c_str(), r.error().to_string().c_str());
                return 2;
            }
            continue;
        }
        auto got = t.get(key);
        if (!got) {
            std::fprintf(stderr, "reading key %s failed: %s\n", key.c_str(), got.error().to_string().c_str());
            return 2;
        }
        if (!*got || (*got)->view() != want) ++bad;
    }
    if (!verify) {
        if (auto r = db->flush(); !r) {
            std::fprintf(stderr, "flush failed: %s\n", r.error().to_string().c_str());
            return 2;
        }
        std::printf("filled %llu keys\n", static_cast<unsigned long long>(a.keys));
        return 0;
    }
    std::printf("%llu keys, %llu missing or wrong\n", static_cast<unsigned long long>(a.keys),
                static_cast<unsigned long long>(bad));
    return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse(argc, argv);
    if (!args) usage();
    // The engine's log lines go to stderr as VETCH_LOG selects them (errors by default).
    base::log::install_env_logger();
    if (args->mode == "child") return run_child(*args);
    if (args->mode == "crash") return run_crash(*args, "/proc/self/exe");
    if (args->mode == "fill") return run_fill(*args, false);
    if (args->mode == "verify") return run_fill(*args, true);
    usage();
}
