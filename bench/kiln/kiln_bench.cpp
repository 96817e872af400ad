// kiln beside RocksDB and LMDB, in one process on the same data: N random inserts (16-byte
// keys, 100-byte values) in atomic batches of B (default 1,000) ended by one sync, N random gets on a warm cache,
// one full ordered scan (kiln's through views valid until the next step, like the peers' cursors;
// its scan through owned values is printed too), and the size of each database directory afterwards; then, into a
// fresh database, the same N inserts in key order in batches of B (a load of ascending ids: each batch one
// sorted run). Prints each engine's figures and kiln's ratio to each peer (above 1: kiln is faster / smaller);
// beside the insert rates and for the gets, the processor time of the whole process for them (background threads
// included), which holds better than wall time on a loaded machine.
//
//   kiln_bench [--n N] [--batch B] [--dir DIR] [--only kiln|rocksdb|lmdb]
//     (defaults: N = 1,000,000, B = 1,000, DIR = the temporary directory, every engine;
//     --batch N writes everything as one atomic unit, as a large import does)
//   The databases go into a fresh subdirectory kiln-bench-<random> of DIR, which the run makes and
//   removes; nothing else in DIR is touched (DIR itself is made when missing, and then removed too).
#include <lmdb.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiln/db.hpp"

namespace {

constexpr std::size_t KEY_LEN = 16;
constexpr std::size_t VALUE_LEN = 100;
std::size_t g_batch = 1000;  // set once from --batch before any run

struct Figures {
    double insert_s = 0, get_s = 0, scan_s = 0;
    double insert_cpu_s = 0;                   // process processor time of the random inserts
    double get_cpu_s = 0;                      // and of the gets
    double sorted_insert_s = 0, sorted_cpu_s = 0;  // the inserts in key order, into a fresh database
    double owned_scan_s = 0;  // kiln only: the scan through owned (shared) values
    std::uint64_t scanned = 0, found = 0, bytes = 0;
};

double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall seconds of `f`, and the process's processor seconds in `cpu_s`.
double timed(const std::function<void()>& f, double& cpu_s) {
    const double c0 = process_cpu_s();
    const double wall = seconds_of(f);
    cpu_s = process_cpu_s() - c0;
    return wall;
}

std::uint64_t dir_size(const std::filesystem::path& dir) {
    std::uint64_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

// The directory of an engine's inserts in key order, beside its main one.
std::filesystem::path sorted_dir(const std::filesystem::path& dir) { return dir.string() + "-sorted"; }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "kiln_bench: %s\n", what.c_str());
    std::exit(1);
}

struct Data {
    std::vector<std::string> keys, values;
    std::vector<std::size_t> get_order;
    std::vector<std::size_t> key_order;  // positions in ascending key order
};

// The positions of the inserts of batch i: [i, i + B) of the random order, or of key order.
template <class Put>
void insert_batches(const Data& d, bool sorted, std::size_t first, Put&& put) {
    for (std::size_t j = first; j < std::min(first + g_batch, d.keys.size()); ++j) {
        const std::size_t at = sorted ? d.key_order[j] : j;
        put(d.keys[at], d.values[at]);
    }
}

Data make_data(std::size_t n) {
    std::mt19937_64 rng(42);
    Data d;
    d.keys.resize(n);
    d.values.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        d.keys[i].resize(KEY_LEN);
        for (auto& c : d.keys[i]) c = static_cast<char>(rng());
        d.values[i].resize(VALUE_LEN);
        for (auto& c : d.values[i]) c = static_cast<char>('a' + rng() % 26);
    }
    d.get_order.resize(n);
    for (std::size_t i = 0; i < n; ++i) d.get_order[i] = i;
    std::shuffle(d.get_order.begin(), d.get_order.end(), rng);
    d.key_order.resize(n);
    for (std::size_t i = 0; i < n; ++i) d.key_order[i] = i;
    std::sort(d.key_order.begin(), d.key_order.end(), [&](std::size_t a, std::size_t b) { return d.keys[a] < d.keys[b]; });
    return d;
}

// N inserts in batches of B into a fresh kiln database at `dir`, ended by one flush; the wall time.
double kiln_inserts(const Data& d, const std::filesystem::path& dir, bool sorted, double& cpu_s) {
    kiln::Config config;
    config.path(dir).cache_capacity(1ull << 30);
    auto db = kiln::Db::open(config);
    if (!db) die("kiln open: " + db.error().to_string());
    const kiln::Tree& t = db->default_tree();
    return timed([&] {
        for (std::size_t i = 0; i < d.keys.size(); i += g_batch) {
            kiln::Batch b;
            insert_batches(d, sorted, i, [&](const std::string& k, const std::string& v) { b.insert(k, v); });
            if (!t.apply_batch(b)) die("kiln batch");
        }
        if (!db->flush()) die("kiln flush");
    }, cpu_s);
}

Figures run_kiln(const Data& d, const std::filesystem::path& dir) {
    Figures f;
    f.sorted_insert_s = kiln_inserts(d, sorted_dir(dir), true, f.sorted_cpu_s);
    std::filesystem::remove_all(sorted_dir(dir));
    kiln::Config config;
    config.path(dir).cache_capacity(1ull << 30);
    {
        auto db = kiln::Db::open(config);
        if (!db) die("kiln open: " + db.error().to_string());
        const kiln::Tree& t = db->default_tree();
        f.insert_s = timed([&] {
            for (std::size_t i = 0; i < d.keys.size(); i += g_batch) {
                kiln::Batch b;
                insert_batches(d, false, i, [&](const std::string& k, const std::string& v) { b.insert(k, v); });
                if (!t.apply_batch(b)) die("kiln batch");
            }
            if (!db->flush()) die("kiln flush");
        }, f.insert_cpu_s);
        for (std::size_t i = 0; i < std::min<std::size_t>(d.keys.size(), 100000); ++i) (void)t.get(d.keys[i]);
        f.get_s = timed([&] {
            for (std::size_t i : d.get_order) {
                auto r = t.get(d.keys[i]);
                if (r && *r) ++f.found;
            }
        }, f.get_cpu_s);
        // Views valid until the next step, as the peers' cursors return them.
        f.scan_s = seconds_of([&] {
            auto it = t.iter_all();
            while (auto item = it.next_view()) {
                if (!*item) die("kiln scan");
                ++f.scanned;
            }
        });
        std::uint64_t owned = 0;
        f.owned_scan_s = seconds_of([&] {
            auto it = t.iter_all();
            while (auto item = it.next()) {
                if (!*item) die("kiln scan");
                ++owned;
            }
        });
        if (owned != f.scanned) die("kiln scans disagree");
    }
    f.bytes = dir_size(dir);
    return f;
}

std::unique_ptr<rocksdb::DB> open_rocksdb(const std::filesystem::path& dir) {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = rocksdb::NewLRUCache(1ull << 30);
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, dir.string(), &raw).ok()) die("rocksdb open");
    return std::unique_ptr<rocksdb::DB>(raw);
}

// N inserts through WriteBatches of B, ended by one sync of the write-ahead log; the wall time.
double rocksdb_inserts(const Data& d, rocksdb::DB& db, bool sorted, double& cpu_s) {
    return timed([&] {
        for (std::size_t i = 0; i < d.keys.size(); i += g_batch) {
            rocksdb::WriteBatch b;
            insert_batches(d, sorted, i, [&](const std::string& k, const std::string& v) { b.Put(k, v); });
            if (!db.Write(rocksdb::WriteOptions(), &b).ok()) die("rocksdb write");
        }
        if (!db.SyncWAL().ok()) die("rocksdb sync");
    }, cpu_s);
}

Figures run_rocksdb(const Data& d, const std::filesystem::path& dir) {
    Figures f;
    {
        auto sorted = open_rocksdb(sorted_dir(dir));
        f.sorted_insert_s = rocksdb_inserts(d, *sorted, true, f.sorted_cpu_s);
    }
    std::filesystem::remove_all(sorted_dir(dir));
    auto db = open_rocksdb(dir);
    f.insert_s = rocksdb_inserts(d, *db, false, f.insert_cpu_s);
    std::string v;
    for (std::size_t i = 0; i < std::min<std::size_t>(d.keys.size(), 100000); ++i)
        (void)db->Get(rocksdb::ReadOptions(), d.keys[i], &v);
    f.get_s = timed([&] {
        for (std::size_t i : d.get_order)
            if (db->Get(rocksdb::ReadOptions(), d.keys[i], &v).ok()) ++f.found;
    }, f.get_cpu_s);
    f.scan_s = seconds_of([&] {
        std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) ++f.scanned;
    });
    db.reset();
    f.bytes = dir_size(dir);
    return f;
}

MDB_env* open_lmdb(const std::filesystem::path& dir, MDB_dbi& dbi) {
    std::filesystem::create_directories(dir);
    MDB_env* env = nullptr;
    if (mdb_env_create(&env) || mdb_env_set_mapsize(env, 8ull << 30) ||
        mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644))
        die("lmdb open");
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
    return env;
}

// N inserts in transactions of B, ended by one sync; the wall time.
double lmdb_inserts(const Data& d, MDB_env* env, MDB_dbi dbi, bool sorted, double& cpu_s) {
    return timed([&] {
        for (std::size_t i = 0; i < d.keys.size(); i += g_batch) {
            MDB_txn* txn;
            if (mdb_txn_begin(env, nullptr, 0, &txn)) die("lmdb txn");
            insert_batches(d, sorted, i, [&](const std::string& key, const std::string& value) {
                MDB_val k{key.size(), const_cast<char*>(key.data())};
                MDB_val v{value.size(), const_cast<char*>(value.data())};
                if (mdb_put(txn, dbi, &k, &v, 0)) die("lmdb put");
            });
            if (mdb_txn_commit(txn)) die("lmdb commit");
        }
        if (mdb_env_sync(env, 1)) die("lmdb sync");
    }, cpu_s);
}

Figures run_lmdb(const Data& d, const std::filesystem::path& dir) {
    Figures f;
    MDB_dbi dbi;
    {
        MDB_env* sorted = open_lmdb(sorted_dir(dir), dbi);
        f.sorted_insert_s = lmdb_inserts(d, sorted, dbi, true, f.sorted_cpu_s);
        mdb_env_close(sorted);
    }
    std::filesystem::remove_all(sorted_dir(dir));
    MDB_env* env = open_lmdb(dir, dbi);
    f.insert_s = lmdb_inserts(d, env, dbi, false, f.insert_cpu_s);
    MDB_txn* rtxn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &rtxn);
    f.get_s = timed([&] {
        for (std::size_t i : d.get_order) {
            MDB_val k{d.keys[i].size(), const_cast<char*>(d.keys[i].data())};
            MDB_val v;
            if (mdb_get(rtxn, dbi, &k, &v) == 0) ++f.found;
        }
    }, f.get_cpu_s);
    f.scan_s = seconds_of([&] {
        MDB_cursor* cur;
        mdb_cursor_open(rtxn, dbi, &cur);
        MDB_val k, v;
        for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
            ++f.scanned;
        mdb_cursor_close(cur);
    });
    mdb_txn_abort(rtxn);
    mdb_env_close(env);
    f.bytes = dir_size(dir);
    return f;
}

void print(const char* name, const Figures& f, std::size_t n) {
    std::printf("%-8s insert %9.0f ops/s  get %9.0f ops/s (%llu found)  scan %10.0f keys/s (%llu keys)  size %7.1f MiB\n",
                name, n / f.insert_s, n / f.get_s, static_cast<unsigned long long>(f.found), f.scanned / f.scan_s,
                static_cast<unsigned long long>(f.scanned), f.bytes / 1048576.0);
}

void print_owned_scan(const Figures& f) {
    std::printf("kiln     scan with owned values (TreeIter::next) %10.0f keys/s\n", f.scanned / f.owned_scan_s);
}

void print_inserts(const char* name, const Figures& f, std::size_t n) {
    std::printf("%-8s insert: random %9.0f ops/s (%.2f s processor)  in key order %9.0f ops/s (%.2f s processor);"
                "  gets %.2f s processor\n",
                name, n / f.insert_s, f.insert_cpu_s, n / f.sorted_insert_s, f.sorted_cpu_s, f.get_cpu_s);
}

void ratio(const char* peer, const Figures& k, const Figures& p) {
    std::printf("kiln/%-7s insert %.2fx  get %.2fx  scan %.2fx  size %.2fx (peer bytes / kiln bytes)\n", peer,
                p.insert_s / k.insert_s, p.get_s / k.get_s, p.scan_s / k.scan_s,
                static_cast<double>(p.bytes) / static_cast<double>(k.bytes));
    std::printf("kiln/%-7s insert by processor time %.2fx; in key order %.2fx, by processor time %.2fx; "
                "get by processor time %.2fx\n",
                peer, p.insert_cpu_s / k.insert_cpu_s, p.sorted_insert_s / k.sorted_insert_s,
                p.sorted_cpu_s / k.sorted_cpu_s, p.get_cpu_s / k.get_cpu_s);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 1'000'000;
    std::filesystem::path root;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--n")) n = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--batch")) g_batch = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--dir")) root = argv[i + 1];
        else if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    }
    // The run's own directory under the caller's: only what the run made is removed at the end.
    std::filesystem::path base = root.empty() ? std::filesystem::temp_directory_path() : root;
    std::error_code ec;
    const bool made_base = std::filesystem::create_directories(base, ec);
    if (ec) die(fmt::format("cannot make {}: {}", base.string(), ec.message()));
    root = base / fmt::format("kiln-bench-{}", std::random_device{}());
    if (!std::filesystem::create_directory(root, ec) || ec)
        die(fmt::format("cannot make a fresh directory {}: {}", root.string(), ec ? ec.message() : "it exists"));
    Data d = make_data(n);
    std::printf("%zu random inserts (%zu-byte keys, %zu-byte values) in batches of %zu, %zu random gets, one scan\n",
                n, KEY_LEN, VALUE_LEN, g_batch, n);
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    Figures k, r, l;
    if (wanted("kiln")) {
        print("kiln", k = run_kiln(d, root / "kiln"), n);
        print_owned_scan(k);
        print_inserts("kiln", k, n);
    }
    if (wanted("rocksdb")) {
        print("rocksdb", r = run_rocksdb(d, root / "rocksdb"), n);
        print_inserts("rocksdb", r, n);
    }
    if (wanted("lmdb")) {
        print("lmdb", l = run_lmdb(d, root / "lmdb"), n);
        print_inserts("lmdb", l, n);
    }
    if (only.empty()) {
        ratio("rocksdb", k, r);
        ratio("lmdb", k, l);
    }
    std::filesystem::remove_all(root);
    if (made_base) std::filesystem::remove(base, ec);
    return 0;
}
