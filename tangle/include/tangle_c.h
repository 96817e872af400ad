/* The C interface of the vector index (tangle), exported by the module's shared object.
 *
 * An index is created for one element type and one distance and handed out as an opaque
 * HnswHandle; vectors are inserted and searched through the exports whose suffix names the
 * element type (f32, i32, u16, u32, u8). Indexes are dumped to two files in the current
 * directory ("<name>.hnsw.graph", "<name>.hnsw.data") and reloaded by the typed loaders.
 *
 * Conventions:
 * - Lengths, counts, data ids, k and ef are uint64_t. Texts are a byte count and a pointer
 *   without terminator, decoded as UTF-8 (ill-formed bytes become U+FFFD).
 * - Every export copies the caller's vectors before use; the caller's buffers may be reused as
 *   soon as a call returns.
 * - Records and arrays handed back (CNeighbourhood, CNeighbourhoodList, CDescription, HnswIo)
 *   come from malloc and are released by the caller with free(): a record first, its arrays
 *   and texts before it. An array or text of length 0 is NULL.
 * - Failure: a NULL handle or record, -1 from a dump. Every refusal writes a log line under
 *   the target "tangle::libext"; lines are dropped unless tangle_init_logger() installed a
 *   logger.
 * - A thread's first call readies that thread's storage in the module. Where there is no memory
 *   for it, the call fails at once without a log line: NULL, -1, nothing inserted, the handle
 *   not dropped (it stays valid).
 * - A vector-reading export must carry the suffix of the handle's element type; another suffix
 *   is refused (nothing inserted, an empty result). A graph-only handle (reloaded by
 *   load_hnswdump_NoData_DistNoDist) takes any suffix. A NULL handle is refused.
 * - Operations on one handle may run from several threads at once, except the drop, which
 *   must be the last call on it.
 */
#ifndef TANGLE_C_H
#define TANGLE_C_H

#include <stdint.h>

#if defined(__GNUC__)
#define TANGLE_C_EXPORT __attribute__((visibility("default")))
#else
#define TANGLE_C_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One index: owns the index object, records its element type. */
typedef struct HnswHandle HnswHandle;
/* A reload request: the name of a dump in the current directory (release with free()). */
typedef struct HnswIo HnswIo;

/* A caller-supplied distance: (first vector, second vector, element count of the first).
 * Must be callable from several threads at once and return a number >= 0. */
typedef float (*CDistanceFn_f32)(const float*, const float*, uint64_t);
typedef float (*CDistanceFn_i32)(const int32_t*, const int32_t*, uint64_t);
typedef float (*CDistanceFn_u16)(const uint16_t*, const uint16_t*, uint64_t);
typedef float (*CDistanceFn_u32)(const uint32_t*, const uint32_t*, uint64_t);
typedef float (*CDistanceFn_u8)(const uint8_t*, const uint8_t*, uint64_t);

/* One search hit. */
typedef struct CNeighbour {
    uint64_t id;    /* data id given at insertion */
    float distance; /* distance from the query */
} CNeighbour;

/* The answer to one query: `count` hits, nearest first (NULL when count is 0). */
typedef struct CNeighbourhood {
    uint64_t count;
    CNeighbour* neighbours;
} CNeighbourhood;

/* The answer to a batch of queries: entry i answers query i (NULL when count is 0). */
typedef struct CNeighbourhoodList {
    uint64_t count;
    CNeighbourhood* neighbourhoods;
} CNeighbourhoodList;

/* The header of a dump. */
typedef struct CDescription {
    uint8_t dumpmode; /* always 1 */
    uint8_t max_nb_connection;
    uint8_t nb_layer;
    uint64_t ef;
    uint64_t reserved;  /* always 0 */
    uint64_t dimension;
    uint64_t distname_len;
    char* distname;     /* e.g. "yardage::dist::distances::DistL1", no terminator */
    uint64_t type_name_len;
    char* type_name;    /* "f32", "i32", "u16", "u32", "u8" or "tangle::hnsw::NoData" */
} CDescription;

#ifdef __cplusplus
#define TANGLE_C_STATIC_ASSERT static_assert
#else
#define TANGLE_C_STATIC_ASSERT _Static_assert
#endif
TANGLE_C_STATIC_ASSERT(sizeof(CNeighbour) == 16, "CNeighbour is 16 bytes");
TANGLE_C_STATIC_ASSERT(sizeof(CNeighbourhood) == 16, "CNeighbourhood is 16 bytes");
TANGLE_C_STATIC_ASSERT(sizeof(CNeighbourhoodList) == 16, "CNeighbourhoodList is 16 bytes");
TANGLE_C_STATIC_ASSERT(sizeof(CDescription) == 64, "CDescription is 64 bytes");

/* Installs a logger writing "LEVEL target: message" lines to standard error, configured by the
 * environment variable VETCH_LOG ("info", "tangle::libext=debug,tangle=warn", ...; "error"
 * when unset). Without it every log line is dropped. Call it before other threads log. */
TANGLE_C_EXPORT void tangle_init_logger(void);

/* Creation. Distance names: f32 "DistL1" "DistL2" "DistDot" "DistHellinger" "DistJeffreys"
 * "DistJensenShannon"; i32 "DistL1" "DistL2" "DistHamming"; u16 "DistL1" "DistL2"
 * "DistHamming" "DistJaccard" "DistLevenshtein"; u32 "DistL1" "DistL2" "DistHamming"
 * "DistJaccard"; u8 "DistL1" "DistL2" "DistHamming" "DistJaccard". NULL for another name, a
 * max_nb_connection outside 2..256 or a max_layer of 0. init_* build 16 layers and reserve
 * room for 10000 points; new_* take both (max_layer capped at 16; an index of fewer than 16
 * layers cannot be dumped). */
TANGLE_C_EXPORT HnswHandle* init_hnsw_f32(uint64_t max_nb_connection, uint64_t ef_construction,
                                          uint64_t name_len, const uint8_t* name);
TANGLE_C_EXPORT HnswHandle* init_hnsw_i32(uint64_t max_nb_connection, uint64_t ef_construction,
                                          uint64_t name_len, const uint8_t* name);
TANGLE_C_EXPORT HnswHandle* init_hnsw_u16(uint64_t max_nb_connection, uint64_t ef_construction,
                                          uint64_t name_len, const uint8_t* name);
TANGLE_C_EXPORT HnswHandle* init_hnsw_u32(uint64_t max_nb_connection, uint64_t ef_construction,
                                          uint64_t name_len, const uint8_t* name);
TANGLE_C_EXPORT HnswHandle* init_hnsw_u8(uint64_t max_nb_connection, uint64_t ef_construction,
                                         uint64_t name_len, const uint8_t* name);
TANGLE_C_EXPORT HnswHandle* new_hnsw_f32(uint64_t max_nb_connection, uint64_t ef_construction,
                                         uint64_t name_len, const uint8_t* name,
                                         uint64_t max_elements, uint64_t max_layer);
TANGLE_C_EXPORT HnswHandle* new_hnsw_u16(uint64_t max_nb_connection, uint64_t ef_construction,
                                         uint64_t name_len, const uint8_t* name,
                                         uint64_t max_elements, uint64_t max_layer);
/* A distance of the caller's (the index fixes its vector length at the first insertion). */
TANGLE_C_EXPORT HnswHandle* init_hnsw_ptrdist_f32(uint64_t max_nb_connection,
                                                  uint64_t ef_construction, CDistanceFn_f32 fn);
TANGLE_C_EXPORT HnswHandle* init_hnsw_ptrdist_i32(uint64_t max_nb_connection,
                                                  uint64_t ef_construction, CDistanceFn_i32 fn);
TANGLE_C_EXPORT HnswHandle* init_hnsw_ptrdist_u16(uint64_t max_nb_connection,
                                                  uint64_t ef_construction, CDistanceFn_u16 fn);
TANGLE_C_EXPORT HnswHandle* init_hnsw_ptrdist_u32(uint64_t max_nb_connection,
                                                  uint64_t ef_construction, CDistanceFn_u32 fn);
TANGLE_C_EXPORT HnswHandle* init_hnsw_ptrdist_u8(uint64_t max_nb_connection,
                                                 uint64_t ef_construction, CDistanceFn_u8 fn);

/* Insertion: a vector the index refuses (another length, outside the distance's domain, a
 * caller distance returning NaN or a negative value) is logged at error level and left out. */
TANGLE_C_EXPORT void insert_f32(HnswHandle* h, uint64_t vec_len, const float* data, uint64_t id);
TANGLE_C_EXPORT void insert_i32(HnswHandle* h, uint64_t vec_len, const int32_t* data,
                                uint64_t id);
TANGLE_C_EXPORT void insert_u16(HnswHandle* h, uint64_t vec_len, const uint16_t* data,
                                uint64_t id);
TANGLE_C_EXPORT void insert_u32(HnswHandle* h, uint64_t vec_len, const uint32_t* data,
                                uint64_t id);
TANGLE_C_EXPORT void insert_u8(HnswHandle* h, uint64_t vec_len, const uint8_t* data, uint64_t id);

/* Batch insertion on the data-parallel pool; on a refused vector the rest of the batch is
 * skipped (each vector is inserted whole or not at all). */
TANGLE_C_EXPORT void parallel_insert_f32(HnswHandle* h, uint64_t nb_vec, uint64_t vec_len,
                                         const float* const* datas, const uint64_t* ids);
TANGLE_C_EXPORT void parallel_insert_i32(HnswHandle* h, uint64_t nb_vec, uint64_t vec_len,
                                         const int32_t* const* datas, const uint64_t* ids);
TANGLE_C_EXPORT void parallel_insert_u16(HnswHandle* h, uint64_t nb_vec, uint64_t vec_len,
                                         const uint16_t* const* datas, const uint64_t* ids);
TANGLE_C_EXPORT void parallel_insert_u32(HnswHandle* h, uint64_t nb_vec, uint64_t vec_len,
                                         const uint32_t* const* datas, const uint64_t* ids);
TANGLE_C_EXPORT void parallel_insert_u8(HnswHandle* h, uint64_t nb_vec, uint64_t vec_len,
                                        const uint8_t* const* datas, const uint64_t* ids);

/* At most k nearest hits. A refused search (see insertion) gives count 0; NULL only for a NULL
 * handle. */
TANGLE_C_EXPORT CNeighbourhood* search_neighbours_f32(HnswHandle* h, uint64_t vec_len,
                                                      const float* data, uint64_t k,
                                                      uint64_t ef_search);
TANGLE_C_EXPORT CNeighbourhood* search_neighbours_i32(HnswHandle* h, uint64_t vec_len,
                                                      const int32_t* data, uint64_t k,
                                                      uint64_t ef_search);
TANGLE_C_EXPORT CNeighbourhood* search_neighbours_u16(HnswHandle* h, uint64_t vec_len,
                                                      const uint16_t* data, uint64_t k,
                                                      uint64_t ef_search);
TANGLE_C_EXPORT CNeighbourhood* search_neighbours_u32(HnswHandle* h, uint64_t vec_len,
                                                      const uint32_t* data, uint64_t k,
                                                      uint64_t ef_search);
TANGLE_C_EXPORT CNeighbourhood* search_neighbours_u8(HnswHandle* h, uint64_t vec_len,
                                                     const uint8_t* data, uint64_t k,
                                                     uint64_t ef_search);

/* One neighbourhood per query (count == nb_vec); a refused batch gives nb_vec empty ones. */
TANGLE_C_EXPORT CNeighbourhoodList* parallel_search_neighbours_f32(
    HnswHandle* h, uint64_t nb_vec, uint64_t vec_len, const float* const* datas, uint64_t k,
    uint64_t ef_search);
TANGLE_C_EXPORT CNeighbourhoodList* parallel_search_neighbours_i32(
    HnswHandle* h, uint64_t nb_vec, uint64_t vec_len, const int32_t* const* datas, uint64_t k,
    uint64_t ef_search);
TANGLE_C_EXPORT CNeighbourhoodList* parallel_search_neighbours_u16(
    HnswHandle* h, uint64_t nb_vec, uint64_t vec_len, const uint16_t* const* datas, uint64_t k,
    uint64_t ef_search);
TANGLE_C_EXPORT CNeighbourhoodList* parallel_search_neighbours_u32(
    HnswHandle* h, uint64_t nb_vec, uint64_t vec_len, const uint32_t* const* datas, uint64_t k,
    uint64_t ef_search);
TANGLE_C_EXPORT CNeighbourhoodList* parallel_search_neighbours_u8(
    HnswHandle* h, uint64_t nb_vec, uint64_t vec_len, const uint8_t* const* datas, uint64_t k,
    uint64_t ef_search);

/* Destroys a handle of any element type (both names are one function). */
TANGLE_C_EXPORT void drop_hnsw_f32(HnswHandle* h);
TANGLE_C_EXPORT void drop_hnsw_u16(HnswHandle* h);

/* Dumps the index of a handle of any element type into "./<name>.hnsw.graph" and
 * "./<name>.hnsw.data" (a reloaded index never overwrites an existing dump and picks
 * "<name>-<n>" instead). 1 on success, -1 on failure. The five names are one function. */
TANGLE_C_EXPORT int64_t file_dump_f32(HnswHandle* h, uint64_t name_len, const uint8_t* name);
TANGLE_C_EXPORT int64_t file_dump_i32(HnswHandle* h, uint64_t name_len, const uint8_t* name);
TANGLE_C_EXPORT int64_t file_dump_u16(HnswHandle* h, uint64_t name_len, const uint8_t* name);
TANGLE_C_EXPORT int64_t file_dump_u32(HnswHandle* h, uint64_t name_len, const uint8_t* name);
TANGLE_C_EXPORT int64_t file_dump_u8(HnswHandle* h, uint64_t name_len, const uint8_t* name);

/* A reload request for the dump "./<name>.hnsw.*"; reads nothing (release with free()). */
TANGLE_C_EXPORT HnswIo* get_hnswio(uint64_t name_len, const uint8_t* name);

/* The description at the head of the graph file `path` (a whole path), or NULL. */
TANGLE_C_EXPORT CDescription* load_hnsw_description(uint64_t path_len, const uint8_t* path);

/* Typed loaders: the index of a dump written for that pair, or NULL (another element type or
 * distance, missing or damaged files). The HnswIo stays the caller's. */
TANGLE_C_EXPORT HnswHandle* load_hnswdump_f32_DistL1(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_f32_DistL2(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_f32_DistDot(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_f32_DistJeffreys(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_f32_DistJensenShannon(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_f32_DistCosine(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_i32_DistL1(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_i32_DistL2(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_i32_DistHamming(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u16_DistL1(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u16_DistL2(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u16_DistHamming(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u16_DistLevenshtein(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u32_DistL1(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u32_DistL2(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u32_DistHamming(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u32_DistJaccard(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u8_DistL1(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u8_DistL2(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u8_DistHamming(HnswIo* io);
TANGLE_C_EXPORT HnswHandle* load_hnswdump_u8_DistJaccard(HnswIo* io);
/* Graph-only reload of a dump of any element type and distance: layers, ids, neighbour lists
 * and entry point without vectors. It can be dumped and dropped; a search or an insertion is
 * refused ("cannot call distance with NoDist"). */
TANGLE_C_EXPORT HnswHandle* load_hnswdump_NoData_DistNoDist(HnswIo* io);

#ifdef __cplusplus
}
#endif

#endif /* TANGLE_C_H */
