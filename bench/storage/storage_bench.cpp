// Cost of one node write as the number of nodes sharing its property value grows.
//
// Every node written carries the property ("group", "same"), so all of them share one
// property-index entry, and each write also commits a node version (record, version list,
// timestamp key). Prints the mean time per write over the writes just before 10k and just
// before 100k nodes, per engine, and their ratio: a ratio near 1 means the cost does not grow
// with the entry's size beyond the copy the stored layout forces.
//
//   storage-bench [nodes=100000]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "storage/kv/memory_engine.hpp"
#ifdef VETCH_BENCH_WITH_KILN
#include "kiln/config.hpp"
#include "storage/kv/kiln/kiln_engine.hpp"
#endif
#include "storage/storage.hpp"

using namespace vetchdb;
using namespace vetchdb::storage;

namespace {

Uuid node_id(std::uint64_t n) {
    Uuid id;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    id.bytes[0] = 0x42;
    return id;
}

void run(const char* engine_name, KvEngineHandle engine, std::uint64_t total) {
    auto storage = Storage::open(engine, StorageProfile::Default).value();
    const auto shared = PropertyValue::string("same");
    const std::uint64_t window = 1000;
    double at_10k = 0, at_end = 0;
    auto window_start = std::chrono::steady_clock::now();
    for (std::uint64_t n = 1; n <= total; ++n) {
        Node node{node_id(n), "Item", {{"group", shared}}, NodeKind::Individual};
        VersionedNode version{node.id, 1, n, node, std::nullopt, n, std::nullopt};
        if (!storage->commit_node_version(node, version, std::nullopt) ||
            !storage->add_to_property_index("group", shared, node.id)) {
            std::fprintf(stderr, "write %llu failed\n", static_cast<unsigned long long>(n));
            std::exit(1);
        }
        if (n % window == 0) {
            auto now = std::chrono::steady_clock::now();
            double per_write = std::chrono::duration<double, std::micro>(now - window_start).count() / window;
            if (n == 10'000) at_10k = per_write;
            if (n == total) at_end = per_write;
            window_start = now;
        }
    }
    std::printf("%-8s per write at 10k nodes: %8.2f us   at %lluk nodes: %8.2f us   ratio %.2f\n", engine_name,
                at_10k, static_cast<unsigned long long>(total / 1000), at_end, at_10k > 0 ? at_end / at_10k : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    if (total < 10'000) total = 10'000;
    run("memory", MemoryEngine::create(), total);
#ifdef VETCH_BENCH_WITH_KILN
    auto db = kiln::Db::open(kiln::Config().temporary(true));
    if (!db) {
        std::fprintf(stderr, "kiln: %s\n", db.error().to_string().c_str());
        return 1;
    }
    run("kiln", std::make_shared<KilnEngine>(std::move(*db)), total);
#endif
    return 0;
}
