// hnsw_bench: tangle against hnswlib 0.8.0 (see setup.sh) on the same seeded data in one run.
// For every run: build time of both (wall and CPU seconds, 8 build threads by default) and, for
// ef 16 to 256, recall@10 and single-thread queries per CPU second of both, with the ratio at
// equal ef and at equal recall (each side's best rate at tangle's recall, hnswlib's interpolated
// between its rows; a row of either side that a more accurate row outruns counts at that rate). CPU seconds
// rather than wall seconds make the figures stable on a shared machine. Not a test.
//
// The comparison treats both sides alike:
// - Both draw their levels from --seed (tangle's sampler otherwise takes OS entropy, so only its
//   side changed from run to run). With several build threads the draws still reach the points
//   in the order the threads take them, on both sides; judge a figure over several seeds.
// - The ef ladder steps by about 1.2 (16, 20, 24, 28, 32, 40, ...): near recall 1.0 the curves
//   are steps, and with doubling rows the ef at which a side first reaches a recall was known
//   only within a factor of 2, on either side.
// - The two sides build --builds times each (5), in turns, the side that starts a round
//   alternating, and a side's build time is the median of its builds' (timed_builds); the build
//   line shows the range of each side's CPU seconds beside it. hnswlib's own builds of one index
//   spread over a fifth of their time (17.1-21.2 s of CPU at 30k x 128, cosine), and with three
//   builds a side the ratio of the medians moved by as much from run to run.
// - Rates are taken in rounds: in each, both sides in turn make a whole pass over the query set at
//   every ef of the ladder, until every row has had kMinPasses passes and kMinRowCpu seconds of
//   CPU, and a row's rate is the median of its passes' (timed_rows). Timed one after the other, a
//   burst of load on this shared machine fell on one side's row alone; timed row by row, on the
//   rows it lasted through, and the ratio at equal recall sets rows of different efs side by side.
// - The build line is followed by the mean length of both sides' layer-0 lists and the number
//   of tangle's points that no layer-0 list names.
//   - A layer search computes the points of every list it expands, so longer lists cost a
//     build more points per step. tangle's reverse update drops one record from a list that
//     overflows (the farthest that a nearer kept record covers, else the farthest), where
//     hnswlib selects the overflowing list anew, so tangle's lists run longer (full, 2M
//     records, for cosine on N(0, 1) data).
//   - A bottom-layer search reaches a point that no list names only by starting there, so a
//     query with one among its true neighbours stays below recall 1.0 at every ef (on both
//     sides, a plateau of this kind is a property of the graph the construction gives, not of
//     speed).
// - The types suite's Levenshtein run takes --queries (1000) rather than 200 queries: its misses
//   are whole queries that end in another cluster, and with 200 the row at recall 1.0 was
//   decided by the ef at which the one hardest query of either side came right.
// - "missed" is the number of queries with at least one true neighbour not found: where it is 1
//   or 2, that row's recall, and a ratio at it, rests on that query or two.
//
//   hnsw_bench --suite speed      L2 and cosine at (100k, 64), (50k, 96), (30k, 128)
//   hnsw_bench --suite filtered   cosine with a filter (every other id) at 100k points
//   hnsw_bench --suite types      u8 L1, f32 dot (hnswlib inner product), u16 Levenshtein
//                                 (lengths 1-40; hnswlib runs these two with yardage's distance
//                                 as a custom space), and dump / reload beside hnswlib save / load
//   hnsw_bench [--n 100000] [--dim 64] [--queries 1000] [--seed 42] [--metric l2|cosine|dot]
//              [--threads 8] [--m 16] [--efc 200] [--data clustered|normal]
//              [--builds 5]
//   hnsw_bench --metric levenshtein [--n ...] [--queries ...] [--seed 42] [--threads 8]
//              u16 Levenshtein alone, over n strings (--n 20000 --queries 1000: the types
//              suite's run)
//   (--m 24 --efc 400 --metric cosine --data normal --dim 128 is the database's per-model index
//   over the vectors of bench/python_vector: N(0, 1) components)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hnsw_peer.hpp"
#include "tangle/api.hpp"
#include "tangle/parallel.hpp"
#include "tools/clustered_data.hpp"
#include "yardage/batch.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::vector<std::uint64_t>>;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}
double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Args {
    std::size_t n = 100000, dim = 64, queries = 1000, threads = 8, m = 16, efc = 200, builds = 5;
    std::uint64_t seed = 42;
    std::string metric = "l2", suite, data = "clustered";
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--n") a.n = std::strtoull(v, nullptr, 10);
        else if (k == "--dim") a.dim = std::strtoull(v, nullptr, 10);
        else if (k == "--queries") a.queries = std::strtoull(v, nullptr, 10);
        else if (k == "--seed") a.seed = std::strtoull(v, nullptr, 10);
        else if (k == "--metric") a.metric = v;
        else if (k == "--threads") a.threads = std::strtoull(v, nullptr, 10);
        else if (k == "--suite") a.suite = v;
        else if (k == "--m") a.m = std::strtoull(v, nullptr, 10);
        else if (k == "--efc") a.efc = std::strtoull(v, nullptr, 10);
        else if (k == "--data") a.data = v;
        else if (k == "--builds") a.builds = std::max<std::size_t>(1, std::strtoull(v, nullptr, 10));
        else std::fprintf(stderr, "unknown option %s\n", k.c_str());
    }
    return a;
}

template <class F>
void run_threads(std::size_t n, std::size_t threads, F&& f) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> ts;
    for (std::size_t t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) f(i);
        });
    for (auto& t : ts) t.join();
}

struct Timing {
    double wall = 0, cpu = 0;
    double cpu_low = 0, cpu_high = 0;  // the least and most CPU seconds of a side's builds
};
template <class F>
Timing timed_build(F&& f) {
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    f();
    return {seconds_since(t0), cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0};
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size();
    return m % 2 == 1 ? v[m / 2] : 0.5 * (v[m / 2 - 1] + v[m / 2]);
}

// Both sides' builds, `builds` of each in turns (ours, theirs, theirs, ours, ...: the side that
// starts a round alternates): each side's median wall and CPU seconds. A build seconds long on
// a shared machine met a burst of load now and then, and one build per side put it on one
// side's figure. drop_*() frees the side's index before each build, outside the timing; the
// last ones built stay.
template <class DropOurs, class BuildOurs, class DropTheirs, class BuildTheirs>
std::pair<Timing, Timing> timed_builds(std::size_t builds, DropOurs&& drop_ours,
                                       BuildOurs&& build_ours, DropTheirs&& drop_theirs,
                                       BuildTheirs&& build_theirs) {
    std::vector<double> wall[2], cpu[2];
    for (std::size_t round = 0; round < builds; ++round)
        for (std::size_t turn = 0; turn < 2; ++turn) {
            const std::size_t side = turn ^ (round & 1);
            side == 0 ? drop_ours() : drop_theirs();
            const Timing t = side == 0 ? timed_build(build_ours) : timed_build(build_theirs);
            wall[side].push_back(t.wall);
            cpu[side].push_back(t.cpu);
        }
    auto of = [&](std::size_t side) {
        const auto [low, high] = std::minmax_element(cpu[side].begin(), cpu[side].end());
        return Timing{median_of(wall[side]), median_of(cpu[side]), *low, *high};
    };
    return {of(0), of(1)};
}

struct Row {
    std::uint64_t ef;
    double recall, qps;
    std::size_t missed;  // queries with at least one true neighbour not found
};

// The recall of a query set's results and the number of queries that missed a neighbour.
struct Scored {
    double recall;
    std::size_t missed;
};

// Each side's rate at one ef is taken over at least this much CPU time, in at least this many
// passes.
constexpr double kMinRowCpu = 0.3;
constexpr std::size_t kMinPasses = 5;

// Seconds of this thread's CPU spent in f().
template <class F>
double thread_cpu(F&& f) {
    const double c0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    f();
    return cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c0;
}

// Both sides' rows, one per ef of `efs`. Each side answers the query set once at every ef (its
// recall is scored on those answers). Then come rounds, each a pass of both sides in turn over
// the query set at every ef of the ladder, until every row of either side has had kMinPasses
// passes and kMinRowCpu seconds of CPU; a row's rate is the median of its passes' rates. The
// ratio at equal recall sets a row of one side against rows of the other at other efs: with
// every row timed in every round, a stretch of load from the machine's other tenants falls on
// all rows alike, not on those timed while it lasted, and one disturbed pass counts as one pass.
// ours(ef, q) and theirs(ef, q) answer query q at ef.
template <class Score, class Ours, class Theirs>
std::pair<std::vector<Row>, std::vector<Row>> timed_rows(const std::vector<std::uint64_t>& efs,
                                                         std::size_t nq, Score&& score,
                                                         Ours&& ours, Theirs&& theirs) {
    struct Cell {
        std::vector<double> rates;
        double spent = 0;
    };
    std::vector<Cell> cells[2] = {std::vector<Cell>(efs.size()), std::vector<Cell>(efs.size())};
    std::vector<Ids> found[2] = {std::vector<Ids>(efs.size(), Ids(nq)),
                                 std::vector<Ids>(efs.size(), Ids(nq))};
    const auto pass = [&](int side, std::size_t row, bool keep) {
        Cell& cell = cells[side][row];
        const std::uint64_t ef = efs[row];
        const double secs = thread_cpu([&] {
            for (std::size_t q = 0; q < nq; ++q) {
                auto ids = side == 0 ? ours(ef, q) : theirs(ef, q);
                if (keep) found[side][row][q] = std::move(ids);
            }
        });
        cell.spent += secs;
        cell.rates.push_back(static_cast<double>(nq) / std::max(secs, 1e-9));
    };
    const auto short_of_time = [&] {
        for (const auto& side : cells)
            for (const Cell& cell : side)
                if (cell.rates.size() < kMinPasses || cell.spent < kMinRowCpu) return true;
        return false;
    };
    for (bool first = true; nq > 0 && (first || short_of_time()); first = false)
        for (std::size_t row = 0; row < efs.size(); ++row) {
            pass(0, row, first);
            pass(1, row, first);
        }
    std::pair<std::vector<Row>, std::vector<Row>> rows;
    for (int side = 0; side < 2; ++side)
        for (std::size_t row = 0; row < efs.size(); ++row) {
            const Scored s = score(found[side][row]);
            const double rate = cells[side][row].rates.empty() ? 0.0 : median_of(cells[side][row].rates);
            (side == 0 ? rows.first : rows.second).push_back(Row{efs[row], s.recall, rate, s.missed});
        }
    return rows;
}

// The recall of found ids against the true neighbours, and the queries that missed one.
Scored score_against(const Ids& truth, const Ids& found) {
    std::size_t missed = 0;
    for (std::size_t q = 0; q < truth.size(); ++q)
        for (auto id : truth[q])
            if (std::find(found[q].begin(), found[q].end(), id) == found[q].end()) {
                ++missed;
                break;
            }
    return Scored{tangle::testdata::recall(truth, found), missed};
}

// Each side's best rate at each recall it reaches: its rows by recall, each carrying the highest
// rate of any row at least as accurate (a row slower than a more accurate one is never the setting
// to pick, as with a high ef that gains no recall).
std::vector<Row> frontier(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.recall < b.recall; });
    for (std::size_t i = rows.size(); i-- > 1;) rows[i - 1].qps = std::max(rows[i - 1].qps, rows[i].qps);
    return rows;
}

// The best rate of `rows` at `recall`, log-interpolated between its frontier points; NaN beyond
// its best recall.
double qps_at(const std::vector<Row>& rows_in, double recall) {
    const std::vector<Row> rows = frontier(rows_in);
    if (rows.empty() || recall > rows.back().recall) return NAN;
    if (recall <= rows.front().recall) return rows.front().qps;
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (recall <= rows[i].recall) {
            const Row& a = rows[i - 1];
            const Row& b = rows[i];
            if (b.recall == a.recall) return b.qps;
            const double t = (recall - a.recall) / (b.recall - a.recall);
            return std::exp(std::log(a.qps) + t * (std::log(b.qps) - std::log(a.qps)));
        }
    return rows.back().qps;
}

const std::vector<std::uint64_t> kEfs{16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256};

void print_build(const Timing& ours, const Timing& peer, std::size_t builds) {
    std::printf("build: tangle %.2f s wall %.1f s cpu | hnswlib %.2f s wall %.1f s cpu | "
                "ratio wall %.2f cpu %.2f (medians of %zu builds a side; cpu %.1f-%.1f s and "
                "%.1f-%.1f s)\n",
                ours.wall, ours.cpu, peer.wall, peer.cpu, ours.wall / peer.wall,
                ours.cpu / peer.cpu, builds, ours.cpu_low, ours.cpu_high, peer.cpu_low,
                peer.cpu_high);
}

// The mean length of the layer-0 lists of `index` and of the peer's, and the points of `index`
// that no layer-0 list names (read after the build, no writer left).
template <class T, class D>
void print_graph(const tangle::Hnsw<T, D>& index, bench::Peer& peer) {
    const auto& points = index.point_indexation();
    std::vector<std::uint8_t> named(index.nb_point(), 0);
    double records = 0.0;
    for (std::size_t layer = 0; layer < 256; ++layer)
        points.for_each_point(layer, [&](const tangle::Point<T>& p) {
            records += static_cast<double>(p.list(0).size());
            for (const auto e : p.list(0))
                if (e.serial < named.size()) named[e.serial] = 1;
        });
    const auto unnamed = static_cast<std::size_t>(std::count(named.begin(), named.end(), 0));
    std::printf("tangle graph: layer-0 lists of %.2f records on average (hnswlib %.2f); %zu of %zu "
                "points named by no layer-0 list\n",
                named.empty() ? 0.0 : records / static_cast<double>(named.size()), peer.mean_layer0_list(),
                unnamed, named.size());
}

void print_rows(const std::vector<Row>& ours, const std::vector<Row>* peer) {
    if (peer == nullptr) {
        std::printf("%5s  %9s %10s %6s\n", "ef", "recall", "qps", "missed");
        for (const Row& r : ours)
            std::printf("%5llu  %9.4f %10.0f %6zu\n", static_cast<unsigned long long>(r.ef), r.recall,
                        r.qps, r.missed);
        return;
    }
    std::vector<std::pair<double, std::size_t>> at_recall;  // (ratio, row)
    std::printf("%5s  %13s %11s  %14s %12s  %9s  %16s  %14s\n", "ef", "tangle recall", "tangle qps",
                "hnswlib recall", "hnswlib qps", "qps ratio", "ratio @ recall", "missed t / h");
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const Row& a = ours[i];
        const Row& b = (*peer)[i];
        // At one of tangle's own recalls its frontier needs no interpolation.
        const double at = qps_at(*peer, a.recall), ours_at = qps_at(ours, a.recall);
        std::printf("%5llu  %13.4f %11.0f  %14.4f %12.0f  %9.2f  ", static_cast<unsigned long long>(a.ef),
                    a.recall, a.qps, b.recall, b.qps, a.qps / b.qps);
        if (std::isnan(at)) std::printf("%16s", "above peer");
        else std::printf("%16.2f", ours_at / at);
        std::printf("  %6zu / %-6zu\n", a.missed, b.missed);
        if (!std::isnan(at)) at_recall.push_back({ours_at / at, i});
    }
    if (at_recall.empty()) return;
    std::sort(at_recall.begin(), at_recall.end());
    const std::size_t m = at_recall.size();
    std::vector<double> ratios;
    for (const auto& [ratio, row] : at_recall) ratios.push_back(ratio);
    const double median = median_of(ratios);
    const Row& low = ours[at_recall.front().second];
    std::printf("ratio @ recall over %zu rows: median %.2f, lowest %.2f (ef %llu, recall %.4f, "
                "%zu / %zu queries missing a neighbour)\n",
                m, median, at_recall.front().first, static_cast<unsigned long long>(low.ef),
                low.recall, low.missed, (*peer)[at_recall.front().second].missed);
}

std::vector<std::vector<float>> normalised(std::vector<std::vector<float>> vs) {
    for (auto& v : vs) {
        double s = 0;
        for (float x : v) s += double(x) * x;
        for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
    }
    return vs;
}

// The chosen kernel table's set, and its float lane kernels' where they are another's.
std::string kernels_name() {
    const auto& k = yardage::sum_kernels();
    std::string name(yardage::isa_name(k.isa));
    if (k.lanes != k.isa) name += ", lanes " + std::string(yardage::isa_name(k.lanes));
    return name;
}

// One float run: tangle with distance D against hnswlib in `space` over the peer's copy of the
// data (normalised for cosine and dot, as hnswlib's inner product needs). With `allow`, both
// searches are filtered.
template <class D>
void float_run(const char* title, const Args& args, const tangle::testdata::Clustered& data,
               bench::Peer::Space space, bool normalise_peer,
               const std::function<bool(std::uint64_t)>* allow = nullptr) {
    const std::size_t k = 10;
    std::printf("\n== %s: n %zu, dim %zu, queries %zu, seed %llu, %s data, M %zu, ef_construction "
                "%zu, build threads %zu, kernels %s\n",
                title, data.points.size(), data.dim, data.queries.size(),
                static_cast<unsigned long long>(args.seed), args.data.c_str(), args.m, args.efc,
                args.threads,
                kernels_name().c_str());
    // Ground truth among the allowed points.
    Ids truth(data.queries.size());
    tangle::parallel_for(data.queries.size(), [&](std::size_t b, std::size_t e) {
        std::vector<std::pair<float, std::uint64_t>> all;
        for (std::size_t q = b; q < e; ++q) {
            all.clear();
            for (std::size_t i = 0; i < data.points.size(); ++i)
                if (allow == nullptr || (*allow)(i))
                    all.emplace_back(D{}.eval(std::span<const float>(data.queries[q]),
                                              std::span<const float>(data.points[i])), i);
            const std::size_t kk = std::min(k, all.size());
            std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kk), all.end());
            for (std::size_t j = 0; j < kk; ++j) truth[q].push_back(all[j].second);
        }
    });
    const std::size_t n = data.points.size();
    std::unique_ptr<tangle::Hnsw<float, D>> index;
    std::atomic<std::size_t> failed{0};
    const auto pp = normalise_peer ? normalised(data.points) : data.points;
    const auto pq = normalise_peer ? normalised(data.queries) : data.queries;
    std::unique_ptr<bench::Peer> peer;
    const auto [ours, theirs] = timed_builds(
        args.builds,
        [&] {
            index.reset();
            failed = 0;
        },
        [&] {
            index = std::move(*tangle::Hnsw<float, D>::create(args.m, n, 16, args.efc));
            index->reseed_level_sampler_for_testing(args.seed);
            run_threads(n, args.threads, [&](std::size_t i) {
                if (!index->insert(std::span<const float>(data.points[i]), i)) failed++;
            });
        },
        [&] { peer.reset(); },
        [&] {
            peer = bench::Peer::create(space, data.dim, n, args.m, args.efc, args.seed);
            run_threads(n, args.threads, [&](std::size_t i) { peer->add(pp[i].data(), i); });
        });
    if (failed > 0 || index->nb_point() != n)
        std::printf("tangle: %zu insertions failed, %llu points\n", failed.load(),
                    static_cast<unsigned long long>(index->nb_point()));
    print_build(ours, theirs, args.builds);
    print_graph(*index, *peer);

    struct AllowFilter final : tangle::SearchFilter {
        const std::function<bool(std::uint64_t)>* f;
        bool allows(std::uint64_t id) const override { return (*f)(id); }
    } filter;
    filter.f = allow;
    const auto [rows, peer_rows] = timed_rows(
        kEfs, data.queries.size(), [&](const Ids& found) { return score_against(truth, found); },
        [&](std::uint64_t ef, std::size_t q) {
            std::vector<std::uint64_t> ids;
            const auto hits = index->search(data.queries[q], k, ef, allow ? &filter : nullptr);
            for (const auto& h : *hits) ids.push_back(h.data_id);
            return ids;
        },
        [&](std::uint64_t ef, std::size_t q) {
            peer->set_ef(ef);
            return peer->search(pq[q].data(), k, allow);
        });
    print_rows(rows, &peer_rows);

    if (args.suite == "types" && std::is_same_v<D, yardage::DistL2>) {
        // Dump and reload beside hnswlib's save and load.
        const auto dir = std::filesystem::temp_directory_path() / "hnsw_bench_dump";
        std::filesystem::create_directories(dir);
        // Wall and CPU seconds of this thread (each step runs on it alone).
        double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        auto cpu_since = [&] {
            const double now = cpu_seconds(CLOCK_THREAD_CPUTIME_ID), spent = now - cpu0;
            cpu0 = now;
            return spent;
        };
        auto t0 = Clock::now();
        auto name = tangle::file_dump(*index, dir, "bench");
        const double dump_s = seconds_since(t0), dump_c = cpu_since();
        const auto bytes = std::filesystem::file_size(dir / (*name + ".hnsw.graph")) +
                           std::filesystem::file_size(dir / (*name + ".hnsw.data"));
        t0 = Clock::now();
        cpu_since();
        tangle::HnswIo io(dir, *name);
        auto reloaded = io.load_hnsw<float, D>();
        const double load_s = seconds_since(t0), load_c = cpu_since();
        const auto ppath = (dir / "peer.bin").string();
        t0 = Clock::now();
        peer->save(ppath);
        const double psave_s = seconds_since(t0), psave_c = cpu_since();
        const auto pbytes = std::filesystem::file_size(ppath);
        t0 = Clock::now();
        cpu_since();
        peer->load(ppath, n);
        const double pload_s = seconds_since(t0), pload_c = cpu_since();
        std::printf("dump: tangle %.3f s (cpu %.3f), reload %.3f s (cpu %.3f, %zu points), %.0f "
                    "bytes/point | hnswlib save %.3f s (cpu %.3f), load %.3f s (cpu %.3f), %.0f "
                    "bytes/point\n",
                    dump_s, dump_c, load_s, load_c,
                    reloaded ? static_cast<std::size_t>((*reloaded)->nb_point()) : 0,
                    double(bytes) / n, psave_s, psave_c, pload_s, pload_c, double(pbytes) / n);
        std::filesystem::remove_all(dir);
    }
}

// hnswlib's side of a run over a metric it lacks: the same distance (yardage's eval, compiled
// with the project's flags) as a custom space over fixed-size records, one per vector.
struct CustomPeer {
    std::size_t record_bytes;
    bench::Peer::DistFn dist;
    const void* param;
    std::vector<std::vector<std::byte>> points, queries;
};

// u8 vectors of one length as records of their bytes; param: the length.
float u8_l1(const void* a, const void* b, const void* param) {
    const std::size_t n = *static_cast<const std::size_t*>(param);
    return yardage::DistL1{}.eval(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(a), n),
                                  std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(b), n));
}
// u16 strings of up to kMaxSymbols as records: the length, then the symbols.
constexpr std::size_t kMaxSymbols = 40;
float u16_levenshtein(const void* a, const void* b, const void*) {
    const auto* x = static_cast<const std::uint16_t*>(a);
    const auto* y = static_cast<const std::uint16_t*>(b);
    return yardage::DistLevenshtein{}.eval(std::span<const std::uint16_t>(x + 1, x[0]),
                                           std::span<const std::uint16_t>(y + 1, y[0]));
}
template <class T>
std::vector<std::vector<std::byte>> records(const std::vector<std::vector<T>>& vs, bool prefixed) {
    std::vector<std::vector<std::byte>> out;
    for (const auto& v : vs) {
        std::vector<T> r;
        if (prefixed) {
            r.assign(kMaxSymbols + 1, T{0});
            r[0] = static_cast<T>(v.size());
            std::copy(v.begin(), v.end(), r.begin() + 1);
        } else {
            r = v;
        }
        const auto* bytes = reinterpret_cast<const std::byte*>(r.data());
        out.emplace_back(bytes, bytes + r.size() * sizeof(T));
    }
    return out;
}

// A run of a tangle pair that hnswlib has no metric for, beside hnswlib with the same distance
// as a custom space.
template <class T, class D>
void solo_run(const char* title, const Args& args, const std::vector<std::vector<T>>& points,
              const std::vector<std::vector<T>>& queries, const CustomPeer& custom) {
    const std::size_t k = 10;
    std::printf("\n== %s: n %zu, queries %zu, M 16, ef_construction 200, build threads %zu "
                "(hnswlib: the same distance as a custom space)\n",
                title, points.size(), queries.size(), args.threads);
    // Integer distances tie often: a found point at most as far as the true tenth is a hit.
    std::vector<float> tenth(queries.size());
    tangle::parallel_for(queries.size(), [&](std::size_t b, std::size_t e) {
        std::vector<float> all(points.size());
        for (std::size_t q = b; q < e; ++q) {
            for (std::size_t i = 0; i < points.size(); ++i)
                all[i] = D{}.eval(std::span<const T>(queries[q]), std::span<const T>(points[i]));
            std::nth_element(all.begin(), all.begin() + (k - 1), all.end());
            tenth[q] = all[k - 1];
        }
    });
    auto recall_of = [&](const Ids& found) {
        std::size_t hits = 0, missed = 0;
        for (std::size_t q = 0; q < found.size(); ++q) {
            std::size_t h = 0;
            for (auto id : found[q])
                h += D{}.eval(std::span<const T>(queries[q]), std::span<const T>(points[id])) <= tenth[q];
            hits += h;
            missed += h < k;
        }
        return Scored{static_cast<double>(hits) / static_cast<double>(k * found.size()), missed};
    };
    std::unique_ptr<tangle::Hnsw<T, D>> index;
    std::unique_ptr<bench::Peer> peer;
    const auto [ours, theirs] = timed_builds(
        args.builds,
        [&] { index.reset(); },
        [&] {
            index = std::move(*tangle::Hnsw<T, D>::create(16, points.size(), 16, 200));
            index->reseed_level_sampler_for_testing(args.seed);
            run_threads(points.size(), args.threads, [&](std::size_t i) {
                (void)index->insert(std::span<const T>(points[i]), i);
            });
        },
        [&] { peer.reset(); },
        [&] {
            peer = bench::Peer::create_custom(custom.record_bytes, custom.dist, custom.param,
                                              points.size(), 16, 200, args.seed);
            run_threads(points.size(), args.threads,
                        [&](std::size_t i) { peer->add(custom.points[i].data(), i); });
        });
    print_build(ours, theirs, args.builds);
    print_graph(*index, *peer);
    const auto [rows, peer_rows] = timed_rows(
        kEfs, queries.size(), recall_of,
        [&](std::uint64_t ef, std::size_t q) {
            std::vector<std::uint64_t> ids;
            const auto hits = index->search(queries[q], k, ef);
            for (const auto& h : *hits) ids.push_back(h.data_id);
            return ids;
        },
        [&](std::uint64_t ef, std::size_t q) {
            peer->set_ef(ef);
            return peer->search(custom.queries[q].data(), k, nullptr);
        });
    print_rows(rows, &peer_rows);
}

std::vector<std::vector<std::uint8_t>> to_u8(const std::vector<std::vector<float>>& vs) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& v : vs) {
        std::vector<std::uint8_t> u(v.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            u[i] = static_cast<std::uint8_t>(std::clamp(128.0f + v[i] * 40.0f, 0.0f, 255.0f));
        out.push_back(std::move(u));
    }
    return out;
}

// Strings of 1 to 40 symbols (of 20), mutated copies of 200 seed strings.
std::pair<std::vector<std::vector<std::uint16_t>>, std::vector<std::vector<std::uint16_t>>>
strings(std::size_t n, std::size_t nq, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> sym(0, 19), len(1, 40), edits(0, 6), op(0, 2);
    std::vector<std::vector<std::uint16_t>> seeds(200);
    for (auto& s : seeds) {
        s.resize(static_cast<std::size_t>(len(rng)));
        for (auto& c : s) c = static_cast<std::uint16_t>(sym(rng));
    }
    auto draw = [&] {
        auto s = seeds[rng() % seeds.size()];
        for (int e = edits(rng); e > 0; --e) {
            const std::size_t at = rng() % (s.size() + 1);
            const int o = op(rng);
            if (o == 0 && s.size() < 40) s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint16_t>(sym(rng)));
            else if (o == 1 && s.size() > 1 && at < s.size()) s.erase(s.begin() + static_cast<std::ptrdiff_t>(at));
            else if (at < s.size()) s[at] = static_cast<std::uint16_t>(sym(rng));
        }
        return s;
    };
    std::vector<std::vector<std::uint16_t>> points, queries;
    for (std::size_t i = 0; i < n; ++i) points.push_back(draw());
    for (std::size_t i = 0; i < nq; ++i) queries.push_back(draw());
    return {points, queries};
}

// u16 Levenshtein over n strings, nq queries, beside hnswlib with the same distance.
void levenshtein_run(const Args& args, std::size_t n, std::size_t nq) {
    auto [sp, sq] = strings(n, nq, args.seed);
    solo_run<std::uint16_t, yardage::DistLevenshtein>(
        "u16 Levenshtein, lengths 1-40", args, sp, sq,
        {(kMaxSymbols + 1) * sizeof(std::uint16_t), u16_levenshtein, nullptr, records(sp, true),
         records(sq, true)});
}

}  // namespace

int main(int argc, char** argv) {
    Args args = parse(argc, argv);
    using Space = bench::Peer::Space;
    auto data_of = [&](std::size_t n, std::size_t dim) {
        if (args.data != "normal") return tangle::testdata::make_clustered(n, args.queries, dim, 100, args.seed);
        tangle::testdata::Clustered d;
        d.dim = dim;
        std::mt19937_64 rng(args.seed);
        std::normal_distribution<float> unit(0.0f, 1.0f);
        for (auto* set : {&d.points, &d.queries}) {
            set->resize(set == &d.points ? n : args.queries, std::vector<float>(dim));
            for (auto& v : *set)
                for (float& x : v) x = unit(rng);
        }
        return d;
    };
    if (args.suite == "speed") {
        for (auto [n, dim] : {std::pair<std::size_t, std::size_t>{100000, 64}, {50000, 96}, {30000, 128}}) {
            const auto data = data_of(n, dim);
            float_run<yardage::DistL2>("L2", args, data, Space::L2, false);
            float_run<yardage::DistCosine>("cosine", args, data, Space::InnerProduct, true);
        }
        return 0;
    }
    if (args.suite == "filtered") {
        const auto data = data_of(100000, args.dim);
        const std::function<bool(std::uint64_t)> every_other = [](std::uint64_t id) { return id % 2 == 0; };
        float_run<yardage::DistCosine>("cosine, filter: every other id", args, data,
                                       Space::InnerProduct, true, &every_other);
        return 0;
    }
    if (args.suite == "types") {
        auto data = data_of(args.n, args.dim);
        float_run<yardage::DistL2>("f32 L2 (with dump and reload)", args, data, Space::L2, false);
        auto unit = data;
        unit.points = normalised(unit.points);
        unit.queries = normalised(unit.queries);
        float_run<yardage::DistDot>("f32 dot (unit vectors)", args, unit, Space::InnerProduct, false);
        const auto up = to_u8(data.points), uq = to_u8(data.queries);
        const std::size_t dim = args.dim;
        solo_run<std::uint8_t, yardage::DistL1>(
            "u8 L1", args, up, uq, {dim, u8_l1, &dim, records(up, false), records(uq, false)});
        levenshtein_run(args, std::min<std::size_t>(args.n, 20000), args.queries);
        return 0;
    }
    if (args.metric == "levenshtein") {
        levenshtein_run(args, args.n, args.queries);
        return 0;
    }
    const auto data = data_of(args.n, args.dim);
    if (args.metric == "cosine") float_run<yardage::DistCosine>("cosine", args, data, Space::InnerProduct, true);
    else if (args.metric == "dot") {
        auto unit = data;
        unit.points = normalised(unit.points);
        unit.queries = normalised(unit.queries);
        float_run<yardage::DistDot>("dot", args, unit, Space::InnerProduct, false);
    } else float_run<yardage::DistL2>("L2", args, data, Space::L2, false);
    return 0;
}
