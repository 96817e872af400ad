// Page cache: start on an empty and an existing directory, reads and writes against a model
// with a tiny cache (pages paged out and pulled back), the fragment limit, id reuse order,
// segment cleaning keeping the file bounded, and concurrent writers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "page_cache_harness.hpp"

namespace kiln {
namespace {

using testing::ScratchDir;
using namespace kiln::testing;

TEST(PageCacheStartTest, EmptyDirectoryGetsMetaAndCounterAndReopenRecoversThem) {
    ScratchDir dir;
    {
        base::log::CaptureSink capture(base::log::Level::Debug);
        auto pc = open_cache(dir.path(), 4096);
        ASSERT_TRUE(pc.has_value()) << pc.error().to_string();
        EXPECT_TRUE(capture.contains("starting log for a totally fresh system"));
        EpochGuard guard;
        auto meta = (*pc)->get_meta(guard);
        ASSERT_TRUE(meta.has_value());
        EXPECT_TRUE(meta->read->update->is_meta());
        auto idgen = (*pc)->get_idgen(guard);
        ASSERT_TRUE(idgen.has_value());
        EXPECT_EQ(idgen->second, 0u);
        EXPECT_EQ((*pc)->next_fresh_pid(), 2u);
        ASSERT_TRUE((*pc)->replace_meta(IVec("tree"), std::nullopt, 7, guard).has_value());
        // A second open of the same directory fails at once.
        auto second = open_cache(dir.path(), 4096);
        ASSERT_FALSE(second.has_value());
        EXPECT_NE(second.error().to_string().find("could not acquire lock on"), std::string::npos);
    }
    for (auto name : {"conf", "db", "blobs"}) EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
    base::log::CaptureSink capture(base::log::Level::Debug);
    auto pc = open_cache(dir.path(), 4096);
    ASSERT_TRUE(pc.has_value()) << pc.error().to_string();
    EXPECT_TRUE(capture.contains("starting log at recovered active offset"));
    EXPECT_EQ((*pc)->next_fresh_pid(), 2u);
    EpochGuard guard;
    auto meta = (*pc)->get_meta(guard);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(std::get<Meta>(meta->read->update->v).inner.at(IVec("tree")), 7u);
    // Mismatches report the current mapping.
    auto mismatch = (*pc)->replace_meta(IVec("tree"), 8, 9, guard);
    ASSERT_TRUE(mismatch.has_value());
    ASSERT_TRUE(mismatch->has_value());
    EXPECT_EQ(**mismatch, std::optional<PageId>(7));
    auto absent = (*pc)->replace_meta(IVec("other"), 3, 9, guard);
    ASSERT_TRUE(absent->has_value());
    EXPECT_EQ(**absent, std::nullopt);
}

TEST(PageCacheTest, ReservedPagesAreRefused) {
    ScratchDir dir;
    auto pc = *open_cache(dir.path(), 4096);
    EpochGuard guard;
    // An id that was never allocated reads as absent, and a read of one in a part of the table
    // that does not exist (an id read from a damaged file, say) leaves it so: each part takes
    // 2 MiB.
    EXPECT_FALSE(*pc->get(pc->next_fresh_pid() + 1, guard));
    for (PageId pid : {PageId{1} << 30, PageTable::MAX_PID - 1}) {
        EXPECT_FALSE(*pc->get(pid, guard)) << pid;
        EXPECT_EQ(pc->table().find(pid), nullptr) << pid;
    }
    for (PageId pid : {META_PID, COUNTER_PID, BATCH_MANIFEST_PID}) {
        auto r = pc->get(pid, guard);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(),
                  "Unsupported: you are not able to iterate over the first couple pages, which are reserved for "
                  "storing metadata and monotonic ID generator info");
    }
    auto meta = *pc->get_meta(guard);
    auto f = pc->free(META_PID, meta, guard);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().to_string(),
              "Unsupported: you are not able to free the first couple pages, which are allocated for system "
              "internal purposes");
}

TEST(PageCacheTest, FreedIdsAreReusedLargestFirstThenFreshOnes) {
    ScratchDir dir;
    auto pc = *open_cache(dir.path(), 4096);
    std::vector<PageId> ids;
    for (int i = 0; i < 8; ++i) {
        EpochGuard guard;
        ids.push_back(pc->allocate(Update{TreeNode{}}, guard)->first);
    }
    EXPECT_EQ(ids.front(), 2u);
    EXPECT_EQ(ids.back(), 9u);
    for (PageId pid : {PageId{5}, PageId{9}}) {
        EpochGuard guard;
        auto view = pc->get(pid, guard);
        ASSERT_TRUE(view.has_value() && view->has_value());
        auto r = pc->free(pid, **view, guard);
        ASSERT_TRUE(r.has_value() && r->ok);
        EpochGuard inner;
        EXPECT_FALSE(*pc->get(pid, inner));  // a freed page reads as absent
    }
    epoch::collect();
    std::vector<PageId> again;
    for (int i = 0; i < 3; ++i) {
        EpochGuard guard;
        again.push_back(pc->allocate(Update{TreeNode{}}, guard)->first);
    }
    EXPECT_EQ(again, (std::vector<PageId>{9, 5, 10}));
}

TEST(PageCacheTest, TenthFragmentTurnsTheNextLinkIntoAReplace) {
    ScratchDir dir;
    auto pc = *open_cache(dir.path(), 4096);
    EpochGuard guard;
    auto [pid, view] = *pc->allocate(Update{TreeNode{}}, guard);
    for (int i = 0; i < 9; ++i) {
        auto r = pc->link(pid, view, Link{Link::Set{IVec(fmt::format("k{}", i)), IVec("v")}}, guard);
        ASSERT_TRUE(r.has_value() && r->ok);
        view = r->view;
    }
    EXPECT_EQ(view.read->cache_infos.size(), 10u);
    EXPECT_EQ(view.read->last_ts(), 10u);
    auto r = pc->link(pid, view, Link{Link::Set{IVec("last"), IVec("v")}}, guard);
    ASSERT_TRUE(r.has_value() && r->ok);
    EXPECT_EQ(r->view.read->cache_infos.size(), 1u);
    EXPECT_EQ(r->view.as_node().key_count(), 10u);
    // A stale view loses against the newer record and gets its link back.
    auto stale = pc->link(pid, view, Link{Link::Set{IVec("x"), IVec("y")}}, guard);
    ASSERT_TRUE(stale.has_value());
    EXPECT_FALSE(stale->ok);
    ASSERT_TRUE(stale->rejected.has_value());
    EXPECT_EQ(stale->view.read, r->view.read);
}

TEST(PageCacheStressTest, TinyCacheModelCheckWithCleaning) { run_model_stress(1500, 3, true); }

TEST(LruTest, SizeClassesShardsAndEviction) {
    EXPECT_EQ(Lru(256).shard_capacity(), 1u);
    EXPECT_EQ(Lru(1ull << 30).shard_capacity(), 4u << 20);
    const std::pair<std::uint64_t, std::uint64_t> classes[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}};
    for (auto [size, accounted] : classes) EXPECT_EQ(Lru::accounted_size(size), accounted) << size;

    // Shard 5 holds pages 5 and 261; with a 1-byte share the older one is evicted at the drain
    // that the 65th access of the shard triggers.
    EpochGuard guard;
    Lru lru(256);
    std::vector<PageId> evicted;
    for (int i = 0; i < 64; ++i) {
        auto out = lru.accessed(i % 2 == 0 ? 5 : 261, 100, guard);
        evicted.insert(evicted.end(), out.begin(), out.end());
    }
    EXPECT_TRUE(evicted.empty());
    evicted = lru.accessed(261, 100, guard);
    EXPECT_FALSE(evicted.empty());
    for (PageId p : evicted) EXPECT_TRUE(p == 5 || p == 261) << p;
    // A shard whose only page exceeds its share evicts nothing; page 0 with a size of 0 (the
    // smallest record there is) is drained like any other.
    Lru alone(256);
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(alone.accessed(7, 1000, guard).empty());
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(alone.accessed(0, 0, guard).empty());
}

// Threads record accesses into the same shards at once. A page leaves a list only after an
// access put it there, so no page is evicted more often than it was accessed (a lost, doubled
// or misread record breaks this), and only accessed pages are evicted.
TEST(LruTest, ConcurrentAccessesEvictOnlyWhatTheyPutIn) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    Lru lru(256 * 256);  // 256 bytes per shard: two pages of 128
    std::vector<std::vector<PageId>> evicted(kThreads);
    std::vector<std::map<PageId, int>> accessed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(static_cast<std::uint64_t>(t));
            for (int round = 0; round < kRounds; ++round) {
                EpochGuard guard;
                const PageId pid = rng() % 2 + 256 * (rng() % 6);  // six pages in each of shards 0 and 1
                ++accessed[t][pid];
                auto out = lru.accessed(pid, 128, guard);
                evicted[t].insert(evicted[t].end(), out.begin(), out.end());
            }
        });
    for (auto& th : threads) th.join();
    std::map<PageId, int> budget;
    for (const auto& m : accessed)
        for (const auto& [pid, n] : m) budget[pid] += n;
    std::size_t total = 0;
    for (const auto& list : evicted)
        for (PageId p : list) {
            ++total;
            EXPECT_GE(--budget[p], 0) << "page " << p << " evicted more often than accessed";
        }
    // 12,000 accesses of 12 pages with room for 4: most accesses find their page out and evict.
    EXPECT_GT(total, 4000u);
}

// A page read between streams of other pages of its shard, whose reads are left out whenever
// `recent` allows, is never evicted, though the shard evicts all the time; and most of its
// reads are left out.
TEST(LruTest, ReadsLeftOutWhileRecentNeverLetThePageBeEvicted) {
    EpochGuard guard;
    Lru lru(256 * 64 * 64);  // 64 pages of 64 bytes in each shard
    const PageId hot = 3;
    std::uint32_t stamp = 0;
    int reads = 0, accounted = 0;
    std::size_t evictions = 0;
    for (int i = 0; i < 20000; ++i) {
        for (PageId p : lru.accessed(hot + 256 * (1 + i), 64, guard)) {  // a new page of the shard
            ++evictions;
            ASSERT_NE(p, hot) << "after " << i << " accesses, " << accounted << " of them of the page";
        }
        if (i % 4 != 0) continue;
        ++reads;
        if (lru.recent(hot, stamp, guard)) continue;
        ++accounted;
        for (PageId p : lru.accessed(hot, 64, guard, &stamp)) {
            ++evictions;
            ASSERT_NE(p, hot) << "after " << i << " accesses";
        }
    }
    EXPECT_GT(evictions, 15000u);
    EXPECT_LT(accounted, reads / 2);
    EXPECT_FALSE(lru.recent(hot, 0, guard));
}

// The cleaner moves a leaf as it is: the moved copy takes over the shares of the entries
// instead of a count update for each, so until the old version is reclaimed a value has the
// caller's share and one more, not one per version; an old version someone holds takes its own
// back and reads whole after the move.
TEST(PageCacheTest, LeafMovedByTheCleanerTakesOverItsEntriesShares) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "old version held" : "old version not held");
        ScratchDir dir;
        auto pc = *open_cache(dir.path(), 1 << 16);
        Model model;
        for (int i = 0; i < 6; ++i) model[fmt::format("k{}", i)] = std::string(100, static_cast<char>('a' + i));
        IVec value;
        const Page* old = nullptr;
        PageId pid = 0;
        {
            EpochGuard guard;
            auto [id, view] = *pc->allocate(Update{node_of(model)}, guard);
            pid = id;
            value = view.as_node().leaf().values[3];
            old = view.read;
            if (held) old->hold();
            ASSERT_TRUE(pc->rewrite_page(pid, view.read->cache_infos[0].pointer.offset, guard).has_value());
            EXPECT_NE(pc->table().traverse(pid).load(), old) << "the leaf was not moved";
            EXPECT_EQ(value.use_count(), held ? 3u : 2u);
        }
        for (int i = 0; i < 2000 && value.use_count() != (held ? 3u : 2u); ++i) epoch::collect();
        EXPECT_EQ(value.use_count(), held ? 3u : 2u);
        if (held) {
            EXPECT_EQ(model_of(std::get<TreeNode>(old->update->v)), model);
            Page::let_go(old);
            for (int i = 0; i < 2000 && value.use_count() != 2u; ++i) epoch::collect();
            EXPECT_EQ(value.use_count(), 2u);
        }
        EpochGuard guard;
        auto back = pc->get(pid, guard);
        ASSERT_TRUE(back.has_value() && back->has_value());
        EXPECT_EQ(model_of((*back)->as_node()), model);
    }
}

// A cached leaf's record carries handles of its keys and values after it, which a get
// searches instead of the node's arrays: made by the record's first read, not by the write
// that built it, in order, as aliases of the node's own entries (the same bytes in place), for
// every way a leaf record is built; a leaf too long for the copy carries none.
TEST(PageCacheTest, EveryLeafRecordCarriesItsEntriesAfterIt) {
    auto leaf_model = [](int n) {
        Model m;
        for (int i = 0; i < n; ++i) m[fmt::format("k{:02}", i)] = std::string(40 + i, static_cast<char>('a' + i % 26));
        return m;
    };
    struct Case {
        const char* name;
        int keys;
        // Builds the leaf's next record from `view`, its record holding leaf_model(keys).
        std::function<void(PageCache&, PageId, PageView&, const EpochGuard&)> build;
    };
    auto linked = [](PageCache& pc, PageId pid, PageView& view, const EpochGuard& guard, Link link) {
        auto r = pc.link(pid, view, std::move(link), guard);
        EXPECT_TRUE(r.has_value() && r->ok);
        view = r->view;
    };
    const std::vector<Case> cases = {
        {"allocated", 5, [](PageCache&, PageId, PageView&, const EpochGuard&) {}},
        {"allocated, longest copied", 16, [](PageCache&, PageId, PageView&, const EpochGuard&) {}},
        {"allocated, too long to copy", 17, [](PageCache&, PageId, PageView&, const EpochGuard&) {}},
        {"key set by a delta", 7,
         [&](PageCache& pc, PageId pid, PageView& view, const EpochGuard& guard) {
             linked(pc, pid, view, guard, Link{Link::Set{IVec("k03"), IVec(std::string(70, 'z'))}});
             linked(pc, pid, view, guard, Link{Link::Set{IVec("k10"), IVec("short")}});
         }},
        {"key removed by a delta", 7,
         [&](PageCache& pc, PageId pid, PageView& view, const EpochGuard& guard) {
             linked(pc, pid, view, guard, Link{Link::Del{IVec("k00")}});
         }},
        {"replaced", 4,
         [](PageCache& pc, PageId pid, PageView& view, const EpochGuard& guard) {
             Model m{{"a", "1"}, {"b", std::string(300, 'b')}, {"c", ""}};
             auto r = pc.replace(pid, view, node_of(m), guard);
             EXPECT_TRUE(r.has_value() && r->ok);
             view = r->view;
         }},
        {"moved by the cleaner", 9,
         [](PageCache& pc, PageId pid, PageView& view, const EpochGuard& guard) {
             EXPECT_TRUE(pc.rewrite_page(pid, view.read->cache_infos[0].pointer.offset, guard).has_value());
         }},
        {"paged out and read back", 6,
         [&](PageCache& pc, PageId pid, PageView& view, const EpochGuard& guard) {
             linked(pc, pid, view, guard, Link{Link::Set{IVec("k01"), IVec("again")}});
             EXPECT_TRUE(pc.page_out({pid}, guard).has_value());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        auto pc = *open_cache(dir.path(), 1 << 16);
        EpochGuard guard;
        auto [pid, view] = *pc->allocate(Update{node_of(leaf_model(c.keys))}, guard);
        c.build(*pc, pid, view, guard);
        auto got = pc->get(pid, guard);
        ASSERT_TRUE(got.has_value() && got->has_value());
        const Page& page = *(*got)->read;
        const Leaf& leaf = (*got)->as_node().leaf();
        const std::size_t n = leaf.keys.size();
        EXPECT_TRUE(page.mirrored_keys().empty()) << "copied before any read";
        page.make_mirror();
        page.make_mirror();  // a second read finds it made
        ASSERT_EQ(page.mirrored_keys().size(), n <= Page::kMirroredEntries ? n : 0u);
        ASSERT_EQ(page.mirrored_values().size(), page.mirrored_keys().size());
        for (std::size_t i = 0; i < page.mirrored_keys().size(); ++i) {
            const IVec& key = page.mirrored_keys()[i];
            const IVec& value = page.mirrored_values()[i];
            EXPECT_EQ(key, leaf.keys[i]) << i;
            EXPECT_EQ(value, leaf.values[i]) << i;
            // A long value's copy is a handle on the node's own buffer.
            if (!value.is_inline()) {
                EXPECT_EQ(value.data(), leaf.values[i].data()) << i;
            }
        }
    }
}

// A write unit builds its leaves with room for the copy only where the version it replaces was
// read: a new page has none, a read of a record without room notes that it was read, and the
// page's next version then has room again. Records written the usual way always have it.
TEST(PageCacheTest, LeafRecordsOfUnitWritesTakeRoomForTheCopyOnlyOnceRead) {
    Model m;
    for (int i = 0; i < 6; ++i) m[fmt::format("k{}", i)] = std::string(30, static_cast<char>('a' + i));
    struct Case {
        const char* name;
        MirrorRoom allocated;        // how the page's first record is built
        bool read;                   // that record is read before the write
        std::optional<MirrorRoom> written;  // the write over it, if any
        bool copied;                 // the page's last record copies its entries at its first read
    };
    const std::vector<Case> cases = {
        {"new page of a unit", MirrorRoom::IfRead, false, std::nullopt, false},
        {"new page written the usual way", MirrorRoom::Always, false, std::nullopt, true},
        {"unit write over an unread record without room", MirrorRoom::IfRead, false, MirrorRoom::IfRead, false},
        {"unit write over an unread record with room", MirrorRoom::Always, false, MirrorRoom::IfRead, false},
        {"unit write over a record read without room", MirrorRoom::IfRead, true, MirrorRoom::IfRead, true},
        {"unit write over a record whose copy was made", MirrorRoom::Always, true, MirrorRoom::IfRead, true},
        {"usual write over an unread record without room", MirrorRoom::IfRead, false, MirrorRoom::Always, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        auto pc = *open_cache(dir.path(), 1 << 16);
        EpochGuard guard;
        auto [pid, view] = *pc->allocate(Update{node_of(m)}, guard, c.allocated);
        EXPECT_FALSE(view.read->was_read());
        if (c.read) {
            view.read->make_mirror();
            EXPECT_TRUE(view.read->was_read());
        }
        if (c.written) {
            auto r = pc->replace(pid, view, node_of(m), guard, *c.written);
            ASSERT_TRUE(r.has_value() && r->ok);
            view = r->view;
            EXPECT_FALSE(view.read->was_read());
        }
        auto got = pc->get(pid, guard);
        ASSERT_TRUE(got.has_value() && got->has_value());
        const Page& record = *(*got)->read;
        EXPECT_EQ(&record, view.read);
        record.make_mirror();
        EXPECT_TRUE(record.was_read());
        EXPECT_EQ(record.mirrored_keys().size(), c.copied ? m.size() : 0u);
        EXPECT_EQ(model_of((*got)->as_node()), m);
    }
}

TEST(PageCacheTest, PagedOutPageReadsBackTheSameNodeFromItsFragments) {
    ScratchDir dir;
    auto pc = *open_cache(dir.path(), 4096);
    EpochGuard guard;
    auto [pid, view] = *pc->allocate(Update{TreeNode{}}, guard);
    Model model;
    for (int i = 0; i < 3; ++i) {
        std::string value(i == 1 ? 2000 : 5, 'z');  // one link goes to a blob file
        auto r = pc->link(pid, view, Link{Link::Set{IVec(fmt::format("k{}", i)), IVec(value)}}, guard);
        ASSERT_TRUE(r.has_value() && r->ok);
        view = r->view;
        model[fmt::format("k{}", i)] = value;
    }
    EXPECT_TRUE(view.read->cache_infos[2].pointer.is_blob());
    ASSERT_TRUE(pc->page_out({pid, META_PID}, guard).has_value());
    EXPECT_FALSE(pc->table().traverse(pid).load()->update.has_value());
    EXPECT_TRUE(pc->table().traverse(META_PID).load()->update.has_value());  // never paged out
    auto back = pc->get(pid, guard);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(model_of((*back)->as_node()), model);
    EXPECT_EQ((*back)->read->cache_infos, view.read->cache_infos);
}

TEST(PageCacheTest, UnreadableFragmentIsAnErrorNotAnAbort) {
    ScratchDir dir;
    auto pc = *open_cache(dir.path(), 4096);
    EpochGuard guard;
    auto [pid, view] = *pc->allocate(Update{TreeNode{}}, guard);
    auto r = pc->link(pid, view, Link{Link::Set{IVec("big"), IVec(std::string(3000, 'b'))}}, guard);
    ASSERT_TRUE(r.has_value() && r->ok);
    const Lsn blob = r->view.read->cache_infos.back().pointer.blob_lsn;
    ASSERT_TRUE(pc->log().flush().has_value());
    ASSERT_TRUE(pc->page_out({pid}, guard).has_value());
    std::filesystem::remove(pc->config()->blob_path(blob));
    auto got = pc->get(pid, guard);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().io_error()->kind(), IoErrorKind::NotFound);
    // The page stays paged out and other pages are unaffected.
    EXPECT_FALSE(pc->table().traverse(pid).load()->update.has_value());
    auto [other, other_view] = *pc->allocate(Update{TreeNode{}}, guard);
    EXPECT_TRUE(pc->get(other, guard)->has_value());
}

TEST(PageCacheTest, MessageNamingAnotherPageIsCorruption) {
    ScratchDir dir;
    auto pc = *open_cache(dir.path(), 4096);
    EpochGuard guard;
    auto [pid, view] = *pc->allocate(Update{TreeNode{}}, guard);
    ASSERT_TRUE(pc->log().flush().has_value());
    const CacheInfo ci = view.read->cache_infos.front();
    // Rewrite the message on disk so that it names another page, with a valid checksum.
    std::vector<std::uint8_t> msg(ci.log_size);
    ASSERT_TRUE(pc->config().file->pread_exact(msg, ci.pointer.offset).has_value());
    auto header = *decode_message_header(msg);
    const std::size_t header_len = message_header_len(header);
    ASSERT_EQ(msg[header_len - 1], pid);  // a one-byte pid varint
    msg[header_len - 1] = static_cast<std::uint8_t>(pid + 1);
    seal_message_checksum(msg.data(), header_len, msg.size() - header_len);
    ASSERT_TRUE(pc->config().file->pwrite_all(msg, ci.pointer.offset).has_value());
    ASSERT_TRUE(pc->page_out({pid}, guard).has_value());
    auto got = pc->get(pid, guard);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Error::corruption(ci.pointer));
}

TEST(PageCacheTest, AccountantErrorAfterAWonSwapKeepsTheChangeDurable) {
    ScratchDir dir;
    PageId pid;
    {
        auto pc = *open_cache(dir.path(), 4096);
        EpochGuard guard;
        auto [id, view] = *pc->allocate(Update{TreeNode{}}, guard);
        pid = id;
        TreeNode node;
        node.data = Leaf{{IVec("kept")}, {IVec("yes")}};
        pc->log().iobufs().accountant().fail_next_mark_replace_for_testing(Error::reportable_bug("injected"));
        auto r = pc->replace(pid, view, node, guard);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::reportable_bug("injected"));
        // The new record is live and the database goes on.
        EXPECT_EQ((*pc->get(pid, guard))->as_node(), node);
        EXPECT_TRUE(pc->config()->check_global_error().has_value());
    }
    // The message was completed as valid, so the change survives a restart.
    auto pc = open_cache(dir.path(), 4096);
    ASSERT_TRUE(pc.has_value()) << pc.error().to_string();
    EpochGuard guard;
    auto got = (*pc)->get(pid, guard);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(model_of((**got).as_node()), (Model{{"kept", "yes"}}));
}

TEST(PageCacheConcurrencyTest, MixedWritersReadersPagingAndCleaning) {
    ScratchDir dir;
    auto pc = *open_cache(dir.path(), 2048, 256);
    std::vector<PageId> pages;
    for (int i = 0; i < 6; ++i) {
        EpochGuard guard;
        pages.push_back(pc->allocate(Update{TreeNode{}}, guard)->first);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(100 + t);
            for (int i = 0; i < 150; ++i) {
                PageId pid = pages[rng() % pages.size()];
                EpochGuard guard;
                auto got = pc->get(pid, guard);
                if (!got.has_value() || !got->has_value()) {
                    failures++;
                    continue;
                }
                PageView view = **got;
                int roll = static_cast<int>(rng() % 10);
                if (roll < 5) {
                    auto r = pc->link(pid, view, Link{Link::Set{IVec(fmt::format("k{}", rng() % 20)), IVec("v")}}, guard);
                    if (!r.has_value()) failures++;
                } else if (roll < 7) {
                    TreeNode node = view.as_node();
                    auto r = pc->replace(pid, view, std::move(node), guard);
                    if (!r.has_value()) failures++;
                } else if (roll < 9) {
                    if (!pc->page_out({pid}, guard).has_value()) failures++;
                } else {
                    if (!pc->clean_step(guard).has_value()) failures++;
                    if (!pc->log().flush().has_value()) failures++;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (PageId pid : pages) {
        EpochGuard guard;
        auto got = pc->get(pid, guard);
        ASSERT_TRUE(got.has_value() && got->has_value());
    }
}

TEST(PageCacheConcurrencyTest, ConcurrentLinksAllLand) {
    ScratchDir dir;
    auto pc = *open_cache(dir.path(), 4096, 4096);
    std::vector<PageId> pages;
    for (int i = 0; i < 4; ++i) {
        EpochGuard guard;
        pages.push_back(pc->allocate(Update{TreeNode{}}, guard)->first);
    }
    constexpr int kThreads = 12, kPerThread = 120;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                PageId pid = pages[static_cast<std::size_t>(i + t) % pages.size()];
                Link l{Link::Set{IVec(fmt::format("t{:02}i{:03}", t, i)), IVec("v")}};
                for (;;) {
                    EpochGuard guard;
                    auto got = pc->get(pid, guard);
                    ASSERT_TRUE(got.has_value() && got->has_value());
                    auto r = pc->link(pid, **got, l, guard);
                    ASSERT_TRUE(r.has_value()) << r.error().to_string();
                    if (r->ok) break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    std::size_t total = 0;
    for (PageId pid : pages) {
        EpochGuard guard;
        total += (*pc->get(pid, guard))->as_node().key_count();
    }
    EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
}

// First-time ids drawn on many threads at once, each written while others are: every id is
// handed out once, each page holds what its own allocation wrote, and after a restart (whose
// log holds the first messages in whatever order the writers reached it) every page reads back
// the same and the next fresh id follows the last one handed out. A segment small enough that
// the writers roll the log buffers often, with leaves of a few hundred bytes, widens the window
// in which two allocations overlap.
TEST(PageCacheConcurrencyTest, FreshIdsDrawnSideBySideAreDistinctAndRecoverWhole) {
    ScratchDir dir;
    constexpr int kThreads = 8, kPerThread = 150;
    std::vector<std::vector<PageId>> ids(kThreads);
    auto contents = [](int t, int i) {
        return Model{{fmt::format("t{:02}i{:03}", t, i), std::string(64 + (t * 7 + i) % 200, static_cast<char>('a' + t))}};
    };
    PageId next = 0;
    {
        auto pc = *open_cache(dir.path(), 1 << 14);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    EpochGuard guard;
                    auto got = pc->allocate(Update{node_of(contents(t, i))}, guard);
                    ASSERT_TRUE(got.has_value()) << got.error().to_string();
                    ASSERT_EQ(model_of(got->second.as_node()), contents(t, i));
                    ids[static_cast<std::size_t>(t)].push_back(got->first);
                }
            });
        }
        for (auto& th : threads) th.join();
        ASSERT_TRUE(pc->log().flush().has_value());
        next = pc->next_fresh_pid();
    }
    std::set<PageId> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), 2u);
    EXPECT_EQ(*all.rbegin() + 1, next);
    auto pc = *open_cache(dir.path(), 1 << 14);
    EXPECT_EQ(pc->next_fresh_pid(), next);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const PageId pid = ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
            EpochGuard guard;
            auto got = pc->get(pid, guard);
            ASSERT_TRUE(got.has_value() && got->has_value()) << "pid " << pid;
            ASSERT_EQ(model_of((*got)->as_node()), contents(t, i)) << "pid " << pid;
        }
    }
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

TEST(PageTableDeathTest, IdsBeyondTheTableAndDoubleInsertsStop) {
    PageTable table;
    EXPECT_EQ(&table.traverse(PageTable::MAX_PID - 1), &table.traverse(PageTable::MAX_PID - 1));
    EXPECT_DEATH(table.traverse(PageTable::MAX_PID), "");
    table.insert(3, new Page{});
    EXPECT_DEATH(table.insert(3, new Page{}), "");
}

}  // namespace
}  // namespace kiln
