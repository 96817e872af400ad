// Snapshot files (read, write, install, prune) and recovery's replay and repairs.
#include "pagecache/snapshot.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.hpp"
#include "fatal.hpp"
#include "pagecache/blob_io.hpp"

namespace kiln {

namespace {
constexpr const char* kTarget = "kiln::pagecache::snapshot";
// A snapshot file ends in the body's length (u64) and its checksum (u32).
constexpr std::size_t kSnapshotTrailer = 12;

std::size_t fragment_size(const SnapshotFragment& f) {
    return 8 + encoded_size(f.pointer) + varint_size(f.size);
}

void encode_fragment(const SnapshotFragment& f, std::uint8_t*& out) {
    write_u64_le(static_cast<std::uint64_t>(f.lsn), out);
    out += 8;
    encode(f.pointer, out);
    write_u64_varint(f.size, out);
}

Result<SnapshotFragment> decode_fragment(Reader& in) {
    SnapshotFragment f;
    f.lsn = static_cast<Lsn>(TRY(in.u64_le()));
    f.pointer = TRY(decode_disk_ptr(in));
    f.size = TRY(in.varint());
    return f;
}

std::string state_debug(const PageState& s) {
    if (auto* p = std::get_if<PageState::Present>(&s.v))
        return fmt::format("Present(base lsn {} at {}, {} frags)", p->base.lsn, p->base.pointer.debug(),
                           p->frags.size());
    if (auto* f = std::get_if<PageState::Free>(&s.v)) return fmt::format("Free({}, {})", f->lsn, f->pointer.debug());
    return "Uninitialized";
}
}  // namespace

std::filesystem::path snapshot_path(const ConfigInner& config, std::optional<Lsn> stable_lsn) {
    return config.get_path() / fmt::format("snap.{:016X}", static_cast<std::uint64_t>(stable_lsn.value_or(0)));
}

Result<std::vector<std::filesystem::path>> snapshot_files(const ConfigInner& config) {
    std::error_code ec;
    auto prefix = std::filesystem::absolute(config.get_path() / "snap.", ec);
    if (ec) return base::fail(Error::io_errno(ec.value()));
    auto dir = prefix.parent_path();
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return base::fail(Error::io_errno(ec.value()));
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return base::fail(Error::io_errno(errno));
    std::vector<std::filesystem::path> out;
    const std::string prefix_text = prefix.string();
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        auto path = dir / e->d_name;
        std::string text = path.string();
        if (text.rfind(prefix_text, 0) != 0) continue;
        if (text.size() >= 11 && text.compare(text.size() - 11, 11, ".generating") == 0) continue;
        out.push_back(std::move(path));
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return base::fail(Error::io_errno(err));
    return out;
}

std::vector<std::uint8_t> serialize_snapshot(const Snapshot& snap) {
    std::size_t n = 8 + varint_size(snap.active_segment ? *snap.active_segment + 1 : 0);
    for (const auto& st : snap.pt) {
        if (auto* p = std::get_if<PageState::Present>(&st.v)) {
            if (p->frags.size() > 254) fatal("should never have more than 255 frags");
            n += 1 + fragment_size(p->base);
            for (const auto& f : p->frags) n += fragment_size(f);
        } else if (auto* f = std::get_if<PageState::Free>(&st.v)) {
            n += 1 + 8 + encoded_size(f->pointer);
        } else {
            fatal(fmt::format("tried to serialize {}", state_debug(st)));
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(n + kSnapshotTrailer);  // the file's trailer follows without moving the body
    out.resize(n);
    std::uint8_t* p = out.data();
    write_u64_le(snap.stable_lsn ? static_cast<std::uint64_t>(*snap.stable_lsn) + 1 : 0, p);
    p += 8;
    write_u64_varint(snap.active_segment ? *snap.active_segment + 1 : 0, p);
    for (const auto& st : snap.pt) {
        if (auto* present = std::get_if<PageState::Present>(&st.v)) {
            *p++ = static_cast<std::uint8_t>(1 + present->frags.size());
            encode_fragment(present->base, p);
            for (const auto& f : present->frags) encode_fragment(f, p);
        } else {
            const auto& f = std::get<PageState::Free>(st.v);
            *p++ = 0;
            write_u64_le(static_cast<std::uint64_t>(f.lsn), p);
            p += 8;
            encode(f.pointer, p);
        }
    }
    KILN_ASSERT(p == out.data() + out.size());
    return out;
}

Result<Snapshot> deserialize_snapshot(std::span<const std::uint8_t> data) {
    Reader in(data);
    Snapshot snap;
    // The stable lsn and the active segment's offset as the log can have reached them: not
    // negative, and far below the top of the range (2^62 bytes of log), so that the log can start
    // at the segment after them. Past that a checksum-valid file is damaged: taken as where the
    // log goes on, such a value overflowed and stopped the process.
    constexpr std::uint64_t kReach = std::uint64_t{1} << 62;
    std::uint64_t stable = TRY(in.u64_le());
    if (stable > kReach + 1) {
        VLOG_ERROR(kTarget, "the snapshot's stable lsn {} lies beyond any log", static_cast<Lsn>(stable - 1));
        return base::fail(Error::corruption());
    }
    if (stable) snap.stable_lsn = static_cast<Lsn>(stable - 1);
    std::uint64_t active = TRY(in.varint());
    if (active > kReach + 1) {
        VLOG_ERROR(kTarget, "the snapshot's active segment offset {} lies beyond any log", active - 1);
        return base::fail(Error::corruption());
    }
    if (active) snap.active_segment = active - 1;
    // Room for as many page states as the bytes can hold (the shortest takes 11), so that the
    // list is not moved as it grows; the part never used is never touched.
    snap.pt.reserve(in.rest().size() / 11);
    while (!in.empty()) {
        std::uint8_t tag = TRY(in.u8());
        if (tag == 0) {
            PageState::Free f;
            f.lsn = static_cast<Lsn>(TRY(in.u64_le()));
            f.pointer = TRY(decode_disk_ptr(in));
            snap.pt.push_back(PageState{f});
        } else {
            PageState::Present p;
            p.base = TRY(decode_fragment(in));
            for (int i = 1; i < tag; ++i) p.frags.push_back(TRY(decode_fragment(in)));
            snap.pt.push_back(PageState{std::move(p)});
        }
    }
    return snap;
}

Result<Snapshot> read_snapshot(const ConfigInner& config) {
    auto files = TRY(snapshot_files(config));
    if (files.empty()) {
        VLOG_DEBUG(kTarget, "no previous snapshot found");
        return Snapshot{};
    }
    std::sort(files.begin(), files.end());
    auto bytes = TRY(read_whole_file(files.back()));
    if (bytes.size() <= kSnapshotTrailer) {
        VLOG_WARN(kTarget, "empty/corrupt snapshot file found");
        return base::fail(Error::corruption());
    }
    std::span<const std::uint8_t> data(bytes.data(), bytes.size() - kSnapshotTrailer);
    if (crc32(data) != read_u32_le(bytes.data() + bytes.size() - 4)) {
        VLOG_WARN(kTarget, "corrupt snapshot file found, crc does not match expected");
        return base::fail(Error::corruption());
    }
    return deserialize_snapshot(data);
}

Result<void> write_snapshot(const ConfigInner& config, const Snapshot& snapshot) {
    VLOG_TRACE(kTarget, "writing snapshot with {} page states", snapshot.pt.size());
    TRY(config.check_directory_in_place());
    auto data = serialize_snapshot(snapshot);
    std::uint32_t checksum = crc32(data);
    auto final_path = snapshot_path(config, snapshot.stable_lsn);
    auto tmp_path = final_path;
    tmp_path += ".generating";
    std::error_code ec;
    std::filesystem::create_directories(tmp_path.parent_path(), ec);
    if (ec) return base::fail(Error::io_errno(ec.value()));
    const std::size_t body = data.size();
    data.resize(body + kSnapshotTrailer);
    write_u64_le(body, data.data() + body);
    write_u32_le(checksum, data.data() + body + 8);
    // Truncating a leftover ".generating" file keeps a stale tail from following the checksum.
    TRY(write_whole_file(tmp_path, data, 0666, false, true));
    VLOG_TRACE(kTarget, "wrote snapshot to {}", tmp_path.string());
    if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) return base::fail(Error::io_errno(errno));
    VLOG_TRACE(kTarget, "renamed snapshot to {}", final_path.string());
    if (!config.temporary) TRY(fsync_dir(final_path.parent_path()));
    for (const auto& path : TRY(snapshot_files(config))) {
        if (path.filename() == final_path.filename()) continue;
        VLOG_DEBUG(kTarget, "removing old snapshot file {}", path.string());
        if (::unlink(path.c_str()) != 0)
            VLOG_WARN(kTarget, "failed to remove old snapshot file, maybe snapshot race? {}", path.string());
    }
    return {};
}

std::pair<std::optional<LogOffset>, std::optional<Lsn>> recovered_coords(const Snapshot& snapshot,
                                                                         std::uint64_t segment_size) {
    if (!snapshot.stable_lsn) return {std::nullopt, std::nullopt};
    const Lsn stable = *snapshot.stable_lsn;
    const Lsn S = static_cast<Lsn>(segment_size);
    if (snapshot.active_segment)
        return {*snapshot.active_segment + static_cast<LogOffset>(stable % S), stable};
    Lsn rounded = stable % S == 0 ? stable : stable + (S - stable % S);
    return {std::nullopt, rounded};
}

namespace {

// Replays the iterator's items into `snap.pt`; the lsn/pointer of the last kept message goes
// to `last_seen` (used to place free markers for ids no kept message mentions).
Result<void> advance_snapshot(LogIter& iter, Snapshot& snap, const std::optional<Lsn>& old_stable,
                              std::optional<std::pair<Lsn, DiskPtr>>& last_seen) {
    while (auto item = iter.next()) {
        const auto& [kind, pid, lsn, ptr, size] = *item;
        // The page states are touched in the log's order of pages, at random: the state of an
        // item a few places on is fetched while this one is applied.
        if (auto ahead = iter.pid_ahead(8); ahead && *ahead < snap.pt.size()) __builtin_prefetch(&snap.pt[*ahead]);
        VLOG_TRACE(kTarget, "in advance_snapshot looking at item with pid {} lsn {} ptr {}", pid, lsn, ptr.debug());
        if (old_stable && lsn < *old_stable) {
            VLOG_TRACE(kTarget, "continuing in advance_snapshot, lsn {} ptr {} stable_lsn {}", lsn, ptr.debug(),
                       *old_stable);
            continue;
        }
        if (iter.max_lsn() && lsn >= *iter.max_lsn()) {
            VLOG_ERROR(kTarget, "lsn {} >= iter max_lsn {}", lsn, *iter.max_lsn());
            return base::fail(Error::corruption());
        }
        // A page id beyond the page table is damage that passed the checksum.
        if (pid >= PAGE_ID_LIMIT) {
            VLOG_ERROR(kTarget, "unexpected page id {} in the log at lsn {}", pid, lsn);
            return base::fail(Error::corruption(ptr));
        }
        const std::size_t old_len = snap.pt.size();
        if (pid >= old_len) snap.pt.resize(pid + 1);
        auto& state = snap.pt[pid];
        last_seen = std::make_pair(lsn, ptr);
        switch (kind) {
            case LogKind::Replace:
                VLOG_TRACE(kTarget, "compact of pid {} at ptr {} lsn {}", pid, ptr.debug(), lsn);
                state = PageState{PageState::Present{{lsn, ptr, size}, {}}};
                break;
            case LogKind::Free:
                VLOG_TRACE(kTarget, "free of pid {} at ptr {} lsn {}", pid, ptr.debug(), lsn);
                state = PageState{PageState::Free{lsn, ptr}};
                break;
            case LogKind::Link:
                if (auto* present = std::get_if<PageState::Present>(&state.v)) {
                    VLOG_TRACE(kTarget, "append of pid {} at lid {} lsn {}", pid, ptr.offset, lsn);
                    Lsn last = present->frags.empty() ? present->base.lsn : present->frags.back().lsn;
                    // The snapshot format holds at most 254 deltas per page.
                    if (last < lsn && present->frags.size() < 254) present->frags.push_back({lsn, ptr, size});
                    else VLOG_DEBUG(kTarget, "skipping merging item at lsn {} into existing PageState::Present", lsn);
                } else {
                    VLOG_TRACE(kTarget, "skipping dangling append of pid {} at lid {} lsn {}", pid, ptr.offset, lsn);
                    if (pid >= old_len) {
                        if (!std::holds_alternative<PageState::Uninitialized>(snap.pt.back().v)) {
                            VLOG_ERROR(kTarget, "expected previous page state to be uninitialized");
                            return base::fail(Error::corruption());
                        }
                        snap.pt.pop_back();
                    }
                }
                break;
            default:
                VLOG_ERROR(kTarget, "unexpected messagekind in snapshot application for pid {}: {}", pid,
                           static_cast<int>(kind));
                return base::fail(Error::corruption());
        }
    }
    return {};
}

// Every fragment the recovered page states name must lie in the data file, in a segment whose
// header carries the fragment's segment lsn: a live fragment's segment is never freed or
// reused. Checked before recovery writes anything, so that a snapshot describing a log that is
// no longer there (truncated, or with damaged headers) fails the open and changes nothing.
Result<void> check_fragments_on_disk(const RunningConfig& config, const std::vector<PageState>& pt) {
    const std::uint64_t S = config->segment_size;
    const std::uint64_t file_len = TRY(config.file->len());
    // The lsn of each segment's header, read when a fragment first names the segment.
    struct SegmentLsn {
        bool read = false;
        std::optional<Lsn> lsn;  // none: the header is damaged
    };
    std::vector<SegmentLsn> headers(static_cast<std::size_t>((file_len + S - 1) / S));
    for (PageId pid = 0; pid < pt.size(); ++pid) {
        auto check = [&](Lsn lsn, const DiskPtr& ptr, bool need_header) -> Result<void> {
            const LogOffset seg = ptr.offset - ptr.offset % S;
            if (ptr.offset >= file_len || lsn < 0 || static_cast<std::uint64_t>(lsn) % S != ptr.offset % S) {
                VLOG_ERROR(kTarget, "page {} has a fragment at lsn {} offset {}, which the data file of {} bytes cannot hold",
                           pid, lsn, ptr.offset, file_len);
                return base::fail(Error::corruption(ptr));
            }
            if (!need_header) return {};
            SegmentLsn& header = headers[static_cast<std::size_t>(seg / S)];
            if (!header.read) {
                SegmentHeader h = TRY(read_segment_header(*config.file, seg));
                if (h.ok) header.lsn = h.lsn;
                header.read = true;
            }
            if (header.lsn != lsn - lsn % static_cast<Lsn>(S)) {
                VLOG_ERROR(kTarget, "page {} has a fragment at lsn {} in segment {} (offset {}), whose header is {}",
                           pid, lsn, seg / S, ptr.offset,
                           header.lsn ? fmt::format("for lsn {}", *header.lsn) : std::string("damaged"));
                return base::fail(Error::corruption(ptr));
            }
            return {};
        };
        const auto& st = pt[pid].v;
        if (const auto* present = std::get_if<PageState::Present>(&st)) {
            TRY(check(present->base.lsn, present->base.pointer, true));
            for (const auto& f : present->frags) TRY(check(f.lsn, f.pointer, true));
        } else if (const auto* freed = std::get_if<PageState::Free>(&st)) {
            TRY(check(freed->lsn, freed->pointer, false));
        }
    }
    return {};
}

// Whether the `S` bytes of the slot at `slot` (those the file holds) are all zero.
Result<bool> slot_is_zero(const DataFile& file, LogOffset slot, std::uint64_t S, std::uint64_t file_len,
                          std::vector<std::uint8_t>& bytes) {
    bytes.resize(static_cast<std::size_t>(std::min(S, file_len - slot)));
    TRY(file.pread_exact(bytes, slot));
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Where the run of zero bytes that ends the file begins, at a slot start (the file's length
// when its last slot holds anything else).
Result<std::uint64_t> zero_tail_start(const DataFile& file, std::uint64_t S) {
    const std::uint64_t len = TRY(file.len());
    std::uint64_t end = len;
    std::vector<std::uint8_t> bytes;
    while (end > 0) {
        const std::uint64_t slot = (end - 1) / S * S;
        if (!TRY(slot_is_zero(file, slot, S, len, bytes))) break;
        end = slot;
    }
    return end;
}

// Whether the slots after `slot` up to `file_len` hold nothing recovery keeps: each is zeros or
// carries the header of a segment past the first tear of the log's tail, which the replay never
// reaches and recovery zeroes, and that tear lies above every stable lsn the headers record (no
// write at or after it was acknowledged). Reads every header, as the recovery scan does.
Result<bool> only_torn_segments_after(const RunningConfig& config, LogOffset slot, std::uint64_t file_len, Lsn min_lsn) {
    const std::uint64_t S = config->segment_size;
    const std::uint64_t len = TRY(config.file->len());
    const std::uint64_t count = len / S + (len % S >= SEG_HEADER_LEN ? 1 : 0);
    std::map<Lsn, LogOffset> ordering;
    std::vector<std::optional<SegmentHeader>> headers(static_cast<std::size_t>(count));
    Lsn max_header_stable_lsn = min_lsn;
    Lsn recorded_stable = -1;
    for (std::uint64_t i = 0; i < count; ++i) {
        const SegmentHeader h = TRY(read_segment_header(*config.file, i * S));
        if (!h.ok || h.lsn < min_lsn) continue;
        headers[static_cast<std::size_t>(i)] = h;
        ordering.emplace(h.lsn, i * S);
        max_header_stable_lsn = std::max(max_header_stable_lsn, h.max_stable_lsn);
        recorded_stable = std::max(recorded_stable, h.max_stable_lsn);
    }
    const std::optional<Lsn> tear = tail_tear(ordering, max_header_stable_lsn, S);
    if (!tear || *tear <= recorded_stable) return false;
    std::vector<std::uint8_t> bytes;
    for (LogOffset later = slot + S; later < file_len; later += S) {
        const std::size_t i = static_cast<std::size_t>(later / S);
        if (i < headers.size() && headers[i] && headers[i]->lsn > *tear) continue;
        if (!TRY(slot_is_zero(*config.file, later, S, len, bytes))) return false;
    }
    return true;
}

// The slots that held the snapshot's pages (and its active segment) were taken when the run
// after it began, and a taken slot keeps a readable header from then on: freed, it keeps its
// segment's; handed out again, it gets the next segment's, written before any of its bytes.
// Only the start zeroes slots, free ones, and recovery those of torn segments past the end of
// the log; these were neither. So an unreadable header there was destroyed, and the slot may
// have held writes of that run that the replay would skip.
//
// Except where the slot was freed, cut from the end of the file and the file grew again before
// the slot's next header was written: it then reads as zeros, and every slot after it was
// handed out later, for segments after the one the slot was given. That segment's header was
// never written, so the stable lsn never reached it: the log's tail tears at or before it, and
// the later slots hold zeros or segments past the tear, which recovery discards. A zero slot
// followed only by such slots is read as the end of the file (the replayed page states must
// still not need it, which is checked with them).
Result<void> check_snapshot_slots(const RunningConfig& config, const Snapshot& snap) {
    const std::uint64_t S = config->segment_size;
    const std::uint64_t file_len = TRY(zero_tail_start(*config.file, S));
    // The slots named, by index, in offset order. One past the end of the file is skipped
    // below in any case (where offsets from a damaged snapshot may point, without bound).
    std::vector<bool> named(static_cast<std::size_t>(file_len / S) + 1, false);
    auto add = [&](LogOffset offset) {
        if (offset / S < named.size()) named[static_cast<std::size_t>(offset / S)] = true;
    };
    for (const auto& st : snap.pt) {
        if (const auto* present = std::get_if<PageState::Present>(&st.v)) {
            add(present->base.pointer.offset);
            for (const auto& f : present->frags) add(f.pointer.offset);
        } else if (const auto* freed = std::get_if<PageState::Free>(&st.v)) {
            add(freed->pointer.offset);
        }
    }
    if (snap.active_segment) add(*snap.active_segment);
    const Lsn min_lsn = snap.stable_lsn.value_or(0) - snap.stable_lsn.value_or(0) % static_cast<Lsn>(S);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (!named[i]) continue;
        const LogOffset slot = static_cast<LogOffset>(i) * S;
        // A slot cut from the end of the file was freed first; what the snapshot needs of it
        // is checked with the replayed page states.
        if (slot + SEG_HEADER_LEN > file_len) continue;
        const SegmentHeader h = TRY(read_segment_header(*config.file, slot));
        if (h.ok) continue;
        if (TRY(slot_is_zero(*config.file, slot, S, file_len, bytes)) &&
            TRY(only_torn_segments_after(config, slot, file_len, min_lsn))) {
            VLOG_DEBUG(kTarget, "segment {} (offset {}), which held pages of the snapshot, is zeros followed only by "
                       "segments past the tear of the log: it was cut from the end of the file", slot / S, slot);
            return {};  // and so is every named slot after it
        }
        VLOG_ERROR(kTarget, "the header of segment {} (offset {}), which held pages of the snapshot, is damaged",
                   slot / S, slot);
        return base::fail(Error::corruption(DiskPtr::inline_at(slot)));
    }
    return {};
}

}  // namespace

Result<Snapshot> recover_snapshot(const RunningConfig& config, const SnapshotCheck& check) {
    const std::uint64_t S = config->segment_size;
    Snapshot old = TRY(read_snapshot(*config));
    if (old.active_segment && *old.active_segment % S != 0) {
        VLOG_ERROR(kTarget, "snapshot names active segment offset {}, not a segment start", *old.active_segment);
        return base::fail(Error::corruption());
    }
    TRY(check_snapshot_slots(config, old));
    const Lsn min_lsn = old.stable_lsn.value_or(0) - old.stable_lsn.value_or(0) % static_cast<Lsn>(S);
    LogIter iter = TRY(recovery_iterator(config, min_lsn));

    // The replay works on the old snapshot's page states themselves, not on a copy (at a
    // million pages a copy costs as much as the rest of a restart that has nothing to replay);
    // the checks below need only its stable lsn and whether it was the default one.
    const std::optional<Lsn> old_stable = old.stable_lsn;
    const bool old_is_default = old == Snapshot{};
    const std::size_t old_pages = old.pt.size();
    Snapshot working = std::move(old);
    std::optional<std::pair<Lsn, DiskPtr>> last_seen;
    VLOG_TRACE(kTarget, "building on top of old snapshot with {} page states", old_pages);
    TRY(advance_snapshot(iter, working, old_stable, last_seen));
    if (iter.failure()) return base::fail(*iter.failure());

    // Ids that no kept message mentions (an allocation whose message was never written or was
    // cut off) cannot be stored as Uninitialized: trailing ones are dropped, the others become
    // free ids, their marker placed at a kept message so the accountant counts it somewhere live.
    while (!working.pt.empty() && std::holds_alternative<PageState::Uninitialized>(working.pt.back().v))
        working.pt.pop_back();
    for (auto& st : working.pt) {
        if (std::holds_alternative<PageState::Uninitialized>(st.v)) {
            KILN_ASSERT(last_seen.has_value());
            st = PageState{PageState::Free{last_seen->first, last_seen->second}};
        }
    }

    Snapshot fresh;
    // The end of the last segment to zero (offset, length): written only once every check has
    // passed, so that a failing recovery leaves the data file as it found it.
    std::optional<std::pair<LogOffset, std::size_t>> zero_tail;
    const auto c = iter.cur_lsn();
    if (!c && old_stable) {
        VLOG_TRACE(kTarget, "no recovery progress happened since the last snapshot was generated, returning the previous one");
        fresh = std::move(working);  // nothing was replayed: the old snapshot as it was read
    } else if (!c) {
        VLOG_TRACE(kTarget, "db is empty, returning default snapshot");
        if (!old_is_default) {
            VLOG_ERROR(kTarget, "expected snapshot to be Snapshot::default");
            return base::fail(Error::corruption());
        }
    } else {
        const Lsn p = *c % static_cast<Lsn>(S);
        if ((p >= 1 && p <= 19) || (p == 0 && iter.loaded_segment())) {
            VLOG_ERROR(kTarget, "expected segment progress {} to be above SEG_HEADER_LEN or == 0, cur_lsn: {}", p, *c);
            return base::fail(Error::corruption());
        }
        if (p + static_cast<Lsn>(MAX_MSG_HEADER_LEN) >= static_cast<Lsn>(S)) {
            fresh.stable_lsn = *c + static_cast<Lsn>(S) - p;
            VLOG_TRACE(kTarget, "bumping snapshot.stable_lsn to {}", *fresh.stable_lsn);
        } else if (auto b = iter.loaded_segment()) {
            VLOG_DEBUG(kTarget, "zeroing the end of the recovered segment at lsn {} between lids {} and {}", *c - p,
                       *b + p, *b + S - 1);
            zero_tail = std::make_pair(*b + static_cast<LogOffset>(p),
                                       static_cast<std::size_t>(S) - static_cast<std::size_t>(p) - 1);
            fresh.stable_lsn = *c;
            fresh.active_segment = *b;
        } else {
            fresh.stable_lsn = *c;
        }
        if (old_stable && *old_stable > *fresh.stable_lsn) {
            VLOG_ERROR(kTarget,
                       "unexpected corruption encountered in storage snapshot file. stable lsn {} should be >= "
                       "snapshot.stable_lsn {}",
                       *fresh.stable_lsn, *old_stable);
            return base::fail(Error::corruption());
        }
        fresh.pt = std::move(working.pt);
    }
    TRY(check_fragments_on_disk(config, fresh.pt));
    if (check) TRY(check(fresh));
    // Writing resumes at the active segment's offset plus the stable lsn's place in it; an lsn
    // is never below its offset.
    if (fresh.active_segment &&
        (!fresh.stable_lsn || *fresh.stable_lsn < 0 ||
         *fresh.stable_lsn <
             static_cast<Lsn>(*fresh.active_segment + static_cast<std::uint64_t>(*fresh.stable_lsn) % S))) {
        VLOG_ERROR(kTarget, "snapshot stable lsn {} does not fit its active segment offset {}",
                   fresh.stable_lsn.value_or(-1), *fresh.active_segment);
        return base::fail(Error::corruption());
    }
    const bool write = fresh.stable_lsn && (!old_stable || *old_stable < *fresh.stable_lsn);
    if ((fresh.stable_lsn && old_stable && *old_stable > *fresh.stable_lsn) ||
        (!fresh.stable_lsn && old_stable)) {
        VLOG_ERROR(kTarget, "unexpected corruption encountered in storage snapshot file");
        return base::fail(Error::corruption());
    }
    // Bytes past the end of the file read as absent, and as zeros once a later write extends
    // the file over them, so a zero-fill stops at the end: writing past it would only grow the
    // file (by up to a segment on a disk that may have no room for it). Bytes already zero are
    // not written either (on a sparse file that would allocate them).
    const std::uint64_t file_len = TRY(config.file->len());
    std::vector<std::uint8_t> read_back;
    auto zero_in_file = [&](LogOffset offset, std::size_t len) -> Result<bool> {
        if (offset >= file_len) return false;
        len = static_cast<std::size_t>(std::min<std::uint64_t>(len, file_len - offset));
        read_back.resize(len);
        TRY(config.file->pread_exact(read_back, offset));
        if (std::all_of(read_back.begin(), read_back.end(), [](std::uint8_t b) { return b == 0; })) return false;
        std::fill(read_back.begin(), read_back.end(), std::uint8_t{0});
        TRY(config.file->pwrite_all(read_back, offset));
        return true;
    };
    if (zero_tail && TRY(zero_in_file(zero_tail->first, zero_tail->second))) TRY(config.file->sync_all());
    VLOG_TRACE(kTarget, "generated snapshot with stable lsn {} and {} page states", fresh.stable_lsn.value_or(-1),
               fresh.pt.size());

    if (write) TRY(write_snapshot(*config, fresh));

    for (const auto& [lsn, lid] : iter.remaining_segments()) {
        VLOG_DEBUG(kTarget, "zeroing torn segment at lsn {} lid {}", lsn, lid);
        // The body before the header: a crash in between leaves a readable header over zeros,
        // torn again at the next start-up, never an unreadable header over messages the slot
        // still holds (which recovery would have to take for a destroyed segment).
        if (TRY(zero_in_file(lid + SEG_HEADER_LEN, static_cast<std::size_t>(S) - SEG_HEADER_LEN)) &&
            !config->temporary)
            TRY(config.file->sync_all());
        if (TRY(zero_in_file(lid, SEG_HEADER_LEN)) && !config->temporary) TRY(config.file->sync_all());
    }
    // With nothing stable no blob can be referenced; a crash before the first buffer write
    // can still leave blob files whose lsns the restarted log hands out again.
    TRY(gc_blobs(*config, fresh.stable_lsn.value_or(0)));
    return fresh;
}

}  // namespace kiln
