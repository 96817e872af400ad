// Test harness for the log write path: builds a log over a fresh directory through the same
// steps start-up uses, drives it from many threads, and decodes the data file with a decoder
// written independently of the engine's (its own varint reader and zlib's CRC-32).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "file_io.hpp"
#include "pagecache/blob_io.hpp"
#include "pagecache/logger.hpp"
#include "test_util.hpp"

namespace kiln::testing {

// Members are destroyed in reverse order of declaration, so the log goes first, then the running
// configuration, and the directory last. Keep this order, since the log works on files inside that
// directory.
struct LogWorld {
    ScratchDir dir;
    RunningConfig running;
    std::unique_ptr<Log> log;

    // The checks are EXPECT because gtest's fatal assertions cannot be used in a constructor.
    explicit LogWorld(std::uint64_t segment_size) {
        Config config;
        config.path(dir.path()).segment_size(segment_size);
        auto r = open_running_config(config);
        EXPECT_TRUE(r.has_value());
        running = *r;
        auto sa = SegmentAccountant::start(running, Snapshot{}, std::make_shared<SegmentCleaner>());
        EXPECT_TRUE(sa.has_value());
        // The offset for the segment at lsn 0 must be taken before the accountant is moved into
        // IoBufs on the next line.
        LogOffset lid = *sa->next(0);
        log = std::make_unique<Log>(IoBufs::start(running, std::move(*sa), lid, 0, false));
    }
};

// One decoded message of the data file.
struct DecodedMessage {
    Lsn lsn;
    LogOffset lid;
    std::uint8_t kind;
    std::uint64_t pid;
    std::vector<std::uint8_t> payload;
};

// Faults are collected as text so that one run can report how many there are. Caps are checked but
// not stored among the messages.
struct DecodedLog {
    std::map<Lsn, DecodedMessage> messages;
    std::vector<std::string> faults;
};

// Reads n bytes as a little-endian number, starting from the highest one: bytes 0x34 0x12 with n =
// 2 give 0x1234. n may be at most 8.
inline std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Varint as the format defines it; false when the bytes run out.
inline bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
    if (p >= end) return false;
    std::uint8_t b = *p;
    // The first byte decides the total length: up to 240 it is the value itself, 241 to 248 take 2
    // bytes, 249 takes 3, and 250 to 255 take 4 to 9. For example 241, 10 decodes to 250, and 249,
    // 0, 5 to 2293.
    int n = b <= 240 ? 1 : b <= 248 ? 2 : b == 249 ? 3 : b - 250 + 4;
    if (end - p < n) return false;
    if (n == 1) out = b;
    else if (n == 2) out = 240 + 256ull * (b - 241) + p[1];
    else if (n == 3) out = 2288 + 256ull * p[1] + p[2];
    else out = le(p + 1, n - 1);
    // The cursor moves only on success, so successive calls on the same p read adjacent fields.
    p += n;
    return true;
}

// Walks every segment slot of the file up to lsn `last_lsn` (inclusive); every message must be
// intact, its segment number right, and messages contiguous until a cap or the end.
inline DecodedLog decode_log(const std::filesystem::path& db, std::uint64_t S, Lsn last_lsn) {
    DecodedLog out;
    auto file = *read_whole_file(db);
    for (std::uint64_t slot = 0; slot + S <= file.size() || slot < file.size(); slot += S) {
        if (slot + 20 > file.size()) break;
        const std::uint8_t* seg = file.data() + slot;
        std::uint32_t stored = static_cast<std::uint32_t>(le(seg, 4));
        // The header's first 4 bytes hold the complement of the CRC-32 over the 16 bytes that
        // follow.
        std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, seg + 4, 16));
        if (~crc != stored) {
            // A free slot is zero-filled; anything else is a fault.
            bool zero = std::all_of(seg, seg + std::min<std::uint64_t>(S, file.size() - slot),
                                    [](std::uint8_t b) { return b == 0; });
            if (!zero) out.faults.push_back(fmt::format("slot {} has a bad segment header", slot));
            continue;
        }
        // The lsn is stored XORed with the largest signed 64-bit value, so the same XOR restores
        // it. The top bit is untouched, and if set it yields the negative lsn rejected below.
        Lsn base = static_cast<Lsn>(le(seg + 4, 8) ^ 0x7FFF'FFFF'FFFF'FFFFull);
        if (base < 0 || static_cast<std::uint64_t>(base) % S != 0) {
            out.faults.push_back(fmt::format("slot {} has unaligned lsn {}", slot, base));
            continue;
        }
        std::uint64_t pos = 20;
        const std::uint8_t* seg_end = seg + std::min<std::uint64_t>(S, file.size() - slot);
        // A message cannot start in the last 32 bytes of a segment; with S = 4096 the last
        // possible start is 4064. Bytes above last_lsn are not judged, as the log has not reported
        // them stable.
        while (pos + 32 <= S && base + static_cast<Lsn>(pos) <= last_lsn) {
            // A message header is a 4-byte checksum, a kind byte, then three varints: payload
            // length, segment number and page id. Their order here must match the format, since
            // each call moves p to the next field.
            const std::uint8_t* p = seg + pos + 5;
            std::uint64_t len, segno, pid;
            if (!varint(p, seg_end, len) || !varint(p, seg_end, segno) || !varint(p, seg_end, pid)) {
                out.faults.push_back(fmt::format("lsn {}: truncated header", base + static_cast<Lsn>(pos)));
                break;
            }
            std::uint64_t header_len = static_cast<std::uint64_t>(p - (seg + pos));
            if (pos + header_len + len > S) {
                out.faults.push_back(fmt::format("lsn {}: length past the segment", base + static_cast<Lsn>(pos)));
                break;
            }
            // The checksum runs over the payload first and then over the header without its own 4
            // bytes. Swapping the two calls would give a different value.
            std::uint32_t c = static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(len)));
            c = static_cast<std::uint32_t>(::crc32(c, seg + pos + 4, static_cast<uInt>(header_len - 4)));
            if (~c != static_cast<std::uint32_t>(le(seg + pos, 4)))
                out.faults.push_back(fmt::format("lsn {}: bad checksum", base + static_cast<Lsn>(pos)));
            // A segment at lsn 8192 with S = 4096 must carry number 2. In a reused slot, this
            // exposes a message left by the slot's earlier segment.
            if (segno != static_cast<std::uint64_t>(base) / S)
                out.faults.push_back(fmt::format("lsn {}: wrong segment number", base + static_cast<Lsn>(pos)));
            std::uint8_t kind = seg[pos + 4];
            if (kind == 0 || kind > 11)
                out.faults.push_back(fmt::format("lsn {}: kind {}", base + static_cast<Lsn>(pos), kind));
            if (kind == 2) {  // cap: everything after it is zero up to the segment end
                if (!std::all_of(p, seg + S, [](std::uint8_t b) { return b == 0; }))
                    out.faults.push_back(fmt::format("segment {}: cap not zero-filled", base));
                if (pid != ~0ull) out.faults.push_back("cap without its page id");
                // The accepted length satisfies len + 32 == S - pos: a cap at position 900 of a
                // 1024-byte segment has length 92.
                if (header_len + len + 32 - header_len != S - pos && len + 32 != S - pos)
                    out.faults.push_back("cap length does not reach the red zone");
                break;
            }
            // The lsn counts from the segment's base and the file offset from its slot, and the
            // two part once slots are reused: base 8192 in slot 0 at position 20 gives lsn 8212
            // but offset 20.
            DecodedMessage m{base + static_cast<Lsn>(pos), slot + pos, kind, pid,
                             std::vector<std::uint8_t>(p, p + len)};
            out.messages.emplace(m.lsn, std::move(m));
            pos += header_len + len;
        }
    }
    return out;
}

inline Update set_link(std::string key, std::size_t value_len, char fill = 'v') {
    return Update{Link{Link::Set{IVec(key), IVec(std::string(value_len, fill))}}};
}

// The concurrent stress: many threads, random sizes, random completions, aborts and drops.
inline void run_stress(int threads, int per_thread, std::uint64_t S) {
    LogWorld w(S);
    struct Outcome {
        Lsn lsn;
        DiskPtr pointer;
        PageId pid;
        std::uint8_t expected_kind;  // 1 for canceled
        std::vector<std::uint8_t> update;  // encoded update of a completed message
        bool dropped_blob = false;
    };
    std::mutex mu;
    std::vector<Outcome> outcomes;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Fixed seeds make each thread's sizes and actions repeatable; the interleaving of
            // threads still varies between runs.
            std::mt19937_64 rng(1234 + t);
            std::vector<Outcome> mine;
            for (int i = 0; i < per_thread; ++i) {
                // Page ids do not collide while per_thread is at most 1,000,000: thread 3, message
                // 5 gets 3000015.
                PageId pid = 10 + static_cast<PageId>(t) * 1'000'000 + static_cast<PageId>(i);
                // About one value in twenty is large, from S/4 up to just under S/4 + S, so some
                // exceed a whole segment and must become blobs. The rest stay below 120 bytes.
                std::size_t len = rng() % 20 == 0 ? S / 4 + rng() % S : rng() % 120;
                Update update = set_link(fmt::format("t{}i{}", t, i), len, static_cast<char>('a' + rng() % 26));
                auto r = w.log->reserve(LogKind::Link, pid, update);
                ASSERT_TRUE(r.has_value()) << r.error().to_string();
                // The position is copied while the reservation is still held, because the branches
                // below consume it. Kind 0 is a placeholder that each branch overwrites.
                Outcome o{r->lsn(), r->pointer(), pid, 0, encode_to_vec(update)};
                int action = static_cast<int>(rng() % 10);
                if (action < 7) {
                    o.expected_kind = r->pointer().is_blob() ? 11 : 10;
                    CacheInfo ci{1, r->lsn(), r->pointer(), r->log_size()};
                    // Marking the page's link before completing lets the accountant count the
                    // message as owned, so its segment is not freed. That is why a missing
                    // completed message is a failure below, while a canceled one may vanish.
                    w.log->iobufs().accountant().sa_defer_mark_link(pid, ci);
                    ASSERT_TRUE(r->complete().has_value());
                } else if (action < 9) {
                    o.expected_kind = 1;
                    ASSERT_TRUE(r->abort().has_value());
                } else {
                    o.expected_kind = 1;
                    o.dropped_blob = r->pointer().is_blob();
                    // The local takes the reservation over and is destroyed at the end of this
                    // block, with neither complete nor abort called.
                    Reservation dropped = std::move(*r);
                }
                if (rng() % 50 == 0) {
                    ASSERT_TRUE(w.log->flush().has_value());
                }
                mine.push_back(std::move(o));
            }
            std::lock_guard lock(mu);
            for (auto& o : mine) outcomes.push_back(std::move(o));
        });
    }
    // Joining first means that no reservation is open when the last flush runs, so stability can
    // reach everything reserved.
    for (auto& th : pool) th.join();
    ASSERT_TRUE(w.log->flush().has_value());
    const Lsn stable = w.log->iobufs().stable_lsn();
    const Lsn reserved = w.log->iobufs().max_reserved_lsn();
    EXPECT_GE(stable, reserved);
    EXPECT_LT(stable, reserved + static_cast<Lsn>(S));

    auto decoded = decode_log(w.running->db_path(), S, stable);
    ASSERT_TRUE(decoded.faults.empty()) << decoded.faults.size() << " faults, first: " << decoded.faults.front();
    std::size_t found = 0, blobs = 0;
    for (const auto& o : outcomes) {
        auto it = decoded.messages.find(o.lsn);
        if (o.expected_kind == 1 && it == decoded.messages.end()) continue;  // slot reused
        ASSERT_NE(it, decoded.messages.end()) << "completed message at lsn " << o.lsn << " is missing";
        ++found;
        EXPECT_EQ(it->second.kind, o.expected_kind) << o.lsn;
        EXPECT_EQ(it->second.lid, o.pointer.offset);
        if (o.expected_kind == 1) {
            if (o.pointer.is_blob()) {
                // An abort removes the blob file, while a reservation that was merely dropped
                // leaves it behind, although both end as canceled messages in the log.
                EXPECT_EQ(std::filesystem::exists(w.running->blob_path(o.lsn)), o.dropped_blob);
            }
            continue;
        }
        EXPECT_EQ(it->second.pid, o.pid);
        if (o.pointer.is_blob()) {
            ++blobs;
            // A blob message's inline payload begins with its own lsn, which is also the key to
            // the blob file; the encoded update itself is in that file.
            EXPECT_EQ(static_cast<Lsn>(le(it->second.payload.data(), 8)), o.lsn);
            auto blob = read_blob(*w.running, o.lsn);
            ASSERT_TRUE(blob.has_value());
            EXPECT_EQ(blob->first, MessageKind::BlobLink);
            EXPECT_EQ(blob->second, o.update);
        } else {
            EXPECT_EQ(it->second.payload, o.update);
        }
    }
    EXPECT_GT(blobs, 0u);
    // Guards against a run that checks almost nothing. Roughly 70% of reservations are completed
    // and must be found, so half is passed even if the canceled ones are gone.
    EXPECT_GT(found, outcomes.size() / 2);
}

}  // namespace kiln::testing
