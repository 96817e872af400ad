// C exports: creation of an index per element type and distance name, creation with a caller's
// distance, drop, and the logger installer.
#include <cstdio>
#include <type_traits>

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "libext/handle.hpp"

namespace tangle::libext {

// Turns a C caller's length and pointer into an owned string. Exactly len bytes are read, so the
// caller needs no terminating zero; a null pointer or a zero length gives an empty string without
// touching the pointer.
std::string decode(std::uint64_t len, const std::uint8_t* bytes) {
    if (bytes == nullptr || len == 0) return {};
    return base::utf8_lossy({bytes, static_cast<std::size_t>(len)});
}

namespace {

template <class D>
struct IsCffi : std::false_type {};
// Matches DistCFFI of whatever element type. Such a distance needs the caller's function pointer,
// while create_named can only build a distance as D{}, so this one must stay out of the lookup by
// name.
template <class T>
struct IsCffi<yardage::DistCFFI<T>> : std::true_type {};

// Distances a name selects at creation: all but the caller-supplied one and the cosine
// distance, which only a reload produces.
template <class D>
constexpr bool creatable_by_name = !IsCffi<D>::value && !std::is_same_v<D, yardage::DistCosine>;

// The log lines of a creation export, which differ in level and wording per element type.
struct CreationLines {
    base::log::Level entry_level;
    // Serves twice in create_export: as the logged entry line and as the label handed to guarded.
    const char* entry;
    // Applies only when the decoded name is exactly "DistL1". That line is logged before the
    // lookup, so it also appears when the creation then fails.
    base::log::Level l1_level;
    const char* l1;
    bool warn_unknown;  // only the f32 exports report a refused name
};

// Last step of both creation paths, by name and by function pointer: checks m, builds the index
// and wraps it in a handle. A refusal gives a null handle after an error line in the log. The
// bounds keep m between 2 and MAX_NB_CONNECTION, both included, so 1 is refused and 2 is accepted.
template <class T, class D>
HnswHandle* create_with(std::uint64_t m, std::uint64_t ef, std::uint64_t max_elements,
                        std::uint64_t max_layer, D distance) {
    if (m > MAX_NB_CONNECTION) {
        // Printed as well as logged, so that a caller who installed no logger still sees it. The
        // flush brings it out at once even when standard output is a pipe or a file.
        std::fputs("error max_nb_connection must be less equal than 256\n", stdout);
        std::fflush(stdout);
        VLOG_ERROR(kTarget, "error max_nb_connection must be less equal than 256");
        return nullptr;
    }
    // M = 1 gives a level law of scale 1/ln(1): no index can be built on it.
    if (m < 2) {
        VLOG_ERROR(kTarget, "error max_nb_connection must be at least 2, got {}", m);
        return nullptr;
    }
    // Hnsw::create takes max_layer before ef, unlike this function's own parameters. These are
    // plain integers, so swapping two of them would still compile.
    auto index = Hnsw<T, D>::create(m, max_elements, max_layer, ef, std::move(distance));
    if (!index) {
        VLOG_ERROR(kTarget, "{}", index.error().message);
        return nullptr;
    }
    // Read before the index is moved into the API object: after the move *index no longer owns it,
    // and arguments of one call have no fixed order of evaluation.
    const std::uint64_t nb_layer = (*index)->nb_layer();
    return new_handle<T>(make_hnsw_api(std::move(*index)), nb_layer);
}

// The index of element type T whose distance is called `name`; `matched` false when no
// distance of T has that name.
template <class T>
HnswHandle* create_named(std::string_view name, bool& matched, std::uint64_t m, std::uint64_t ef,
                         std::uint64_t max_elements, std::uint64_t max_layer) {
    // Tells the two kinds of null result apart. Null with matched true means the name was found
    // but create_with refused the parameters; null with matched false means the name is unknown
    // for T.
    matched = false;
    HnswHandle* out = nullptr;
// Expands to one test per (element type, distance) pair. The if constexpr condition depends on T,
// so a pair of another element type is discarded and create_with is not instantiated for it. The
// check of matched lets the first hit win and builds at most one index.
#define TANGLE_LIBEXT_TRY_PAIR(TT, D)                                                  \
    if constexpr (std::is_same_v<TT, T> && creatable_by_name<D>) {                     \
        if (!matched && name == yardage::type_path_name(D::type_path())) {             \
            matched = true;                                                            \
            out = create_with<T, D>(m, ef, max_elements, max_layer, D{});              \
        }                                                                              \
    }
    // The pair lists of five element types are expanded for whatever T is, but only pairs whose
    // element type is T leave code behind.
    TANGLE_FOR_EACH_PAIR_F32(TANGLE_LIBEXT_TRY_PAIR)
    TANGLE_FOR_EACH_PAIR_I32(TANGLE_LIBEXT_TRY_PAIR)
    TANGLE_FOR_EACH_PAIR_U16(TANGLE_LIBEXT_TRY_PAIR)
    TANGLE_FOR_EACH_PAIR_U32(TANGLE_LIBEXT_TRY_PAIR)
    TANGLE_FOR_EACH_PAIR_U8(TANGLE_LIBEXT_TRY_PAIR)
#undef TANGLE_LIBEXT_TRY_PAIR
    return out;
}

// Common body of the exports that take a distance name: logs the entry line, decodes the name and
// lets create_named pick the distance. The null handle passed to guarded is the same value the
// failure paths below return.
template <class T>
HnswHandle* create_export(const CreationLines& lines, std::uint64_t m, std::uint64_t ef,
                          std::uint64_t name_len, const std::uint8_t* name_bytes,
                          std::uint64_t max_elements, std::uint64_t max_layer) {
    return guarded(lines.entry, static_cast<HnswHandle*>(nullptr), [&] {
        VLOG_AT(lines.entry_level, kTarget, "{}", lines.entry);
        // Building the string may allocate, so it happens inside the guarded body and not before
        // it.
        const std::string name = decode(name_len, name_bytes);
        if (name == "DistL1") VLOG_AT(lines.l1_level, kTarget, "{}", lines.l1);
        bool matched = false;
        HnswHandle* h = create_named<T>(name, matched, m, ef, max_elements, max_layer);
        // Tests matched and not the handle: when the name was known and m was refused, create_with
        // has already logged the reason.
        if (!matched && lines.warn_unknown)
            VLOG_WARN(kTarget, "init_hnsw_f32 received unknow distance {:?} ", name);
        return h;
    });
}

// Creates an index that measures with the caller's function. Only the pointer is kept, so the
// function must stay callable for as long as the index is used.
template <class T>
HnswHandle* create_ptrdist(base::log::Level level, std::uint64_t m, std::uint64_t ef,
                           yardage::CDistanceFn<T> fn) {
    // The return type is spelled out because the body returns both nullptr and a handle pointer,
    // from which no single type can be deduced.
    return guarded("init_hnsw_ptrdist", static_cast<HnswHandle*>(nullptr), [&]() -> HnswHandle* {
        VLOG_AT(level, kTarget, "init_ hnsw_ptrdist: ptr  {:#x}",
                reinterpret_cast<std::uintptr_t>(fn));
        // Refused before DistCFFI is built, so that no index from here ever holds a null function.
        if (fn == nullptr) {
            VLOG_ERROR(kTarget, "init_hnsw_ptrdist_{}: null distance function", suffix<T>());
            return nullptr;
        }
        // T is given and the distance type is deduced from the last argument. The 10000 equals
        // kInitMaxElements, declared further down; the two must change together to keep the init
        // exports alike.
        return create_with<T>(m, ef, 10000, NB_MAX_LAYER, yardage::DistCFFI<T>{fn});
    });
}

using base::log::Level;
constexpr CreationLines kInitF32{Level::Info, "entering init_hnsw_f32", Level::Info,
                                 " received DistL1", true};
constexpr CreationLines kNewF32{Level::Debug, "entering new_hnsw_f32", Level::Info,
                                " received DistL1", true};
constexpr CreationLines kInitI32{Level::Info, "entering init_hnsw_i32", Level::Info,
                                 " received DistL1", false};
// Used by both init_hnsw_u16 and new_hnsw_u16, so a change of level or wording shows in both.
constexpr CreationLines kInitU16{Level::Info, "entering init_hnsw_u16", Level::Info,
                                 " received DistL1", false};
constexpr CreationLines kInitU32{Level::Debug, "Entering init_hnsw_u32", Level::Debug,
                                 "Received DistL1", false};
constexpr CreationLines kInitU8{Level::Debug, "entering init_hnsw_u8", Level::Info,
                                " received DistL1", false};

// What init_hnsw_* pass to the index: room for 10000 points, 16 layers.
constexpr std::uint64_t kInitMaxElements = 10000;

}  // namespace
}  // namespace tangle::libext

using namespace tangle::libext;

extern "C" {

// Both failures go to standard error, since there is no logger to take them, and the caller gets
// no return value. The thread's storage is tested first; without it the installation is not
// attempted.
void tangle_init_logger(void) {
    if (!base::thread_storage_ready())
        std::fputs("tangle_init_logger: no memory for this thread's storage, no logger installed\n", stderr);
    else if (!base::log::install_env_logger())
        std::fputs("tangle_init_logger: VETCH_LOG does not parse, no logger installed\n", stderr);
}

// The caller owns the returned handle and releases it with a drop function; null means that
// nothing was created.
HnswHandle* init_hnsw_f32(uint64_t m, uint64_t ef, uint64_t name_len, const uint8_t* name) {
    return create_export<float>(kInitF32, m, ef, name_len, name, kInitMaxElements,
                                tangle::NB_MAX_LAYER);
}
HnswHandle* init_hnsw_i32(uint64_t m, uint64_t ef, uint64_t name_len, const uint8_t* name) {
    return create_export<std::int32_t>(kInitI32, m, ef, name_len, name, kInitMaxElements,
                                       tangle::NB_MAX_LAYER);
}
HnswHandle* init_hnsw_u16(uint64_t m, uint64_t ef, uint64_t name_len, const uint8_t* name) {
    return create_export<std::uint16_t>(kInitU16, m, ef, name_len, name, kInitMaxElements,
                                        tangle::NB_MAX_LAYER);
}
HnswHandle* init_hnsw_u32(uint64_t m, uint64_t ef, uint64_t name_len, const uint8_t* name) {
    return create_export<std::uint32_t>(kInitU32, m, ef, name_len, name, kInitMaxElements,
                                        tangle::NB_MAX_LAYER);
}
HnswHandle* init_hnsw_u8(uint64_t m, uint64_t ef, uint64_t name_len, const uint8_t* name) {
    return create_export<std::uint8_t>(kInitU8, m, ef, name_len, name, kInitMaxElements,
                                       tangle::NB_MAX_LAYER);
}
// Here the caller chooses the capacity and the layer count. Neither is checked on this side; if
// Hnsw::create refuses them, create_with logs its message and returns null.
HnswHandle* new_hnsw_f32(uint64_t m, uint64_t ef, uint64_t name_len, const uint8_t* name,
                         uint64_t max_elements, uint64_t max_layer) {
    return create_export<float>(kNewF32, m, ef, name_len, name, max_elements, max_layer);
}
HnswHandle* new_hnsw_u16(uint64_t m, uint64_t ef, uint64_t name_len, const uint8_t* name,
                         uint64_t max_elements, uint64_t max_layer) {
    return create_export<std::uint16_t>(kInitU16, m, ef, name_len, name, max_elements, max_layer);
}

HnswHandle* init_hnsw_ptrdist_f32(uint64_t m, uint64_t ef, CDistanceFn_f32 fn) {
    return create_ptrdist<float>(Level::Info, m, ef, fn);
}
HnswHandle* init_hnsw_ptrdist_i32(uint64_t m, uint64_t ef, CDistanceFn_i32 fn) {
    return create_ptrdist<std::int32_t>(Level::Debug, m, ef, fn);
}
HnswHandle* init_hnsw_ptrdist_u16(uint64_t m, uint64_t ef, CDistanceFn_u16 fn) {
    return create_ptrdist<std::uint16_t>(Level::Info, m, ef, fn);
}
HnswHandle* init_hnsw_ptrdist_u32(uint64_t m, uint64_t ef, CDistanceFn_u32 fn) {
    return create_ptrdist<std::uint32_t>(Level::Info, m, ef, fn);
}
HnswHandle* init_hnsw_ptrdist_u8(uint64_t m, uint64_t ef, CDistanceFn_u8 fn) {
    return create_ptrdist<std::uint8_t>(Level::Info, m, ef, fn);
}

// One function under two names: a handle of any element type is dropped by either.
void drop_hnsw_f32(HnswHandle* h) {
    // The handle holds its API in a variant, so deleting it destroys the right index for each
    // element type. Both drop names delete the same object: call one of them, once. Deleting a
    // null handle does nothing beyond the log line.
    guarded_void("drop_hnsw", [&] {
        if (h == nullptr) VLOG_ERROR(kTarget, "drop_hnsw: null handle");
        delete h;
    });
}
void drop_hnsw_u16(HnswHandle* h) { drop_hnsw_f32(h); }

}  // extern "C"
