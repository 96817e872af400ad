// Thread naming: Linux keeps at most 15 characters of a thread's name.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// Names the calling thread, cut to the 15 characters Linux allows.
void set_current_thread_name(std::string_view name);
// The calling thread's name as the OS reports it.
std::string current_thread_name();

// The processors this process may run on: its affinity mask (taskset, a container's limit),
// not the machine's; the hardware's count when the mask cannot be read. At least 1.
unsigned allowed_processors();

// A thread's first use of the thread-local variables of a library loaded at run time (this
// module, the C++ runtime under a Python interpreter) makes the C library allocate their block,
// and the C library ends the process when that allocation fails. Called first on a thread this
// library starts, before anything that may use thread-local variables: allocates every such
// block of the calling thread that is still missing, right after checking that the memory for
// each is there. False when it is not; the thread must then end without running its work.
bool ready_thread_storage() noexcept;

namespace detail {
// The thread library's key whose value is set on a thread once its storage is readied: the
// thread library keeps it in its own per-thread data, which no module's block holds.
extern const pthread_key_t g_readied_key;
bool ready_and_mark_thread_storage() noexcept;
}  // namespace detail

// ready_thread_storage for a thread this library did not start (an interpreter's thread calling
// in, a worker of a pool another library runs), at the entry of every call that may reach this
// library's thread-local variables. Once it has succeeded on a thread, it answers true at the
// cost of one read of the thread library's per-thread data. False when the storage cannot be
// readied: the call must then fail (no memory) without running.
inline bool thread_storage_ready() noexcept {
    return ::pthread_getspecific(detail::g_readied_key) != nullptr || detail::ready_and_mark_thread_storage();
}

namespace detail {
// The head of each block a thread makes through thread_block: the thread's blocks form a list,
// freed when the thread ends.
struct ThreadBlockLink {
    ThreadBlockLink* next = nullptr;
    void (*drop)(ThreadBlockLink*) = nullptr;
};
// Adds `link` to the calling thread's list; false where the thread library cannot hold the list
// (the caller then frees the block).
bool keep_until_thread_ends(ThreadBlockLink* link) noexcept;

template <class T>
struct ThreadBlock {
    ThreadBlockLink link;  // first: the list holds blocks by their link
    T** slot;
    T value{};
};

template <class T>
T* make_thread_block(T*& slot) noexcept {
    auto* block = new (std::nothrow) ThreadBlock<T>;
    if (block == nullptr) return nullptr;
    block->slot = &slot;
    block->link.drop = [](ThreadBlockLink* link) {
        auto* gone = reinterpret_cast<ThreadBlock<T>*>(link);
        *gone->slot = nullptr;
        delete gone;
    };
    if (!keep_until_thread_ends(&block->link)) {
        delete block;
        return nullptr;
    }
    return slot = &block->value;
}
}  // namespace detail

// A call made when the calling thread ends, in place of a `thread_local` object's destructor:
// `link` (with `drop` set) lives in the thread's own storage, typically a member of a trivially
// destructible `thread_local constinit` object, and `drop(&link)` runs when the thread ends, after
// the thread's C++ thread_local objects are destroyed and while its thread-local storage is still
// there. Takes no memory where a destructor's registration would (and end the process when it
// cannot have it); false where the thread library cannot hold the call: nothing is then kept.
// Once dropped, the link may be kept again.
using ThreadEndLink = detail::ThreadBlockLink;
inline bool call_at_thread_end(ThreadEndLink& link) noexcept { return detail::keep_until_thread_ends(&link); }

// The calling thread's own T on the heap, reached through `slot`, a `thread_local constinit T*`
// that starts null: made (value-initialised) by the thread's first call, freed when the thread
// ends. Null when there is no memory for it, so the caller goes without. For per-thread state
// larger than a pointer: the module's thread-local block, which the C library allocates on a
// thread's first use of it and cannot fail gracefully, stays small.
template <class T>
T* thread_block(T*& slot) noexcept {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    if (slot != nullptr) [[likely]]
        return slot;
    return detail::make_thread_block(slot);
}

namespace detail {
// The calling thread's scratch objects of thread_scratch, by site number.
struct ScratchTable {
    struct Slot {
        void* object = nullptr;
        void (*drop)(void*) = nullptr;
    };
    std::vector<Slot> slots;
    ScratchTable() noexcept = default;
    ~ScratchTable();
};
extern thread_local constinit ScratchTable* t_scratch_table;  // base::thread_block
std::size_t next_scratch_site() noexcept;
// Makes the calling thread's object of `site` with `make`; throws std::bad_alloc without memory.
void* add_scratch(std::size_t site, void* (*make)(), void (*drop)(void*));
}  // namespace detail

// The calling thread's own T for the call site that names it, for scratch space reused from call
// to call (`thread_local T name;` in a function), where that function's thread_local objects
// would together make the module's thread-local block large: all sites share one pointer of it.
// `Site` is a lambda's type, unique to each site and to each instance of a template:
// `auto& buffer = base::thread_scratch<std::vector<float>>([] {});`. Made (value-initialised) on
// the thread's first call, freed when the thread ends; std::bad_alloc without memory.
template <class T, class Site>
T& thread_scratch(Site) {
    static const std::size_t site = detail::next_scratch_site();
    if (detail::ScratchTable* table = detail::t_scratch_table; table != nullptr && site < table->slots.size())
        [[likely]] {
        if (void* object = table->slots[site].object; object != nullptr) [[likely]]
            return *static_cast<T*>(object);
    }
    return *static_cast<T*>(detail::add_scratch(
        site, []() -> void* { return new T{}; }, [](void* object) { delete static_cast<T*>(object); }));
}

namespace testing {
// While set, ready_thread_storage answers false on every thread, as where memory ran out, and
// thread_storage_ready on every thread not readied before.
void refuse_thread_storage(bool refuse);
}  // namespace testing

// std::thread(work) for a thread that runs this library's code: the thread readies its
// thread-local storage first. Where it cannot, `work` is dropped on the caller's thread and
// std::system_error (not_enough_memory) is thrown, as when the system refuses a thread.
template <class Work>
std::thread start_thread(Work&& work) {
    struct Start {
        std::mutex mu;
        std::condition_variable decided;
        std::optional<std::decay_t<Work>> work;
        int verdict = 0;  // 1: the thread took the work; 2: it could not ready its storage
    };
    Start start;
    start.work.emplace(std::forward<Work>(work));
    std::thread thread([&start] {
        const bool ready = ready_thread_storage();
        std::optional<std::decay_t<Work>> mine;
        {
            std::lock_guard lock(start.mu);
            if (ready) mine.emplace(std::move(*start.work));
            start.verdict = ready ? 1 : 2;
            start.decided.notify_one();  // under the lock: `start` lives until the caller has it
        }
        if (mine) (*mine)();
    });
    bool took = false;
    {
        std::unique_lock lock(start.mu);
        start.decided.wait(lock, [&] { return start.verdict != 0; });
        took = start.verdict == 1;
    }
    if (!took) {
        thread.join();
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory),
                                "no memory for a new thread's thread-local storage");
    }
    return thread;
}

}  // namespace base
