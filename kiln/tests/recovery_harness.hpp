// Recovery test harness: writes a database through the engine's log, records every message it
// completed, and computes the page states a correct recovery must find for a given cut.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "log_harness.hpp"
#include "pagecache/snapshot.hpp"

namespace kiln {
inline void PrintTo(const PageState& st, std::ostream* os) {
    if (auto* p = std::get_if<PageState::Present>(&st.v))
        *os << "Present(" << p->base.lsn << " +" << p->frags.size() << ")";
    else if (auto* f = std::get_if<PageState::Free>(&st.v))
        *os << "Free(" << f->lsn << ")";
    else
        *os << "Uninitialized";
}
}  // namespace kiln

namespace kiln::testing {

struct Written {
    PageId pid;
    LogKind kind;
    Lsn lsn;
    DiskPtr pointer;
    std::uint64_t size;
};

inline Result<RunningConfig> open_dir(const std::filesystem::path& dir, std::uint64_t S) {
    Config config;
    config.path(dir).segment_size(S);
    return open_running_config(config);
}

// Flushes the log and stops it, leaving the data file as a crash right after the flush leaves
// it: a clean close also records the stable lsn it reached in the newest segment header, after
// which no damage to the last messages passes for a tear, and the tests tear them as only a
// crash can.
inline void flush_and_crash(std::unique_ptr<Log>& log, const RunningConfig& running) {
    EXPECT_TRUE(log->flush().has_value());
    auto crashed = *read_whole_file(running->db_path());
    log.reset();
    std::ofstream(running->db_path(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(crashed.data()), static_cast<std::streamsize>(crashed.size()));
}

// Writes a deterministic workload: page ids first appear in increasing order as Replace, then
// links (some large enough for blob files), occasional replaces, frees and aborted messages.
inline std::vector<Written> write_workload(const std::filesystem::path& dir, std::uint64_t S, int messages,
                                           std::uint64_t seed = 7) {
    std::vector<Written> out;
    auto running = *open_dir(dir, S);
    auto snap = *recover_snapshot(running);
    auto log = *Log::start(running, snap);
    std::mt19937_64 rng(seed);
    PageId next_pid = 0;
    std::set<PageId> live;
    std::uint64_t flushed_segment = 0;
    for (int i = 0; i < messages; ++i) {
        int roll = static_cast<int>(rng() % 100);
        PageId pid;
        LogKind kind;
        Update update;
        if (live.empty() || roll < 15) {
            pid = next_pid++;
            kind = LogKind::Replace;
            TreeNode node;
            node.data = Leaf{{IVec(fmt::format("k{}", pid))}, {IVec(std::string(rng() % 40, 'n'))}};
            update = Update{node};
        } else {
            auto it = live.begin();
            std::advance(it, static_cast<long>(rng() % live.size()));
            pid = *it;
            if (roll < 20) {
                kind = LogKind::Free;
                update = Update{FreeMarker{}};
            } else if (roll < 28) {
                kind = LogKind::Replace;
                update = Update{TreeNode{}};
            } else {
                kind = LogKind::Link;
                std::size_t len = roll < 36 ? S / 4 + rng() % 200 : rng() % 60;
                update = set_link(fmt::format("x{}", i), len);
            }
        }
        auto r = log->reserve(kind, pid, update);
        EXPECT_TRUE(r.has_value());
        if (roll % 9 == 0 && kind != LogKind::Replace) {
            EXPECT_TRUE(r->abort().has_value());
            continue;
        }
        CacheInfo ci{1, r->lsn(), r->pointer(), r->log_size()};
        log->iobufs().accountant().sa_defer_mark_link(pid, ci);
        out.push_back({pid, kind, r->lsn(), r->pointer(), r->log_size()});
        EXPECT_TRUE(r->complete().has_value());
        // The first message of each segment is made durable at once, so that the headers of
        // the segments after it record a stable lsn at least that high, whatever the pace of
        // the IO threads (the tests of damage below the stable mark need one well inside the
        // log). The messages stay where they are: a flush only seals the buffer.
        if (const auto segment = static_cast<std::uint64_t>(r->lsn()) / S; segment != flushed_segment) {
            flushed_segment = segment;
            EXPECT_TRUE(log->flush().has_value());
        }
        if (kind == LogKind::Free) live.erase(pid);
        else live.insert(pid);
    }
    flush_and_crash(log, running);
    return out;
}

// The page states recovery must rebuild from the messages `keep` selects (in lsn order).
inline std::vector<PageState> model_pages(const std::vector<Written>& written,
                                          const std::function<bool(const Written&)>& keep) {
    std::vector<PageState> pt;
    const Written* last_kept = nullptr;
    for (const auto& w : written) {
        if (!keep(w)) continue;
        last_kept = &w;
        if (pt.size() <= w.pid) pt.resize(w.pid + 1);
        auto& st = pt[w.pid];
        SnapshotFragment frag{w.lsn, w.pointer, w.size};
        if (w.kind == LogKind::Replace) st = PageState{PageState::Present{frag, {}}};
        else if (w.kind == LogKind::Free) st = PageState{PageState::Free{w.lsn, w.pointer}};
        else if (auto* p = std::get_if<PageState::Present>(&st.v)) p->frags.push_back(frag);
    }
    while (!pt.empty() && std::holds_alternative<PageState::Uninitialized>(pt.back().v)) pt.pop_back();
    // Ids no kept message mentions are free, their marker at the newest kept message.
    for (auto& st : pt)
        if (std::holds_alternative<PageState::Uninitialized>(st.v))
            st = PageState{PageState::Free{last_kept->lsn, last_kept->pointer}};
    return pt;
}

// Copies the database folder `from` into `to` (which must not exist yet), file by file through
// the engine's own reads and writes. std::filesystem::copy is not used: a signal handled without
// SA_RESTART (libFuzzer's timeout alarm, for one) can interrupt its in-kernel copy, which it then
// reports as a failure instead of resuming; the engine's reads and writes resume after EINTR.
inline void copy_db(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    fs::create_directory(to);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / fs::relative(entry.path(), from);
        if (entry.is_directory()) {
            fs::create_directory(target);
            continue;
        }
        auto bytes = read_whole_file(entry.path());
        if (!bytes) throw std::runtime_error("copy_db: cannot read " + entry.path().string());
        const auto mode = static_cast<unsigned>(entry.status().permissions() & fs::perms::mask);
        if (!write_whole_file(target, *bytes, mode, /*exclusive=*/true, /*sync=*/false))
            throw std::runtime_error("copy_db: cannot write " + target.string());
    }
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) { return *read_whole_file(p); }

inline void put_bytes(const std::filesystem::path& p, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string describe(const std::vector<PageState>& pt) {
    std::string s;
    for (std::size_t i = 0; i < pt.size(); ++i) {
        s += fmt::format("{}:", i);
        if (auto* p = std::get_if<PageState::Present>(&pt[i].v))
            s += fmt::format("P{}+{} ", p->base.lsn, p->frags.size());
        else if (auto* f = std::get_if<PageState::Free>(&pt[i].v))
            s += fmt::format("F{} ", f->lsn);
        else
            s += "U ";
    }
    return s;
}

// Recovers a copy of `source` after `damage`, and checks its pages against `keep`.
inline void expect_recovers_to(const std::filesystem::path& source, std::uint64_t S,
                               const std::vector<Written>& written,
                               const std::function<void(const std::filesystem::path&)>& damage,
                               const std::function<bool(const Written&)>& keep) {
    ScratchDir scratch;
    auto dir = scratch.path() / "db";
    copy_db(source, dir);
    damage(dir);
    auto running = open_dir(dir, S);
    ASSERT_TRUE(running.has_value()) << running.error().to_string();
    auto snap = recover_snapshot(*running);
    ASSERT_TRUE(snap.has_value()) << snap.error().to_string();
    auto expected = model_pages(written, keep);
    EXPECT_EQ(snap->pt, expected) << "got      " << describe(snap->pt) << "\nexpected " << describe(expected);
    // The recovered log must accept new writes where it resumes and read back after another
    // recovery.
    auto log = Log::start(*running, *snap);
    ASSERT_TRUE(log.has_value()) << log.error().to_string();
    Lsn lsn;
    {
        auto r = (*log)->reserve(LogKind::Replace, expected.size(), Update{TreeNode{}});
        ASSERT_TRUE(r.has_value());
        lsn = r->lsn();
        ASSERT_TRUE(r->complete().has_value());
    }
    ASSERT_TRUE((*log)->flush().has_value());
    log->reset();
    running = base::fail(Error::corruption());
    auto again = open_dir(dir, S);
    ASSERT_TRUE(again.has_value());
    auto snap2 = recover_snapshot(*again);
    ASSERT_TRUE(snap2.has_value()) << snap2.error().to_string();
    ASSERT_EQ(snap2->pt.size(), expected.size() + 1);
    auto* fresh = std::get_if<PageState::Present>(&snap2->pt.back().v);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->base.lsn, lsn);
    EXPECT_EQ(std::vector<PageState>(snap2->pt.begin(), snap2->pt.end() - 1), expected);
}

// A snapshot as the snapshot tests encode it: one present page with `deltas` fragments in
// blob files and one free page, stable at 0xA00014 with segment 4096 active.
inline Snapshot sample_snapshot(int deltas) {
    Snapshot s;
    s.stable_lsn = 0xA00014;
    s.active_segment = 4096;
    PageState::Present p;
    p.base = {20, DiskPtr::inline_at(20), 30};
    for (int i = 0; i < deltas; ++i) p.frags.push_back({100 + i, DiskPtr::blob_at(100 + i, 100 + i), 8});
    s.pt.push_back(PageState{p});
    s.pt.push_back(PageState{PageState::Free{77, DiskPtr::inline_at(77)}});
    return s;
}

}  // namespace kiln::testing
