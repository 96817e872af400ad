// Page cache operations: table, reads, writes, accounting, allocation, META, cleaning, start.
#include "pagecache/page_cache.hpp"

#include <array>
#include <limits>
#include <memory>
#include <set>

#include "base/huge_pages.hpp"
#include "base/log.hpp"
#include "base/prefetch.hpp"
#include "fatal.hpp"
#include "pagecache/blob_io.hpp"

namespace kiln {

namespace {
constexpr const char* kTarget = "kiln::pagecache";

LogKind log_kind_of_update(const Update& u) {
    if (u.is_link()) return LogKind::Link;
    if (u.is_free()) return LogKind::Free;
    return LogKind::Replace;
}

// Asks for every line of a record at once. A walk reads fields on all of them (the state
// and size here, the node's bounds and arrays in the tree), and the access record that
// `account` appends is an atomic update, which no later load passes: without the hints each
// line after it is a miss of its own, waited for in turn. For a leaf, the lines of the entries
// copied after the record too (as many as the largest copy takes: their number is in the
// record, which has not arrived yet); other records do not take them, since the hints of a
// walk compete for the same few outstanding misses.
void prefetch_record(const Page* page, bool leaf_expected) {
    const auto start = reinterpret_cast<std::uintptr_t>(page);
    const std::size_t extent = sizeof(Page) + (leaf_expected ? Page::kMirrorBytes : 0);
#pragma GCC unroll 4
    for (std::uintptr_t line = start & ~std::uintptr_t{63}; line < start + extent; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// Asks for the lines of a record's fragment list, a block of its own that the walk to the
// page did not touch: a write copies it into the new record (a delta) or hands it to the
// accountant (a replace) only after building and logging the change, time enough for the
// miss to be over by then instead of stalling the copy.
void prefetch_infos(const Page* page) {
    base::prefetch_lines(page->cache_infos.data(), page->cache_infos.size() * sizeof(CacheInfo));
}

bool reserved_pid(PageId pid) { return pid == META_PID || pid == COUNTER_PID || pid == BATCH_MANIFEST_PID; }
constexpr std::uint32_t kLinksPerCleanStep = 2;
}  // namespace

namespace {
// The memory is taken before `u` is moved from (a new-expression allocates before it evaluates
// its arguments), so a failed allocation leaves the caller's update whole.
// Returns the record and the number of entries it has room to mirror.
template <class U>
std::pair<Page*, std::uint8_t> make_page(U&& u, const Update* update, CacheInfos infos, bool with_room) {
    const Leaf* leaf = with_room && update && update->is_node() ? std::get_if<Leaf>(&std::get<TreeNode>(update->v).data)
                                                                : nullptr;
    const std::size_t n = leaf && leaf->keys.size() <= Page::kMirroredEntries ? leaf->keys.size() : 0;
    if (n == 0) return {new Page(std::optional<Update>(std::move(u)), std::move(infos)), 0};
    const std::size_t bytes = sizeof(Page) + 2 * n * sizeof(IVec);
    void* block = arena::allocate(bytes);
    Page* page;
    try {
        page = ::new (block) Page(std::optional<Update>(std::move(u)), std::move(infos));
    } catch (...) {
        arena::release(block, bytes);
        throw;
    }
    return {page, static_cast<std::uint8_t>(n)};
}
}  // namespace

Page* Page::make(std::optional<Update>&& u, CacheInfos infos, bool with_room) {
    const Update* update = u ? &*u : nullptr;
    auto [page, mirrored] = make_page(std::move(u), update, std::move(infos), with_room);
    page->mirrored_ = mirrored;
    return page;
}

Page* Page::make(Update&& u, CacheInfos infos, bool with_room) {
    auto [page, mirrored] = make_page(std::move(u), &u, std::move(infos), with_room);
    page->mirrored_ = mirrored;
    return page;
}

void Page::make_mirror() const {
    if (mirrored_ == 0) {
        // One store per record at most: later reads find it noted.
        if (mirror_state_.load(std::memory_order_relaxed) == kNoMirror)
            mirror_state_.store(kMirrorWanted, std::memory_order_relaxed);
        return;
    }
    std::uint8_t expected = kNoMirror;
    if (!mirror_state_.compare_exchange_strong(expected, kMirrorMaking, std::memory_order_acquire)) return;
    const Leaf& held = std::get<Leaf>(std::get<TreeNode>(update->v).data);
    auto* out = reinterpret_cast<IVec*>(const_cast<Page*>(this) + 1);
    for (std::size_t i = 0; i < mirrored_; ++i) {
        ::new (out + i) IVec(IVec::alias_of(held.keys[i]));
        ::new (out + mirrored_ + i) IVec(IVec::alias_of(held.values[i]));
    }
    mirror_state_.store(kMirrorMade, std::memory_order_release);
}

const TreeNode& PageView::as_node() const {
    if (!read->update || !read->update->is_node()) fatal("called as_node on non-Node");
    return std::get<TreeNode>(read->update->v);
}

// ---- PageTable -----------------------------------------------------------------------------

PageTable::PageTable() : root_(new std::atomic<Node*>[std::size_t{1} << ROOT_BITS]()) {}

// A node's 2 MiB of slots, read at random by every tree level of every operation, sit in one
// huge page: in 4 KiB pages each read would also take a TLB miss. The mapping comes zeroed.
PageTable::Node* PageTable::make_node() { return new (base::map_huge_pages(sizeof(Node))) Node(); }

void PageTable::drop_node(Node* node) {
    node->~Node();
    base::unmap_huge_pages(node, sizeof(Node));
}

PageTable::~PageTable() {
    // Every node and record is visited: a lookup of a never-allocated id may have created a
    // node beyond the densely used prefix.
    for (std::size_t i = 0; i < (std::size_t{1} << ROOT_BITS); ++i) {
        Node* node = root_[i].load();
        if (!node) continue;
        for (auto& slot : node->slots)
            if (Page* page = slot.load()) Page::let_go(page);
        drop_node(node);
    }
}

PageSlot& PageTable::traverse(PageId pid) {
    if (pid >= MAX_PID) fatal(fmt::format("trying to access key of {}, which is higher than 2 ^ {}", pid, 37));
    auto& root_slot = root_[pid >> NODE_BITS];
    Node* node = root_slot.load(std::memory_order_acquire);
    if (!node) {
        Node* fresh = make_node();
        if (root_slot.compare_exchange_strong(node, fresh, std::memory_order_acq_rel)) node = fresh;
        else drop_node(fresh);
    }
    return node->slots[pid & ((std::uint64_t{1} << NODE_BITS) - 1)];
}

void PageTable::insert(PageId pid, Page* page) {
    Page* old = traverse(pid).exchange(page, std::memory_order_acq_rel);
    if (old) fatal("assertion failed: old.is_null()");
}

// ---- start ---------------------------------------------------------------------------------

PageCache::PageCache(RunningConfig config)
    : config_(std::move(config)), lru_(config_->cache_capacity),
      free_(std::make_shared<std::pair<std::mutex, std::set<PageId>>>()) {}

PageCache::~PageCache() {
    // Flush before the table goes: the log's own drop flushes and syncs too.
    log_.reset();
    // Records the last operations replaced (and the log's drop's own retired buffers) wait in
    // the epoch's list until later guards advance it, which may not happen once the last
    // database is closed. Run whatever no pinned thread can still reach; actions still held
    // back by a thread pinned elsewhere run when it moves on. The actions own what they free,
    // so none of them touches this cache.
    epoch::collect();
}

Result<std::unique_ptr<PageCache>> PageCache::start(const RunningConfig& config) {
    VLOG_TRACE(kTarget, "starting pagecache");
    config->global_error->clear();
    // META and the counter are read whole below; damage there must stop the open before
    // recovery's repairs (or the accountant's zeroing of free segments) touch the file.
    Snapshot snapshot = TRY(recover_snapshot(config, [&](const Snapshot& recovered) -> Result<void> {
        for (PageId pid : {META_PID, COUNTER_PID})
            if (pid < recovered.pt.size()) TRY(read_reserved_page(config, pid, recovered.pt[pid]));
        return {};
    }));
    std::unique_ptr<PageCache> pc(new PageCache(config));
    pc->log_ = TRY(Log::start(config, snapshot));

    VLOG_DEBUG(kTarget, "load_snapshot loading pages from 0..{}", snapshot.pt.size());
    for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
        std::optional<Update> reserved;
        if (pid == META_PID || pid == COUNTER_PID) reserved = TRY(read_reserved_page(config, pid, snapshot.pt[pid]));
        const auto& st = snapshot.pt[pid].v;
        CacheInfos infos;
        std::optional<Update> update;
        if (auto* present = std::get_if<PageState::Present>(&st)) {
            infos.reserve(1 + present->frags.size());
            infos.push_back({0, present->base.lsn, present->base.pointer, present->base.size});
            for (const auto& f : present->frags) infos.push_back({0, f.lsn, f.pointer, f.size});
            update = std::move(reserved);
        } else if (auto* freed = std::get_if<PageState::Free>(&st)) {
            infos.push_back({0, freed->lsn, freed->pointer, 32});
            update = Update{FreeMarker{}};
            VLOG_TRACE(kTarget, "load_snapshot freeing pid {}", pid);
            pc->free_->second.insert(pid);
        } else {
            fatal("load_snapshot met an uninitialized page state");
        }
        VLOG_TRACE(kTarget, "installing page for pid {}", pid);
        pc->table_.insert(pid, Page::make(std::move(update), std::move(infos)));
    }
    pc->max_.store(snapshot.pt.size());

    {
        EpochGuard guard;
        if (auto meta = pc->get_meta(guard); !meta && meta.error().kind() == Error::Kind::ReportableBug) {
            auto [pid, view] = TRY(pc->allocate(Update{Meta{}}, guard));
            if (pid != META_PID) fatal(fmt::format("we expect the meta page to have pid {}, but it had pid {} instead", META_PID, pid));
        }
        if (auto idgen = pc->get_idgen(guard); !idgen && idgen.error().kind() == Error::Kind::ReportableBug) {
            auto [pid, view] = TRY(pc->allocate(Update{Counter{0}}, guard));
            if (pid != COUNTER_PID) fatal(fmt::format("we expect the counter to have pid {}, but it had pid {} instead", COUNTER_PID, pid));
        }
        TRY(pc->get_idgen(guard));
    }
    VLOG_TRACE(kTarget, "pagecache started");
    return pc;
}

// ---- reads ---------------------------------------------------------------------------------

namespace {
// What the destruction of a retired record reads past the record itself: its node's arrays and
// its fragment list, asked for once the record's own lines have come (EpochGuard::Ahead).
void warm_retired(const void* at) {
    const auto* page = static_cast<const Page*>(at);
    prefetch_record(page, false);
    prefetch_infos(page);
    if (!page->update || !page->update->is_node()) return;
    if (const auto* leaf = std::get_if<Leaf>(&std::get<TreeNode>(page->update->v).data)) {
        base::prefetch_lines(leaf->keys.data(), leaf->keys.size() * sizeof(IVec));
        base::prefetch_lines(leaf->values.data(), leaf->values.size() * sizeof(IVec));
    }
}
}  // namespace

void PageCache::retire(const Page* page, const EpochGuard& guard) {
    guard.defer([page] {
        // Unreachable now: with no holder left, none can come, and the count needs no update.
        if (page->holds_.load(std::memory_order_acquire) != 1 &&
            page->holds_.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        if (page->shares_.load(std::memory_order_acquire) == Page::kHandedOver) {
            // The copy took the shares of the kept entries; none needs a count update here.
            std::get<TreeNode>(const_cast<Page*>(page)->update->v).forget_taken(page->taken());
        } else if (page->update && page->update->is_node()) {
            std::get<TreeNode>(page->update->v).prefetch_shared();
        }
        delete const_cast<Page*>(page);
    }, EpochGuard::Ahead{page, &warm_retired});
}

namespace {
// A page's last use without an access (Page::note_use), for the accounting's drains; they run
// under the guard of the access that drains.
std::uint32_t last_use_of(const void* context, PageId pid) {
    const PageSlot* slot = static_cast<const PageTable*>(context)->find(pid);
    const Page* page = slot ? slot->load(std::memory_order_acquire) : nullptr;
    return page ? page->used_at() : 0;
}
}  // namespace

Result<void> PageCache::account(PageId pid, const Page& page, const EpochGuard& guard) {
    std::uint32_t stamp = 0;
    auto evict = lru_.accessed(pid, page.log_size(), guard, &stamp, Lru::Uses{clock(), &last_use_of, &table_});
    page.lru_stamp_.store(stamp, std::memory_order_relaxed);
    VLOG_TRACE(kTarget, "accessed pid {} -> paging out {} pids", pid, evict.size());
    if (!evict.empty()) TRY(page_out(evict, guard));
    return {};
}

Result<std::optional<PageView>> PageCache::get(PageId pid, const EpochGuard& guard, bool leaf_expected) {
    VLOG_TRACE(kTarget, "getting page iterator for pid {}", pid);
    if (reserved_pid(pid)) [[unlikely]]
        return base::fail(Error::unsupported(
            "you are not able to iterate over the first couple pages, which are reserved for storing metadata "
            "and monotonic ID generator info"));
    if (pid >= PageTable::MAX_PID) [[unlikely]] {
        VLOG_ERROR(kTarget, "page id {} read from disk lies beyond the page table", pid);
        return base::fail(Error::corruption());
    }
    // A part of the table that does not exist holds no page; looking it up creates nothing.
    const PageSlot* found = table_.find(pid);
    if (!found) return std::optional<PageView>{};
    PageSlot& slot = const_cast<PageSlot&>(*found);
    Page* page = slot.load(std::memory_order_acquire);
    if (!page) return std::optional<PageView>{};
    prefetch_record(page, leaf_expected);
    if (page->update) [[likely]] return cached_view(pid, slot, *page, guard);
    return pull_back(pid, slot, guard);
}

void PageCache::prefetch(PageId pid, Ahead step) const {
    if (reserved_pid(pid)) return;
    const PageSlot* slot = table_.find(pid);
    if (!slot) return;
    if (step == Ahead::Slot) {
        __builtin_prefetch(slot);
        return;
    }
    if (const Page* page = slot->load(std::memory_order_acquire)) prefetch_record(page, false);
}

Result<std::optional<PageView>> PageCache::cached_view(PageId pid, PageSlot& slot, Page& page,
                                                       const EpochGuard& guard) {
    if (page.update->is_free() || page.cache_infos.empty()) return std::optional<PageView>{};
    page.note_use(clock());
    if (!lru_.recent(pid, page.lru_stamp_.load(std::memory_order_relaxed), guard)) TRY(account(pid, page, guard));
    return std::optional<PageView>{PageView{&page, &slot}};
}

Result<std::optional<PageView>> PageCache::pull_back(PageId pid, PageSlot& slot, const EpochGuard& guard) {
    std::optional<CacheInfo> failed_first;
    std::optional<Error> failed_error;
    for (;;) {
        Page* page = slot.load(std::memory_order_acquire);
        if (!page) return std::optional<PageView>{};
        if (page->update) return cached_view(pid, slot, *page, guard);
        if (page->cache_infos.empty()) return std::optional<PageView>{};
        if (failed_first && *failed_first == page->cache_infos.front()) return base::fail(*failed_error);
        failed_first = page->cache_infos.front();
        // The long keys and values of every fragment go into shared blocks, sized by the
        // fragments' bytes in the log (which hold them): the node's entries share one or a few
        // blocks instead of taking an allocation each, and paging the node out again gives back
        // as few.
        std::uint64_t log_bytes = 0;
        for (const CacheInfo& ci : page->cache_infos) log_bytes += ci.log_size;
        SharedBlock block(static_cast<std::size_t>(std::min<std::uint64_t>(log_bytes, SIZE_MAX)));
        auto parts = pull_fragments(pid, page->cache_infos, &block);
        if (!parts) {
            failed_error = parts.error();
            continue;
        }
        // Fragments that passed their checksums may still break a node's invariants; such a
        // page is damage, reported with its id and the fragment's place, never applied.
        auto damaged = [&](std::size_t i, std::string_view why) {
            VLOG_ERROR(kTarget, "page {} is corrupt at {}: {}", pid, page->cache_infos[i].pointer.debug(), why);
            return base::fail(Error::corruption(page->cache_infos[i].pointer));
        };
        if (!parts->front().is_node()) return damaged(0, "its base fragment is not a tree node");
        TreeNode node = std::get<TreeNode>(std::move(parts->front().v));
        if (auto why = node.invariant_violation()) return damaged(0, *why);
        for (std::size_t i = 1; i < parts->size(); ++i) {
            if (!(*parts)[i].is_link()) return damaged(i, "a fragment after the base is not a delta");
            const Link& link = std::get<Link>((*parts)[i].v);
            if (auto why = node.link_violation(link)) return damaged(i, *why);
            node.apply(link);
        }
        if (auto why = node.invariant_violation()) return damaged(0, *why);
        auto* fresh = Page::make(Update{std::move(node)}, page->cache_infos);
        Page* expected = page;
        if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            VLOG_TRACE(kTarget, "fix-up for pid {} succeeded", pid);
            read_back_.fetch_add(1, std::memory_order_relaxed);
            retire(page, guard);
            TRY(account(pid, *fresh, guard));
            return std::optional<PageView>{PageView{fresh, &slot}};
        }
        VLOG_TRACE(kTarget, "fix-up for pid {} failed", pid);
        delete fresh;
        return get(pid, guard);
    }
}

Result<std::vector<Update>> PageCache::pull_fragments(PageId pid, const CacheInfos& infos, SharedBlock* into) {
    std::vector<Update> out;
    out.reserve(infos.size());
    for (const auto& ci : infos) out.push_back(TRY(pull(pid, ci.lsn, ci.pointer, ci.log_size, into)));
    return out;
}

Result<Update> PageCache::pull(PageId pid, Lsn lsn, DiskPtr pointer, std::uint64_t log_size, SharedBlock* into) {
    VLOG_TRACE(kTarget, "pulling pid {} lsn {} pointer {} from disk", pid, lsn, pointer.debug());
    {
        EpochGuard guard;
        TRY(log_->iobufs().make_stable(pointer.is_blob() ? pointer.blob_lsn : lsn, true, guard));
    }
    return read_fragment(config_, pid, lsn, pointer, log_size, into);
}

Result<PageView> PageCache::get_meta(const EpochGuard&) {
    VLOG_TRACE(kTarget, "getting page iter for META");
    PageSlot& slot = table_.traverse(META_PID);
    Page* page = slot.load(std::memory_order_acquire);
    if (page && page->update) return PageView{page, &slot};
    return base::fail(Error::reportable_bug("failed to retrieve META page which should always be present"));
}

Result<std::pair<PageView, std::uint64_t>> PageCache::get_idgen(const EpochGuard&) {
    VLOG_TRACE(kTarget, "getting page iter for idgen");
    PageSlot& slot = table_.traverse(COUNTER_PID);
    Page* page = slot.load(std::memory_order_acquire);
    if (page && page->update) {
        if (!page->update->is_counter()) fatal("called as_counter on a page that is not the counter");
        return std::make_pair(PageView{page, &slot}, std::get<Counter>(page->update->v).value);
    }
    return base::fail(Error::reportable_bug("failed to retrieve counter page which should always be present"));
}

Result<void> PageCache::page_out(const std::vector<PageId>& pids, const EpochGuard& guard) {
    // The pages to page out are those read longest ago: their slots, records and fragment lists
    // are misses to memory, one after another for each page. Asked for in stages over the whole
    // list (each stage reads only what the one before asked for), they arrive side by side.
    if (pids.size() > 1) {
        for (PageId pid : pids)
            if (const PageSlot* slot = table_.find(pid)) __builtin_prefetch(slot);
        for (PageId pid : pids)
            if (const PageSlot* slot = table_.find(pid))
                if (const Page* page = slot->load(std::memory_order_acquire)) prefetch_record(page, false);
        for (PageId pid : pids)
            if (const PageSlot* slot = table_.find(pid))
                if (const Page* page = slot->load(std::memory_order_acquire)) prefetch_infos(page);
    }
    for (PageId pid : pids) {
        if (reserved_pid(pid)) continue;
        PageSlot& slot = table_.traverse(pid);
        for (;;) {
            Page* page = slot.load(std::memory_order_acquire);
            if (!page || (page->update && page->update->is_free()) || page->cache_infos.empty()) break;
            auto* fresh = new Page{std::nullopt, page->cache_infos};
            Page* expected = page;
            if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
                retire(page, guard);
                break;
            }
            delete fresh;
        }
    }
    return {};
}

// ---- writes --------------------------------------------------------------------------------

Result<CasResult<Update>> PageCache::cas_page(PageId pid, PageView old, Update update, bool is_rewrite,
                                              const EpochGuard& guard, bool aliases_old, MirrorRoom room) {
    const LogKind kind = log_kind_of_update(update);
    VLOG_TRACE(kTarget, "cas_page called on pid {} with old ts {}", pid, old.read->last_ts());
    if (update.is_link()) fatal("non-replacement used in cas_page");
    prefetch_infos(old.read);
    if (aliases_old && !is_rewrite) fatal("an aliasing copy installed over another version");
    // An aliasing copy owns no shares until old hands them over: however it leaves unpublished
    // (an error, a lost race), its entries are given up without a release.
    struct Unpublished {
        Update& update;
        bool active;
        ~Unpublished() {
            if (active) std::get<TreeNode>(update.v).forget_taken({});
        }
    } unpublished{update, aliases_old};
    for (;;) {
        TRY(config_->check_global_error());
        Reservation res = TRY(log_->reserve(kind, pid, update));
        const std::uint64_t old_ts = old.read->last_ts();
        CacheInfo ci{is_rewrite ? old_ts : old_ts + 1, res.lsn(), res.pointer(), res.log_size()};
        auto* fresh = Page::make(std::move(update), {ci}, old.read->room_for_next(room));
        Page* expected = const_cast<Page*>(old.read);
        if (old.entry->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            if (aliases_old) {
                unpublished.active = false;
                old.read->hand_over({});
            }
            retire(old.read, guard);
            VLOG_TRACE(kTarget, "cas_page succeeded on pid {}", pid);
            auto marked = log_->iobufs().accountant().sa_mark_replace(pid, res.lsn(), old.read->cache_infos, ci);
            // The new record is live: its message must stay valid even when the accountant
            // failed, or the change would vanish at the next start while memory shows it.
            TRY(res.complete());
            if (!marked) return base::fail(marked.error());
            TRY(account(pid, *fresh, guard));
            return CasResult<Update>{true, PageView{fresh, old.entry}, std::nullopt};
        }
        VLOG_TRACE(kTarget, "cas_page failed on pid {}", pid);
        update = std::move(*fresh->update);
        delete fresh;
        TRY(res.abort());
        if (!is_rewrite && expected->last_ts() == old_ts) {
            VLOG_TRACE(kTarget, "retrying CAS on pid {} with same ts of {}", pid, old_ts);
            old = PageView{expected, old.entry};
            continue;
        }
        if (aliases_old) return CasResult<Update>{false, PageView{expected, old.entry}, std::nullopt};
        return CasResult<Update>{false, PageView{expected, old.entry}, std::move(update)};
    }
}

Result<CasResult<Link>> PageCache::link(PageId pid, PageView old, Link link, const EpochGuard& guard) {
    // Logged from one Update held across the retries (a fresh one per attempt would copy the
    // link, and with it share and release its key and value each time).
    Update logged{std::move(link)};
    auto r = TRY(link_all(pid, old, {&logged, 1}, guard));
    if (r.ok) return CasResult<Link>{true, r.view, std::nullopt};
    return CasResult<Link>{false, r.view, std::get<Link>(std::move(logged.v))};
}

Result<CasResult<std::monostate>> PageCache::link_all(PageId pid, PageView old, std::span<const Update> deltas,
                                                      const EpochGuard& guard, MirrorRoom room) {
    const std::size_t k = deltas.size();
    if (k == 0 || k > kMaxLinksAtOnce) fatal(fmt::format("{} deltas linked at once", k));
    std::array<const Link*, kMaxLinksAtOnce> links;
    for (std::size_t j = 0; j < k; ++j) {
        if (!deltas[j].is_link()) fatal("a delta that is not a link");
        links[j] = &std::get<Link>(deltas[j].v);
    }
    VLOG_TRACE(kTarget, "linking pid {} with {} ({} deltas)", pid, links[0]->debug(), k);
    prefetch_infos(old.read);
    auto applied_all = [&] {
        TreeNode node = old.as_node().applied(*links[0]);
        for (std::size_t j = 1; j < k; ++j) node.apply(*links[j]);
        return node;
    };
    // A page read back from the log rebuilds its node from every fragment: past this many, the
    // node is logged whole instead.
    constexpr std::size_t kMaxFragments = 10;
    if (old.read->cache_infos.size() + k > kMaxFragments) {
        auto r = TRY(replace(pid, old, applied_all(), guard, room));
        return CasResult<std::monostate>{r.ok, r.view, std::nullopt};
    }
    // The copy aliases the kept entries of `old` instead of taking a share of each; until it is
    // published, `aliased` gives it shares of its own if it is dropped or has to be installed
    // over another version.
    TreeNode::Dropped taken;
    TreeNode::Owned own;
    std::optional<TreeNode> aliasing = old.as_node().applied_aliasing({links.data(), k}, taken, own);
    Update applied_update{aliasing ? std::move(*aliasing) : applied_all()};
    struct Aliased {
        Update* update;
        const TreeNode::Owned& own;
        bool active;
        void own_entries() {
            if (active) std::get<TreeNode>(update->v).own_aliased(own);
            active = false;
        }
        ~Aliased() { own_entries(); }
    } aliased{&applied_update, own, aliasing.has_value()};
    // One message per delta, all reserved before the record is installed and ended together.
    std::array<std::optional<Reservation>, kMaxLinksAtOnce> reserved;
    std::array<CacheInfo, kMaxLinksAtOnce> added;
    // Ends every reservation held, valid or cancelled; the first failure is the one reported.
    auto end_reserved = [&](bool valid) -> Result<void> {
        Result<void> first;
        for (auto& res : reserved) {
            if (!res) continue;
            auto r = valid ? res->complete() : res->abort();
            res.reset();
            if (!r && first) first = base::fail(r.error());
        }
        return first;
    };
    for (;;) {
        TRY(config_->check_global_error());
        for (std::size_t j = 0; j < k; ++j) {
            auto res = log_->reserve(LogKind::Link, pid, deltas[j]);
            if (!res) {
                (void)end_reserved(false);  // the reservation's failure is the one to report
                return base::fail(res.error());
            }
            reserved[j].emplace(std::move(*res));
        }
        const std::uint64_t old_ts = old.read->last_ts();
        for (std::size_t j = 0; j < k; ++j)
            added[j] = {old_ts + 1 + j, reserved[j]->lsn(), reserved[j]->pointer(), reserved[j]->log_size()};
        // Sized once: a copy followed by the appends would allocate twice.
        CacheInfos infos;
        infos.reserve(old.read->cache_infos.size() + k);
        infos.insert(infos.end(), old.read->cache_infos.begin(), old.read->cache_infos.end());
        infos.insert(infos.end(), added.begin(), added.begin() + static_cast<std::ptrdiff_t>(k));
        auto* fresh = Page::make(std::move(applied_update), std::move(infos), old.read->room_for_next(room));
        Page* expected = const_cast<Page*>(old.read);
        if (!old.entry->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            applied_update = std::move(*fresh->update);
            delete fresh;
            aliased.own_entries();
            TRY(end_reserved(false));
            if (expected->last_ts() == old_ts) {
                VLOG_TRACE(kTarget, "link of pid {} failed due to movement, retrying", pid);
                old = PageView{expected, old.entry};
                continue;
            }
            VLOG_TRACE(kTarget, "link of pid {} failed due to new update", pid);
            return CasResult<std::monostate>{false, PageView{expected, old.entry}, std::nullopt};
        }
        VLOG_TRACE(kTarget, "link of pid {} succeeded", pid);
        if (aliased.active) {
            aliased.active = false;
            old.read->hand_over(taken);
        }
        retire(old.read, guard);
        for (std::size_t j = 0; j < k; ++j) log_->iobufs().accountant().sa_defer_mark_link(pid, added[j]);
        TRY(end_reserved(true));
        TRY(account(pid, *fresh, guard));
        // Deltas move the cleaner on too, one page every kLinksPerCleanStep of them, when no
        // background cleaner keeps up: a load of mostly deltas (small batches into a large tree)
        // replaces few pages, and the flusher seldom gets the gate between batches, so draining
        // segments waited and the file grew (1M random inserts in batches of 1000: 255 MiB,
        // against 155 MiB with this).
        thread_local std::uint32_t t_links = 0;
        for (std::size_t j = 0; j < k; ++j)
            if (++t_links % kLinksPerCleanStep == 0) TRY(writer_clean_step(guard));
        return CasResult<std::monostate>{true, PageView{fresh, old.entry}, std::nullopt};
    }
}

Result<CasResult<TreeNode>> PageCache::replace(PageId pid, PageView old, TreeNode node, const EpochGuard& guard,
                                               MirrorRoom room) {
    VLOG_TRACE(kTarget, "replacing pid {}", pid);
    auto r = TRY(cas_page(pid, old, Update{std::move(node)}, false, guard, false, room));
    TRY(writer_clean_step(guard));
    if (r.ok) return CasResult<TreeNode>{true, r.view, std::nullopt};
    if (!r.rejected || !r.rejected->is_node()) fatal("internal error: entered unreachable code");
    return CasResult<TreeNode>{false, r.view, std::get<TreeNode>(std::move(r.rejected->v))};
}

Result<bool> PageCache::install_unlogged(PageId pid, PageView old, TreeNode node, const EpochGuard& guard) {
    if (!config_->global_error->is_set())
        return base::fail(Error::reportable_bug("a page install without logging while the log still takes writes"));
    VLOG_TRACE(kTarget, "installing pid {} without logging it", pid);
    CacheInfos infos;
    infos.reserve(old.read->cache_infos.size() + 1);
    infos.insert(infos.end(), old.read->cache_infos.begin(), old.read->cache_infos.end());
    // A read of this fragment waits for the log to become stable up to its lsn, which it never
    // does: the wait returns the engine-wide error. A new write count keeps writers that read
    // `old` from taking this record for the same version.
    infos.push_back({old.read->last_ts() + 1, std::numeric_limits<Lsn>::max(), DiskPtr::inline_at(0), 0});
    auto* fresh = Page::make(Update{std::move(node)}, std::move(infos));
    Page* expected = const_cast<Page*>(old.read);
    if (!old.entry->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return false;
    }
    retire(old.read, guard);
    return true;
}

// ---- allocation ----------------------------------------------------------------------------

Result<std::pair<PageId, PageView>> PageCache::allocate(Update first, const EpochGuard& guard, MirrorRoom room) {
    std::optional<PageId> reused;
    {
        std::lock_guard lock(free_->first);
        if (!free_->second.empty()) {
            auto it = std::prev(free_->second.end());
            reused = *it;
            free_->second.erase(it);
        }
    }
    PageView old;
    PageId pid;
    if (reused) {
        pid = *reused;
        VLOG_TRACE(kTarget, "re-allocating pid {}", pid);
        PageSlot& slot = table_.traverse(pid);
        Page* page = slot.load(std::memory_order_acquire);
        if (!page) fatal(fmt::format("expected to find existing stack for re-allocated pid {}", pid));
        if (!((page->update && page->update->is_free()) || page->cache_infos.empty()))
            fatal(fmt::format("failed to re-allocate pid {} which contained unexpected state", pid));
        old = PageView{page, &slot};
    } else {
        // First-time ids are drawn and written side by side: no lock orders them. Nothing needs
        // their first messages in id order. Recovery turns an id that no kept message mentions
        // into a free id (or drops it at the end of the table), whichever of two allocations
        // reached the log first. A page that names a fresh one is written after that one's
        // record is installed, so the log holds the named page's first message before it.
        pid = max_.fetch_add(1);
        VLOG_TRACE(kTarget, "allocating pid {} for the first time", pid);
        auto* empty = new Page{};
        table_.insert(pid, empty);
        old = PageView{empty, &table_.traverse(pid)};
    }
    auto r = TRY(cas_page(pid, old, std::move(first), false, guard, false, room));
    if (!r.ok)
        fatal(fmt::format("should always be able to install a new page during allocation, but failed for pid {}", pid));
    return std::make_pair(pid, r.view);
}

Result<CasResult<std::monostate>> PageCache::free(PageId pid, PageView old, const EpochGuard& guard) {
    VLOG_TRACE(kTarget, "attempting to free pid {}", pid);
    if (reserved_pid(pid))
        return base::fail(Error::unsupported(
            "you are not able to free the first couple pages, which are allocated for system internal purposes"));
    // The id's entry in the free list is made now: once the page is freed, its return must not
    // need memory (std::bad_alloc here leaves the page as it was).
    struct Return {
        decltype(free_) list;
        std::set<PageId>::node_type entry;
    };
    auto give_back = std::make_unique<Return>(Return{free_, {}});
    {
        std::set<PageId> one{pid};
        give_back->entry = one.extract(pid);
    }
    auto r = TRY(cas_page(pid, old, Update{FreeMarker{}}, false, guard));
    if (!r.ok) return CasResult<std::monostate>{false, r.view, std::nullopt};
    guard.defer([back = give_back.release()] {
        std::unique_ptr<Return> owned(back);
        std::lock_guard lock(owned->list->first);
        const PageId pid = owned->entry.value();
        if (!owned->list->second.insert(std::move(owned->entry)).inserted) fatal(fmt::format("pid {} was double-freed", pid));
    });
    return CasResult<std::monostate>{true, r.view, std::nullopt};
}

Result<std::optional<std::optional<PageId>>> PageCache::replace_meta(const IVec& name, std::optional<PageId> expected,
                                                                     PageId new_root, const EpochGuard& guard) {
    for (;;) {
        PageView view = TRY(get_meta(guard));
        if (!view.read->update->is_meta()) fatal("called as_meta on a page that is not META");
        const Meta& meta = std::get<Meta>(view.read->update->v);
        auto it = meta.inner.find(name);
        std::optional<PageId> current = it == meta.inner.end() ? std::nullopt : std::optional<PageId>(it->second);
        if (current != expected) return std::optional<std::optional<PageId>>{current};
        Meta copy = meta;
        copy.inner.insert_or_assign(name, new_root);
        auto r = TRY(cas_page(META_PID, view, Update{std::move(copy)}, false, guard));
        if (r.ok) return std::optional<std::optional<PageId>>{};
    }
}

// ---- cleaning ------------------------------------------------------------------------------

bool PageCache::cleaning_has_room() {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t checked = cleaning_room_checked_at_.load(std::memory_order_relaxed);
    const std::int64_t every = std::chrono::nanoseconds(kCleaningRoomRecheck).count();
    if (checked != 0 && now - checked < every) return cleaning_room_.load(std::memory_order_relaxed);
    // One thread checks; the others go on with the last answer meanwhile.
    if (!cleaning_room_checked_at_.compare_exchange_strong(checked, now, std::memory_order_relaxed))
        return cleaning_room_.load(std::memory_order_relaxed);
    auto room = config_.file->room_to_grow();
    const bool enough = !room || *room >= kCleaningRoomSegments * config_->segment_size;
    if (enough != cleaning_room_.exchange(enough, std::memory_order_relaxed)) {
        if (enough) VLOG_DEBUG(kTarget, "the data file has room again: cleaning resumes");
        else VLOG_WARN(kTarget, "the data file has {} bytes of room left: cleaning waits", *room);
    }
    return enough;
}

std::optional<std::pair<PageId, LogOffset>> PageCache::next_to_clean() {
    SegmentCleaner& cleaner = *log_->iobufs().cleaner();
    if (cleaner.segments() == 0 || !cleaning_has_room()) return std::nullopt;
    return cleaner.pop();
}

Result<void> PageCache::clean_step(const EpochGuard& guard) {
    auto next = next_to_clean();
    if (!next) return {};
    return rewrite_page(next->first, next->second, guard);
}

Result<void> PageCache::writer_clean_step(const EpochGuard& guard) {
    if (background_cleaning_.load(std::memory_order_relaxed) &&
        log_->iobufs().cleaner()->segments() <= kCleanerLagSegments)
        return {};
    return clean_step(guard);
}

Result<void> PageCache::rewrite_page(PageId pid, LogOffset segment_offset, const EpochGuard& guard) {
    VLOG_TRACE(kTarget, "rewriting pid {}", pid);
    const std::uint64_t S = config_->segment_size;
    const std::uint64_t purge = segment_offset / S;
    PageSlot& slot = table_.traverse(pid);
    for (;;) {
        Page* page = slot.load(std::memory_order_acquire);
        if (!page) fatal(fmt::format("rewriting pid {} failed (no longer exists)", pid));
        bool in_segment = false;
        for (const auto& ci : page->cache_infos) in_segment |= ci.pointer.offset / S == purge;
        if (!in_segment) return {};
        if (page->cache_infos.size() == 1 && page->cache_infos[0].pointer.is_blob()) {
            VLOG_TRACE(kTarget, "rewriting blob with pid {}", pid);
            const CacheInfo& old_ci = page->cache_infos[0];
            Reservation res = TRY(log_->reserve_blob_rewrite(LogKind::Replace, pid, old_ci.pointer.blob_lsn));
            CacheInfo ci{old_ci.ts, res.lsn(), res.pointer(), res.log_size()};
            auto* fresh = Page::make(std::optional<Update>(page->update), {ci});
            Page* expected = page;
            if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
                retire(page, guard);
                auto marked = log_->iobufs().accountant().sa_mark_replace(pid, res.lsn(), page->cache_infos, ci);
                TRY(res.complete());  // valid even when the accountant failed, as in cas_page
                if (!marked) return base::fail(marked.error());
                TRY(account(pid, *fresh, guard));
                VLOG_TRACE(kTarget, "rewriting pid {} succeeded", pid);
                return {};
            }
            delete fresh;
            TRY(res.abort());
            VLOG_TRACE(kTarget, "rewriting pid {} failed", pid);
            continue;
        }
        VLOG_TRACE(kTarget, "rewriting page with pid {}", pid);
        Update update;
        PageView view;
        bool aliasing = false;
        if (pid == META_PID) {
            view = TRY(get_meta(guard));
            update = *view.read->update;
        } else if (pid == COUNTER_PID) {
            auto [v, value] = TRY(get_idgen(guard));
            view = v;
            update = Update{Counter{value}};
        } else {
            auto got = TRY(get(pid, guard));
            if (got) {
                view = *got;
                // A leaf moves as it is: the copy aliases its entries and takes over their
                // shares instead of a count update for each, both here and at the old
                // version's release.
                const TreeNode& node = view.as_node();
                aliasing = node.is_leaf();
                if (aliasing) {
                    update = Update{node.aliased_copy()};
                } else {
                    node.prefetch_shared();
                    update = Update{node};
                }
            } else {
                Page* again = slot.load(std::memory_order_acquire);
                if (!again) fatal("expected page missing in rewrite");
                if ((again->update && again->update->is_free()) || again->cache_infos.empty()) {
                    view = PageView{again, &slot};
                    update = Update{FreeMarker{}};
                } else {
                    VLOG_DEBUG(kTarget, "when rewriting pid {} we encountered a rewritten node that we previously "
                               "witnessed a Free for, assuming we can just return now", pid);
                    return {};
                }
            }
        }
        auto r = TRY(cas_page(pid, view, std::move(update), true, guard, aliasing));
        VLOG_TRACE(kTarget, "rewriting pid {} success: {}", pid, r.ok);
        if (r.ok) return {};
    }
}

}  // namespace kiln
