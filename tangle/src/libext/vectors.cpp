// C exports that read vectors: insertion, batch insertion, search and batch search, one set
// per element type. Each copies the caller's vectors, calls the handle's table and copies the
// results into malloc'd records. A failure of the index (a refused vector or query) is logged at
// error level with the index's text; nothing reaches the caller but an empty result.
#include <limits>
#include <vector>

#include <fmt/ranges.h>

#include "libext/handle.hpp"

namespace tangle::libext {
namespace {

using yardage::NoData;

// The table of `h` as seen by an export of element type T: the handle's own when its element
// type is T, the graph-only one (which reads only lengths) whatever T is, or neither (logged):
// a table of another element type would read the caller's buffer at the wrong width.
template <class T>
struct Target {
    // Borrowed from the handle's unique_ptr, so it is good only while the handle lives. At most
    // one of the two pointers is set, and callers take both being null as a refusal.
    HnswApi<T>* typed = nullptr;
    HnswApi<NoData>* graph = nullptr;
};

// Only the argument's type matters: inside std::visit, U is deduced from whichever alternative the
// handle holds, which turns the runtime choice into a suffix for the log.
template <class U>
std::string_view held_type(const std::unique_ptr<HnswApi<U>>&) {
    return suffix<U>();
}

// Looks for T's own table first, then the graph-only one. Both refusals are logged here, so
// callers return or carry on with an empty result without logging again.
template <class T>
Target<T> target_of(HnswHandle* h, std::string_view export_name) {
    if (h == nullptr) {
        VLOG_ERROR(kTarget, "{}_{}: null handle", export_name, suffix<T>());
        return {};
    }
    if (auto* own = std::get_if<std::unique_ptr<HnswApi<T>>>(&h->api)) return {own->get(), nullptr};
    if (auto* graph = std::get_if<std::unique_ptr<HnswApi<NoData>>>(&h->api))
        return {nullptr, graph->get()};
    // Reached when the handle holds a real element type other than T, for example a float table
    // called through the u8 export; the visit is there just to name that type in the message.
    const std::string_view held = std::visit([](const auto& api) { return held_type(api); }, h->api);
    VLOG_ERROR(kTarget, "{}_{} refused: the handle's index holds {} vectors", export_name,
               suffix<T>(), held);
    return {};
}

// Points store their length in 32 bits.
bool length_ok(std::uint64_t vec_len, std::string_view export_name) {
    // 4294967295 passes and 4294967296 is refused. Callers test this before they copy or build a
    // placeholder, so an oversized length never leads to an allocation of that size.
    if (vec_len <= std::numeric_limits<std::uint32_t>::max()) return true;
    VLOG_ERROR(kTarget, "{}: vector length {} is too large", export_name, vec_len);
    return false;
}

template <class T>
std::vector<T> copy_of(std::uint64_t len, const T* data) {
    // A null pointer with a nonzero length is not read: the result is len value-initialised
    // elements, so length 3 with null data gives {0, 0, 0}. A zero length gives an empty vector
    // whatever the pointer is.
    if (len == 0 || data == nullptr) return std::vector<T>(len);
    return std::vector<T>(data, data + len);
}

// Resolves the table, checks the length, then inserts through whichever of the two tables was
// found. The export returns void, so a refusal shows up only in the log.
template <class T>
void insert_export(HnswHandle* h, std::uint64_t vec_len, const T* data, std::uint64_t id) {
    guarded_void("insert", [&] {
        constexpr bool kF32 = std::is_same_v<T, float>;
        if constexpr (kF32)
            VLOG_TRACE(kTarget, "entering insert_f32, vec len is {}, id : {} ", vec_len, id);
        else
            VLOG_TRACE(kTarget, "entering insert, type {} vec len is {}, id : {} ", suffix<T>(),
                       vec_len, id);
        const Target<T> t = target_of<T>(h, "insert");
        if ((t.typed == nullptr && t.graph == nullptr) || !length_ok(vec_len, "insert")) return;
        if constexpr (!kF32) VLOG_TRACE(kTarget, "calling insert data");
        base::Result<void, HnswError> r;
        if (t.typed != nullptr) {
            const std::vector<T> copy = copy_of(vec_len, data);
            r = t.typed->insert_data(copy, id);
        } else {
            // A graph-only index takes just the length, so data is never touched on this path and
            // may be null.
            const std::vector<NoData> placeholder(vec_len);
            r = t.graph->insert_data(placeholder, id);
        }
        if (!r) VLOG_ERROR(kTarget, "insertion of id {} refused: {}", id, r.error().message);
        if constexpr (!kF32) VLOG_TRACE(kTarget, "exiting insert for type {}", suffix<T>());
    });
}

template <class T>
void parallel_insert_export(HnswHandle* h, std::uint64_t nb_vec, std::uint64_t vec_len,
                            const T* const* datas, const std::uint64_t* ids) {
    guarded_void("parallel_insert", [&] {
        if constexpr (!std::is_same_v<T, float>)
            VLOG_TRACE(kTarget, "entering parallel_insert type {}  , vec len is {}, nb_vec : {}",
                       suffix<T>(), vec_len, nb_vec);
        const Target<T> t = target_of<T>(h, "parallel_insert");
        if ((t.typed == nullptr && t.graph == nullptr) || !length_ok(vec_len, "parallel_insert"))
            return;
        // Null arrays are accepted when nb_vec is 0. Otherwise ids are needed by both kinds of
        // table, while datas is needed only by a typed one, since the graph-only branch never
        // reads it.
        if (nb_vec != 0 && (ids == nullptr || (t.typed != nullptr && datas == nullptr))) {
            // When both arrays are missing the message names the id array, because ids is tested
            // first.
            VLOG_ERROR(kTarget, "parallel_insert refused: {} vectors announced and no {} array", nb_vec,
                       ids == nullptr ? "id" : "vector");
            return;
        }
        base::Result<void, HnswError> r;
        if (nb_vec == 0) {
            // Nothing to insert.
        } else if (t.typed != nullptr) {
            // Declared outside the loop so that the vectors outlive the insertion call below,
            // which matters if an item merely refers to its vector.
            std::vector<std::vector<T>> copies;
            copies.reserve(nb_vec);
            std::vector<typename HnswApi<T>::Item> items;
            items.reserve(nb_vec);
            for (std::uint64_t i = 0; i < nb_vec; ++i) {
                // Each entry goes through copy_of, so a null datas[i] becomes a vector of vec_len
                // zeros instead of being dereferenced.
                copies.push_back(copy_of(vec_len, datas[i]));
                items.emplace_back(copies.back(), ids[i]);
            }
            r = t.typed->parallel_insert_data(items);
        } else {
            const std::vector<NoData> placeholder(vec_len);
            std::vector<HnswApi<NoData>::Item> items;
            items.reserve(nb_vec);
            // One placeholder serves the whole batch, since the entries differ only in their id.
            for (std::uint64_t i = 0; i < nb_vec; ++i) items.emplace_back(placeholder, ids[i]);
            r = t.graph->parallel_insert_data(items);
        }
        if (!r)
            VLOG_ERROR(kTarget, "parallel insertion stopped at a refused vector: {}",
                       r.error().message);
        VLOG_TRACE(kTarget, "exiting parallel_insert");
    });
}

// Copies `found` into `out` (its array from malloc); false when memory is exhausted.
bool fill(CNeighbourhood& out, const std::vector<Neighbour>& found) {
    bool ok = true;
    CNeighbour* array = c_array<CNeighbour>(found.size(), ok);
    // On failure out is left untouched, so a caller that zeroed the record beforehand can still
    // free it without meeting a stray pointer.
    if (!ok) return false;
    for (std::size_t j = 0; j < found.size(); ++j) {
        array[j].id = found[j].data_id;
        array[j].distance = found[j].distance;
    }
    out.count = found.size();
    out.neighbours = array;
    return true;
}

// A null handle or a failed allocation gives a null return. A wrong element type, an excessive
// length or a query refused by the index gives an allocated record with no hits, so callers must
// tell the two outcomes apart.
template <class T>
CNeighbourhood* search_export(HnswHandle* h, std::uint64_t vec_len, const T* data, std::uint64_t k,
                              std::uint64_t ef) {
    return guarded("search_neighbours", static_cast<CNeighbourhood*>(nullptr),
                   [&]() -> CNeighbourhood* {
        if constexpr (std::is_same_v<T, float>)
            VLOG_TRACE(kTarget, "entering search_neighbours , vec len is {}, id : {} ef_search {}",
                       vec_len, k, ef);
        else
            VLOG_TRACE(kTarget,
                       "entering search_neighbours type {}, vec len is {}, id : {} ef_search {}",
                       suffix<T>(), vec_len, k, ef);
        if (h == nullptr) {
            // Called for its log message alone; the returned target is empty for a null handle.
            target_of<T>(h, "search_neighbours");
            return nullptr;
        }
        const Target<T> t = target_of<T>(h, "search_neighbours");
        // Starts as a successful empty result, so when no table matches or the length is refused,
        // the code below skips the search and still builds an empty record.
        base::Result<std::vector<Neighbour>, HnswError> r = std::vector<Neighbour>{};
        if ((t.typed != nullptr || t.graph != nullptr) && length_ok(vec_len, "search_neighbours")) {
            if (t.typed != nullptr) {
                const std::vector<T> query = copy_of(vec_len, data);
                VLOG_TRACE(kTarget, "calling search neighbours [{}]", fmt::join(query, ", "));
                r = t.typed->search_neighbours(query, k, ef);
            } else {
                const std::vector<NoData> placeholder(vec_len);
                r = t.graph->search_neighbours(placeholder, k, ef);
            }
        }
        if (!r) {
            VLOG_ERROR(kTarget, "search refused: {}", r.error().message);
            // The error has been logged; replacing it with an empty value lets the code below
            // dereference r on every path.
            r = std::vector<Neighbour>{};
        }
        VLOG_TRACE(kTarget, " got nb neighbours {}", r->size());
        // Zeroed memory means the record starts with a null array and a zero count, the state fill
        // leaves behind when it fails.
        auto* out = static_cast<CNeighbourhood*>(std::calloc(1, sizeof(CNeighbourhood)));
        // The order matters: fill runs only if the record exists. When fill fails it has attached
        // no array, so freeing the record alone releases everything, and free accepts null when
        // the record itself is missing.
        if (out == nullptr || !fill(*out, *r)) {
            std::free(out);
            VLOG_ERROR(kTarget, "search_neighbours: out of memory");
            return nullptr;
        }
        VLOG_TRACE(kTarget, "search_neighbours returning nb neighbours {} id ptr {:#x} ", out->count,
                   reinterpret_cast<std::uintptr_t>(out->neighbours));
        return out;
    });
}

// Each of the first n entries must hold either null or an array from malloc, because all of them
// are passed to free, including those that were never filled. hoods itself must not be null unless
// n is 0.
void free_list(CNeighbourhood* hoods, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) std::free(hoods[i].neighbours);
    std::free(hoods);
}

// Answers a batch with one entry per query, in query order. As in the single search, null means a
// null handle or exhausted memory, while a refused batch still yields a list of nb_vec entries.
template <class T>
CNeighbourhoodList* parallel_search_export(HnswHandle* h, std::uint64_t nb_vec,
                                           std::uint64_t vec_len, const T* const* datas,
                                           std::uint64_t k, std::uint64_t ef) {
    return guarded("parallel_search_neighbours", static_cast<CNeighbourhoodList*>(nullptr),
                   [&]() -> CNeighbourhoodList* {
        VLOG_TRACE(kTarget, "recieving // search request for type: {} with {} vectors",
                   suffix<T>(), nb_vec);
        const Target<T> t = target_of<T>(h, "parallel_search_neighbours");
        // target_of has already logged the null handle. A handle of the wrong type goes on
        // instead, and ends as a list of empty entries.
        if (h == nullptr) return nullptr;
        base::Result<std::vector<std::vector<Neighbour>>, HnswError> r =
            std::vector<std::vector<Neighbour>>{};
        if (nb_vec != 0 && t.typed != nullptr && datas == nullptr) {
            // Refused as a whole, like a refused batch: every query gets an empty entry.
            VLOG_ERROR(kTarget, "parallel_search_neighbours refused: {} queries announced and no vector array",
                       nb_vec);
        } else if (nb_vec != 0 && (t.typed != nullptr || t.graph != nullptr) &&
                   length_ok(vec_len, "parallel_search_neighbours")) {
            if (t.typed != nullptr) {
                std::vector<std::vector<T>> copies;
                copies.reserve(nb_vec);
                for (std::uint64_t i = 0; i < nb_vec; ++i) copies.push_back(copy_of(vec_len, datas[i]));
                // The spans view the buffers inside copies and own nothing, so copies must stay
                // alive and unchanged until the search returns.
                const std::vector<std::span<const T>> queries(copies.begin(), copies.end());
                r = t.typed->parallel_search_neighbours(queries, k, ef);
            } else {
                const std::vector<NoData> placeholder(vec_len);
                // All nb_vec spans view the same placeholder, as only their length counts.
                const std::vector<std::span<const NoData>> queries(nb_vec, placeholder);
                r = t.graph->parallel_search_neighbours(queries, k, ef);
            }
        }
        if (!r) {
            VLOG_ERROR(kTarget, "parallel search refused: {}", r.error().message);
            r = std::vector<std::vector<Neighbour>>{};
        }
        // Every query gets its entry; queries of a refused batch get empty ones.
        bool ok = true;
        // Sized by the number of queries asked, not by the number of answers, so the caller can
        // index the list by query even after a refusal.
        CNeighbourhood* hoods = c_array<CNeighbourhood>(nb_vec, ok);
        auto* out = static_cast<CNeighbourhoodList*>(std::calloc(1, sizeof(CNeighbourhoodList)));
        // Stops at the first failed fill and stays within both sizes. With 3 queries and a refused
        // batch, r is empty, the loop does not run and the 3 entries stay as allocated.
        for (std::uint64_t i = 0; ok && out != nullptr && i < r->size() && i < nb_vec; ++i)
            ok = fill(hoods[i], (*r)[i]);
        if (!ok || out == nullptr) {
            // Releases the arrays already filled: if the fill of entry 1 out of 3 fails, entry 0's
            // array is freed here along with the entries themselves. The null test is needed
            // because free_list reads through hoods.
            if (hoods != nullptr) free_list(hoods, nb_vec);
            std::free(out);
            VLOG_ERROR(kTarget, "parallel_search_neighbours: out of memory");
            return nullptr;
        }
        // From here the caller owns the list, its entries and each entry's array, which are
        // separate allocations.
        out->count = nb_vec;
        out->neighbourhoods = hoods;
        VLOG_TRACE(kTarget, " reconstructed output  pointers to vectors");
        return out;
    });
}

}  // namespace
}  // namespace tangle::libext

using namespace tangle::libext;

// The exports of one element type.
#define TANGLE_LIBEXT_VECTOR_EXPORTS(S, T)                                                        \
    void insert_##S(HnswHandle* h, uint64_t vec_len, const T* data, uint64_t id) {                \
        insert_export<T>(h, vec_len, data, id);                                                   \
    }                                                                                             \
    void parallel_insert_##S(HnswHandle* h, uint64_t nb_vec, uint64_t vec_len,                    \
                             const T* const* datas, const uint64_t* ids) {                        \
        parallel_insert_export<T>(h, nb_vec, vec_len, datas, ids);                                \
    }                                                                                             \
    CNeighbourhood* search_neighbours_##S(HnswHandle* h, uint64_t vec_len, const T* data,         \
                                          uint64_t k, uint64_t ef_search) {                       \
        return search_export<T>(h, vec_len, data, k, ef_search);                                  \
    }                                                                                             \
    CNeighbourhoodList* parallel_search_neighbours_##S(HnswHandle* h, uint64_t nb_vec,            \
                                                       uint64_t vec_len, const T* const* datas,   \
                                                       uint64_t k, uint64_t ef_search) {          \
        return parallel_search_export<T>(h, nb_vec, vec_len, datas, k, ef_search);                \
    }

extern "C" {
// S only forms the C symbol, such as insert_f32, while T selects the template and the suffix shown
// in logs, so the two must be kept in agreement by hand.
TANGLE_LIBEXT_VECTOR_EXPORTS(f32, float)
TANGLE_LIBEXT_VECTOR_EXPORTS(i32, int32_t)
TANGLE_LIBEXT_VECTOR_EXPORTS(u16, uint16_t)
TANGLE_LIBEXT_VECTOR_EXPORTS(u32, uint32_t)
TANGLE_LIBEXT_VECTOR_EXPORTS(u8, uint8_t)
}
