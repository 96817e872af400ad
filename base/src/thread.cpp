#include "base/thread.hpp"

#include <link.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <thread>

// The C library's entry that returns (allocating on first use) the calling thread's instance of
// a module's thread-local block.
extern "C" void* __tls_get_addr(void* index);

namespace base {

namespace {

// A loaded module whose thread-local block the calling thread has not allocated yet.
struct MissingBlock {
    std::size_t module;
    std::size_t bytes;  // what the C library asks of malloc for it
};

struct MissingBlocks {
    static constexpr std::size_t kMax = 64;
    MissingBlock blocks[kMax];
    std::size_t count = 0;
};

std::atomic<bool> g_refuse_storage{false};

int note_missing_block(dl_phdr_info* info, std::size_t size, void* raw) {
    auto& missing = *static_cast<MissingBlocks*>(raw);
    // A C library too old to say whether the block is there tells nothing to ready.
    if (size < offsetof(dl_phdr_info, dlpi_tls_data) + sizeof info->dlpi_tls_data) return 1;
    if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr) return 0;
    for (int h = 0; h < info->dlpi_phnum; ++h) {
        const auto& header = info->dlpi_phdr[h];
        if (header.p_type != PT_TLS) continue;
        if (missing.count == MissingBlocks::kMax) return 1;
        // malloc aligns to max_align_t; a block aligned beyond that gets its alignment on top.
        const std::size_t align = header.p_align;
        const std::size_t bytes = align <= alignof(std::max_align_t) ? header.p_memsz : header.p_memsz + align;
        missing.blocks[missing.count++] = {info->dlpi_tls_modid, bytes};
        break;
    }
    return 0;
}

}  // namespace

bool ready_thread_storage() noexcept {
    if (g_refuse_storage.load(std::memory_order_relaxed)) return false;
    MissingBlocks missing;
    dl_iterate_phdr(note_missing_block, &missing);
    // Each block's memory is taken and given back just before the C library takes it again for
    // the block on this same thread, which finds it in the freed chunks.
    void* probes[MissingBlocks::kMax];
    for (std::size_t i = 0; i < missing.count; ++i) {
        probes[i] = std::malloc(missing.blocks[i].bytes);
        if (probes[i] == nullptr) {
            while (i > 0) std::free(probes[--i]);
            return false;
        }
    }
    for (std::size_t i = missing.count; i > 0; --i) std::free(probes[i - 1]);
    for (std::size_t i = 0; i < missing.count; ++i) {
        struct {
            unsigned long module;
            unsigned long offset;
        } index{missing.blocks[i].module, 0};
        (void)__tls_get_addr(&index);
    }
    return true;
}

namespace detail {

namespace {
// PTHREAD_KEYS_MAX where no key can be made: pthread_getspecific answers null for it, so every
// call readies (finding nothing left to allocate) instead of reading a mark.
pthread_key_t make_readied_key() noexcept {
    pthread_key_t key;
    return ::pthread_key_create(&key, nullptr) == 0 ? key : PTHREAD_KEYS_MAX;
}
}  // namespace

const pthread_key_t g_readied_key = make_readied_key();

bool ready_and_mark_thread_storage() noexcept {
    if (!ready_thread_storage()) return false;
    // The first keys live in the thread's descriptor, so this takes no memory; where it fails
    // the thread is readied again on its next call.
    if (g_readied_key != PTHREAD_KEYS_MAX) (void)::pthread_setspecific(g_readied_key, &g_readied_key);
    return true;
}

namespace {
// Its value is the head of the calling thread's list of blocks; the thread library calls
// drop_thread_blocks with it when the thread ends (after the thread's C++ thread_local objects
// are destroyed).
void drop_thread_blocks(void* head) noexcept {
    for (auto* link = static_cast<ThreadBlockLink*>(head); link != nullptr;) {
        ThreadBlockLink* next = link->next;
        link->drop(link);
        link = next;
    }
}

pthread_key_t make_blocks_key() noexcept {
    pthread_key_t key;
    return ::pthread_key_create(&key, drop_thread_blocks) == 0 ? key : PTHREAD_KEYS_MAX;
}

const pthread_key_t g_blocks_key = make_blocks_key();
}  // namespace

bool keep_until_thread_ends(ThreadBlockLink* link) noexcept {
    if (g_blocks_key == PTHREAD_KEYS_MAX) return false;
    link->next = static_cast<ThreadBlockLink*>(::pthread_getspecific(g_blocks_key));
    return ::pthread_setspecific(g_blocks_key, link) == 0;
}

ScratchTable::~ScratchTable() {
    for (Slot& slot : slots)
        if (slot.object != nullptr) slot.drop(slot.object);
}

thread_local constinit ScratchTable* t_scratch_table = nullptr;

std::size_t next_scratch_site() noexcept {
    static std::atomic<std::size_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void* add_scratch(std::size_t site, void* (*make)(), void (*drop)(void*)) {
    ScratchTable* table = thread_block(t_scratch_table);
    if (table == nullptr) throw std::bad_alloc();
    if (site >= table->slots.size()) table->slots.resize(site + 1);
    ScratchTable::Slot& slot = table->slots[site];
    slot.object = make();
    slot.drop = drop;
    return slot.object;
}

}  // namespace detail

void set_current_thread_name(std::string_view name) {
    char buf[16];
    std::size_t n = name.size() < 15 ? name.size() : 15;
    name.copy(buf, n);
    buf[n] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

std::string current_thread_name() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

unsigned allowed_processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace testing {
void refuse_thread_storage(bool refuse) { g_refuse_storage.store(refuse); }
}  // namespace testing

}  // namespace base
