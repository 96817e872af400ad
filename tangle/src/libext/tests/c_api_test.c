/* The C interface of the vector index driven from plain C11, as a C caller links it: the
 * module's shared object, through tangle_c.h. Checks creation, insertion, search, dump,
 * description and reload for every pair, the refusals of bad input, the graph-only reload and
 * damaged dump files. Runs in its own working directory (dumps go to "."). Exit status 0 when
 * every check holds; each failed check prints its line. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <unistd.h>

#include "tangle_c.h"

/* Counts the failed checks of the whole run. A failed check does not stop the test, so one run
   reports them all, and main turns a count other than 0 into exit status 1. */
static int g_failures = 0;

/* The condition is evaluated once, so a call with side effects, such as a dump, may stand inside
   it; the message arguments are evaluated only on failure. The do/while makes it a single
   statement, usable as the body of an unbraced if or for. Between capture_begin and capture_end
   the failure text goes to the capture file, but the count still rises. */
#define CHECK(cond, ...)                                              \
    do {                                                              \
        if (!(cond)) {                                                \
            ++g_failures;                                             \
            fprintf(stderr, "FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                             \
            fputc('\n', stderr);                                      \
        }                                                             \
    } while (0)

/* Expands to two arguments, the length and then the bytes, in the order the exports take a text.
   The terminating zero is not counted: TXT("DistL1") passes 6. The argument is evaluated twice,
   and a text with a zero byte inside needs its length written out, as in check_creation. */
#define TXT(s) (uint64_t)strlen(s), (const uint8_t*)(s)

/* ---- output capture: standard output and standard error of the calls in between ---- */

static int g_saved_out = -1, g_saved_err = -1;
/* Text of the latest capture, cut at 1,048,575 bytes to leave room for the terminator. It stays
   until the next capture_end, so several checks can look into the same capture. */
static char g_captured[1 << 20];

/* Redirects the descriptors 1 and 2 themselves, so that whatever the library writes to them is
   caught, whichever stream it uses. There is one pair of saved descriptors, so captures cannot be
   nested and each needs its capture_end. */
static void capture_begin(void) {
    /* Text still buffered from before the capture would otherwise be flushed into the capture file
       later. */
    fflush(stdout);
    fflush(stderr);
    FILE* f = fopen("capture.txt", "w");
    if (f == NULL) abort();
    g_saved_out = dup(1);
    g_saved_err = dup(2);
    /* Both descriptors are duplicates of the same open file and share its offset, so standard
       output and standard error follow each other in the file instead of overwriting one another.
       They stay valid after the fclose below. */
    dup2(fileno(f), 1);
    dup2(fileno(f), 2);
    fclose(f);
}

/* Flushes while the descriptors still point at the file, so that buffered text lands in the
   capture, then restores them and reads the file back. The result is the shared buffer, which the
   next capture overwrites and the caller must not free. */
static const char* capture_end(void) {
    fflush(stdout);
    fflush(stderr);
    dup2(g_saved_out, 1);
    dup2(g_saved_err, 2);
    close(g_saved_out);
    close(g_saved_err);
    FILE* f = fopen("capture.txt", "r");
    /* One byte is held back for the terminator; a file that cannot be opened reads as an empty
       capture. */
    size_t n = f ? fread(g_captured, 1, sizeof g_captured - 1, f) : 0;
    if (f) fclose(f);
    g_captured[n] = 0;
    return g_captured;
}

/* Looks in the latest finished capture, so it belongs after capture_end. The search ends at the
   first zero byte of the captured text. */
static int captured(const char* needle) { return strstr(g_captured, needle) != NULL; }

/* ---- files ---- */

static unsigned char* read_file(const char* path, size_t* len) {
    FILE* f = fopen(path, "rb");
    /* Leaves *len unset when the file cannot be opened, so callers that compare lengths have to
       test the pointer first. */
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* Asks for at least one byte, because malloc(0) may give a null pointer and an empty file
       would then look like a missing one. The caller frees the buffer. */
    unsigned char* buf = malloc(n > 0 ? (size_t)n : 1);
    *len = fread(buf, 1, (size_t)n, f);
    fclose(f);
    return buf;
}

/* Opening with "wb" empties the file first, so a shorter version leaves no tail of the longer one
   before it; the cuts in check_damaged_files depend on this. A failed write aborts, since the
   checks that follow would test the wrong bytes. */
static void write_file(const char* path, const unsigned char* data, size_t len) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) abort();
    if (len > 0 && fwrite(data, 1, len, f) != len) abort();
    fclose(f);
}

/* `out` must have room for 256 bytes; a longer path is cut to fit. */
static void path_of(char* out, const char* base, const char* suffix) {
    snprintf(out, 256, "%s%s", base, suffix);
}

/* Removes the dump files earlier runs left in the working directory (a reloaded index never
 * overwrites a dump, so they would change what later dumps are named), except the cosine dump
 * that the test fixture has just written. */
static void remove_old_dumps(void) {
    DIR* dir = opendir(".");
    if (dir == NULL) return;
    struct dirent* e;
    while ((e = readdir(dir)) != NULL) {
        const char* n = e->d_name;
        /* The substring takes in both the graph and the data files. The seven compared characters
           include the dot, so "cosine.hnsw.graph" is kept while "cosine_again.hnsw.graph", which
           check_cosine writes, is removed. */
        if (strstr(n, ".hnsw.") != NULL && strncmp(n, "cosine.", 7) != 0) unlink(n);
    }
    closedir(dir);
}

/* ---- random numbers (xorshift64*) ---- */

static uint64_t g_rng = 0x9E3779B97F4A7C15ull;
/* The state must not become 0, since the shifts would then give 0 for good. All tests draw from
   this one state, so an added or removed draw changes the vectors of the later tests, up to the
   next place that sets g_rng. */
static uint64_t next_u64(void) {
    g_rng ^= g_rng >> 12;
    g_rng ^= g_rng << 25;
    g_rng ^= g_rng >> 27;
    return g_rng * 2685821657736338717ull;
}
/* Takes the top 24 bits plus one over 2^24, so the result runs from 2^-24 to 1 inclusive and is
   never 0. Each of these values is exact in a float. */
static float next_unit(void) { return (float)((next_u64() >> 40) + 1) / (float)(1ull << 24); }

/* ---- caller-supplied L2 distances ---- */

#define C_L2(S, T)                                                           \
    static float c_l2_##S(const T* a, const T* b, uint64_t n) {              \
        double s = 0;                                                        \
        for (uint64_t i = 0; i < n; ++i) {                                   \
            double d = (double)a[i] - (double)b[i];                          \
            s += d * d;                                                      \
        }                                                                    \
        return (float)sqrt(s);                                               \
    }
/* Each line defines one c_l2_ function. The sum is kept in double, where the difference of two
   32-bit integers is exact, and equal vectors give exactly 0, which check_pair demands of the
   caller-supplied pairs. For {1, 2} and {4, 6} the sum is 9 + 16 = 25 and the result 5. */
C_L2(f32, float)
C_L2(i32, int32_t)
C_L2(u16, uint16_t)
C_L2(u32, uint32_t)
C_L2(u8, uint8_t)

/* A caller distance with a domain: none for vectors starting with a negative element. */
static float c_nan_if_negative(const float* a, const float* b, uint64_t n) {
    /* Tests both arguments, so the refusal does not depend on which side the index passes the new
       vector. It reads element 0 and therefore needs vectors of at least one element. */
    return a[0] < 0 || b[0] < 0 ? NAN : c_l2_f32(a, b, n);
}

/* ---- one element type seen through void pointers ---- */

typedef struct {
    /* Also the element type name that check_pair expects in the dump's description, so it must
       equal the dumped name exactly. */
    const char* suffix;
    /* Bytes per element: the stride of the vector buffers in check_pair. It does not identify the
       type, as f32, i32 and u32 all take 4 bytes. */
    size_t elem;
    /* Takes the maximum number of connections, ef_construction, then length and bytes of the
       distance name. */
    HnswHandle* (*init)(uint64_t, uint64_t, uint64_t, const uint8_t*);
    /* Same first two parameters, with the C function c_l2_ of this type as the distance instead of
       a name. */
    HnswHandle* (*init_c_l2)(uint64_t, uint64_t);
    void (*insert)(HnswHandle*, uint64_t, const void*, uint64_t);
    /* The number of vectors comes before the number of elements per vector. Both have the same
       type, so the compiler would not notice a swap; psearch has the same order. */
    void (*pinsert)(HnswHandle*, uint64_t, uint64_t, const void* const*, const uint64_t*);
    /* The last two parameters are k and then ef, again of the same type and easily swapped. */
    CNeighbourhood* (*search)(HnswHandle*, uint64_t, const void*, uint64_t, uint64_t);
    CNeighbourhoodList* (*psearch)(HnswHandle*, uint64_t, uint64_t, const void* const*, uint64_t,
                                   uint64_t);
} TypeOps;

/* Defines small wrappers instead of casting the exports to the void pointer signatures, because
   calling a function through an incompatible pointer type is undefined in C. The wrappers cast the
   data and call the export with its true type. The init export needs none, as its signature does
   not mention the element type. */
#define TYPE_OPS(S, T)                                                                         \
    static HnswHandle* init_c_l2_##S(uint64_t m, uint64_t ef) {                                \
        return init_hnsw_ptrdist_##S(m, ef, c_l2_##S);                                         \
    }                                                                                          \
    static void insert_v_##S(HnswHandle* h, uint64_t n, const void* d, uint64_t id) {          \
        insert_##S(h, n, (const T*)d, id);                                                     \
    }                                                                                          \
    static void pinsert_v_##S(HnswHandle* h, uint64_t nb, uint64_t n, const void* const* d,    \
                              const uint64_t* ids) {                                           \
        parallel_insert_##S(h, nb, n, (const T* const*)d, ids);                                \
    }                                                                                          \
    static CNeighbourhood* search_v_##S(HnswHandle* h, uint64_t n, const void* d, uint64_t k,  \
                                        uint64_t ef) {                                         \
        return search_neighbours_##S(h, n, (const T*)d, k, ef);                                \
    }                                                                                          \
    static CNeighbourhoodList* psearch_v_##S(HnswHandle* h, uint64_t nb, uint64_t n,           \
                                             const void* const* d, uint64_t k, uint64_t ef) {  \
        return parallel_search_neighbours_##S(h, nb, n, (const T* const*)d, k, ef);            \
    }                                                                                          \
    static const TypeOps k_##S = {#S,           sizeof(T),      init_hnsw_##S, init_c_l2_##S,  \
                                  insert_v_##S, pinsert_v_##S,  search_v_##S,  psearch_v_##S};
/* Each line yields one k_ table for the rows of k_pairs. The C_L2 line of the same suffix must
   stand above it, because init_c_l2_ names that function. */
TYPE_OPS(f32, float)
TYPE_OPS(i32, int32_t)
TYPE_OPS(u16, uint16_t)
TYPE_OPS(u32, uint32_t)
TYPE_OPS(u8, uint8_t)

/* How vectors of a pair are drawn (each kind stays inside its distance's domain). */
typedef enum {
    GEN_REAL,       /* f32 in [-1, 1) */
    GEN_UNIT,       /* f32 of Euclidean norm 1 (DistDot) */
    GEN_SIMPLEX,    /* positive f32 whose sequential sum is exactly 1 (Hellinger, Jeffreys, JS) */
    GEN_SIGNED,     /* i32 in [-1000, 1000] */
    GEN_SMALL,      /* integers in [0, 4) (Hamming) */
    GEN_WIDE        /* unsigned integers in [0, 256) */
} Gen;

/* One row of the table that check_pair runs through: the element type, the distance, how to draw
   vectors for it and what the pair supports. */
typedef struct {
    /* Points to one of the static k_ tables. draw also compares this address to tell u32 from i32. */
    const TypeOps* ops;
    const char* dist;                          /* NULL: the caller-supplied L2 */
    Gen gen;
    /* When it is NULL, check_pair still builds, searches and dumps the pair and leaves out the
       reload. */
    HnswHandle* (*loader)(HnswIo*);            /* NULL: no loader for this pair */
    int near_zero;                             /* self distance may be up to 1e-6 */
} Pair;

/* A new row is all a new pair needs, but its columns must agree: draw picks the element type it
   writes from `gen`, so the real, unit and simplex kinds go with f32 and the signed kind with i32.
   The loader must match both the type and the distance. */
static const Pair k_pairs[] = {
    {&k_f32, "DistL1", GEN_REAL, load_hnswdump_f32_DistL1, 0},
    {&k_f32, "DistL2", GEN_REAL, load_hnswdump_f32_DistL2, 0},
    {&k_f32, "DistDot", GEN_UNIT, load_hnswdump_f32_DistDot, 1},
    {&k_f32, "DistHellinger", GEN_SIMPLEX, NULL, 1},
    {&k_f32, "DistJeffreys", GEN_SIMPLEX, load_hnswdump_f32_DistJeffreys, 0},
    {&k_f32, "DistJensenShannon", GEN_SIMPLEX, load_hnswdump_f32_DistJensenShannon, 0},
    {&k_f32, NULL, GEN_REAL, NULL, 0},
    {&k_i32, "DistL1", GEN_SIGNED, load_hnswdump_i32_DistL1, 0},
    {&k_i32, "DistL2", GEN_SIGNED, load_hnswdump_i32_DistL2, 0},
    {&k_i32, "DistHamming", GEN_SMALL, load_hnswdump_i32_DistHamming, 0},
    {&k_i32, NULL, GEN_SIGNED, NULL, 0},
    {&k_u16, "DistL1", GEN_WIDE, load_hnswdump_u16_DistL1, 0},
    {&k_u16, "DistL2", GEN_WIDE, load_hnswdump_u16_DistL2, 0},
    {&k_u16, "DistHamming", GEN_SMALL, load_hnswdump_u16_DistHamming, 0},
    {&k_u16, "DistJaccard", GEN_WIDE, NULL, 0},
    {&k_u16, "DistLevenshtein", GEN_SMALL, load_hnswdump_u16_DistLevenshtein, 0},
    {&k_u16, NULL, GEN_WIDE, NULL, 0},
    {&k_u32, "DistL1", GEN_WIDE, load_hnswdump_u32_DistL1, 0},
    {&k_u32, "DistL2", GEN_WIDE, load_hnswdump_u32_DistL2, 0},
    {&k_u32, "DistHamming", GEN_SMALL, load_hnswdump_u32_DistHamming, 0},
    {&k_u32, "DistJaccard", GEN_WIDE, load_hnswdump_u32_DistJaccard, 0},
    {&k_u32, NULL, GEN_WIDE, NULL, 0},
    {&k_u8, "DistL1", GEN_WIDE, load_hnswdump_u8_DistL1, 0},
    {&k_u8, "DistL2", GEN_WIDE, load_hnswdump_u8_DistL2, 0},
    {&k_u8, "DistHamming", GEN_SMALL, load_hnswdump_u8_DistHamming, 0},
    {&k_u8, "DistJaccard", GEN_WIDE, load_hnswdump_u8_DistJaccard, 0},
    {&k_u8, NULL, GEN_WIDE, NULL, 0},
};
/* Follows the table by itself. It has type size_t, hence the %zu in main. */
#define NB_PAIRS (sizeof k_pairs / sizeof k_pairs[0])

/* check_pair expects exactly K hits for each query, so K must not exceed NB_POINTS. EF is the
   search width here, while the smaller tests also pass it as ef_construction. */
enum { DIM = 16, NB_POINTS = 2000, NB_SELF = 50, NB_QUERIES = 200, K = 10, EF = 64, M = 12 };
/* ef_construction of the pair indexes: small, to keep 27 builds of 2000 points quick; stored
 * vectors look for themselves with a wide beam, so that a point the small graph reaches
 * poorly is still found (uniform 16-dimensional data is the hardest case for the graph).
 * A point that no list names is out of every search's reach, however wide: in uniform
 * 16-dimensional data a few points lie far from all others, and the lists that took such a
 * point in when it came may all drop it later for nearer ones. Which points that befalls
 * depends on the random levels and, in a parallel insertion, on the threads' timing (builds of
 * these pairs on eight threads missed about one stored vector in 20,000, most often under
 * Hellinger and Jaccard), so up to SELF_MISSES of the NB_SELF looked up may find another point
 * first. */
enum { EF_BUILD = 32, EF_SELF = 400, SELF_MISSES = 2 };

/* Fills vector `v` (DIM elements of the pair's type). */
static void draw(const Pair* p, void* v) {
    for (int i = 0; i < DIM; ++i) {
        switch (p->gen) {
            case GEN_REAL: ((float*)v)[i] = 2.0f * next_unit() - 1.0f; break;
            case GEN_UNIT:
            /* The added 0.01 keeps every element clearly above 0, so the sums divided by below
               cannot be 0 either. */
            case GEN_SIMPLEX: ((float*)v)[i] = next_unit() + 0.01f; break;
            /* The remainder runs from 0 to 2000 and is cast to signed before 1000 is taken off: 0
               becomes -1000 and 2000 becomes 1000. Subtracting in uint64_t would wrap around for
               remainders below 1000. */
            case GEN_SIGNED: ((int32_t*)v)[i] = (int32_t)(next_u64() % 2001) - 1000; break;
            case GEN_SMALL:
            case GEN_WIDE: {
                /* With four possible values, two vectors often agree at a position, so a distance
                   that counts differences has something to tell apart. The wide range ends at 255
                   and so fits a uint8_t too. */
                uint64_t x = next_u64() % (p->gen == GEN_SMALL ? 4 : 256);
                /* The size settles u16 and u8. i32 and u32 are both 4 bytes wide, so the table's
                   address decides between them. */
                if (p->ops->elem == 2) ((uint16_t*)v)[i] = (uint16_t)x;
                else if (p->ops->elem == 1) ((uint8_t*)v)[i] = (uint8_t)x;
                else if (p->ops == &k_u32) ((uint32_t*)v)[i] = (uint32_t)x;
                else ((int32_t*)v)[i] = (int32_t)x;
                break;
            }
        }
    }
    /* This view is valid for f32 vectors alone. The two branches that read through it belong to
       kinds that k_pairs uses with k_f32. */
    float* f = (float*)v;
    if (p->gen == GEN_UNIT) {
        float s = 0;
        for (int i = 0; i < DIM; ++i) s += f[i] * f[i];
        s = sqrtf(s);
        /* The norm is 1 only up to rounding, so the product of a vector with itself can miss 1
           slightly; the DistDot row allows for that with near_zero. */
        for (int i = 0; i < DIM; ++i) f[i] /= s;
    } else if (p->gen == GEN_SIMPLEX) {
        /* Divide by the sum, then make the last element close the sum exactly: the rest sums to
         * more than 1/2, so 1 - rest is exact and rest + last rounds to 1. */
        float s = 0;
        for (int i = 0; i < DIM; ++i) s += f[i];
        for (int i = 0; i < DIM; ++i) f[i] /= s;
        float rest = 0;
        for (int i = 0; i < DIM - 1; ++i) rest += f[i];
        /* With a rest of 0.9375 the last element becomes 0.0625. A sum taken from index 0 in float
           repeats the roundings of the loop above and ends at 1; adding in another order need not. */
        f[DIM - 1] = 1.0f - rest;
    }
}

/* Chooses the constructor by whether the pair has a distance name. Both ways use EF_BUILD, which
   check_pair later looks for in the dumped description. The caller drops the handle. */
static HnswHandle* create(const Pair* p, uint64_t m) {
    return p->dist ? p->ops->init(m, EF_BUILD, TXT(p->dist)) : p->ops->init_c_l2(m, EF_BUILD);
}

/* The caller owns a search result, which is two allocations: the array and the struct that points
   to it, freed in that order. The array is null for a result without hits, which free accepts. */
static void free_hood(CNeighbourhood* h) {
    if (h == NULL) return;
    free(h->neighbours);
    free(h);
}

/* The entries lie by value in one array, so just their neighbour arrays are freed one by one;
   free_hood would try to free the entry itself. They go first, as they are reached through that
   array. */
static void free_list(CNeighbourhoodList* l) {
    if (l == NULL) return;
    for (uint64_t i = 0; i < l->count; ++i) free(l->neighbourhoods[i].neighbours);
    free(l->neighbourhoods);
    free(l);
}

/* Compares ids, distances and their order exactly, with no tolerance: a batch search or a reload
   must repeat the single search to the last bit. Neither pointer may be null. */
static int same_hood(const CNeighbourhood* a, const CNeighbourhood* b) {
    if (a->count != b->count) return 0;
    for (uint64_t j = 0; j < a->count; ++j)
        if (a->neighbours[j].id != b->neighbours[j].id ||
            a->neighbours[j].distance != b->neighbours[j].distance)
            return 0;
    return 1;
}

/* Bytes of the description record at the start of a graph file (format version 4). */
static size_t description_size(const unsigned char* g) {
    /* The record has 39 bytes of fixed fields, then two texts, each behind its 8-byte length. The
       first length is at 39 and its text at 47, so the second length is at 47 + a and the record
       ends at 55 + a + b: texts of 32 and 20 bytes make 107. memcpy is used because these offsets
       are not aligned. */
    uint64_t a, b;
    memcpy(&a, g + 39, 8);
    memcpy(&b, g + 47 + a, 8);
    return 55 + (size_t)a + (size_t)b;
}

/* ---- every creatable pair ---- */

static void check_pair(const Pair* p) {
    const char* label = p->dist ? p->dist : "caller L2";
    const size_t bytes = DIM * p->ops->elem;
    /* `ptrs` points into `data`, and the stored vectors serve as queries later, so both live until
       the end of the function. */
    unsigned char* data = malloc(NB_POINTS * bytes);
    const void** ptrs = malloc(NB_POINTS * sizeof *ptrs);
    uint64_t* ids = malloc(NB_POINTS * sizeof *ids);
    for (int i = 0; i < NB_POINTS; ++i) {
        draw(p, data + i * bytes);
        ptrs[i] = data + i * bytes;
        /* Ids run from 1000 to 2999 and differ from the vector's position, so an index that
           returned positions would show up as misses or as ids out of range. */
        ids[i] = 1000 + (uint64_t)i;
    }
    HnswHandle* h = create(p, M);
    CHECK(h != NULL, "%s %s: creation", p->ops->suffix, label);
    /* The code at `out` frees the three arrays above and nothing else. Whatever is allocated after
       this point has to be freed before the label is reached. */
    if (h == NULL) goto out;
    p->ops->pinsert(h, NB_POINTS, DIM, ptrs, ids);

    /* Stored vectors find themselves first, at distance 0, but for the few out of reach; a
     * vector not found gives another stored point. */
    int missed = 0, first_missed = -1;
    unsigned long long first_missed_hit = 0;
    for (int i = 0; i < NB_SELF; ++i) {
        int at = (int)(next_u64() % NB_POINTS);
        CNeighbourhood* r = p->ops->search(h, DIM, ptrs[at], 1, EF_SELF);
        CHECK(r != NULL && r->count == 1, "%s %s: one hit", p->ops->suffix, label);
        if (r != NULL && r->count == 1) {
            const CNeighbour* hit = &r->neighbours[0];
            if (hit->id == ids[at]) {
                /* Where near_zero is not set the distance of a vector to itself must be exactly 0,
                   not merely small. */
                float limit = p->near_zero ? 1e-6f : 0.0f;
                CHECK(hit->distance <= limit, "%s %s: self distance %g", p->ops->suffix, label,
                      (double)hit->distance);
            } else {
                /* The ids are consecutive, so lying between the first and the last means being a
                   stored id. Even a tolerated miss must name a real point. */
                CHECK(hit->id >= ids[0] && hit->id <= ids[NB_POINTS - 1],
                      "%s %s: vector %d found id %llu, never inserted", p->ops->suffix, label, at,
                      (unsigned long long)hit->id);
                /* The old value of `missed` is tested, so just the first miss is remembered for
                   the message below. */
                if (missed++ == 0) first_missed = at, first_missed_hit = hit->id;
            }
        }
        free_hood(r);
    }
    CHECK(missed <= SELF_MISSES, "%s %s: %d of %d found another point first (vector %d: %llu)",
          p->ops->suffix, label, missed, NB_SELF, first_missed, first_missed_hit);

    /* Queries: new vectors; the batch search answers as single searches do. */
    unsigned char* qdata = malloc(NB_QUERIES * bytes);
    const void** qptrs = malloc(NB_QUERIES * sizeof *qptrs);
    for (int i = 0; i < NB_QUERIES; ++i) {
        draw(p, qdata + i * bytes);
        qptrs[i] = qdata + i * bytes;
    }
    CNeighbourhood** single = calloc(NB_QUERIES, sizeof *single);
    /* These answers are kept to the end, because both the batch search and the reloaded index are
       compared with them. */
    for (int i = 0; i < NB_QUERIES; ++i) single[i] = p->ops->search(h, DIM, qptrs[i], K, EF);
    CNeighbourhoodList* batch = p->ops->psearch(h, NB_QUERIES, DIM, qptrs, K, EF);
    CHECK(batch != NULL && batch->count == NB_QUERIES, "%s %s: batch count", p->ops->suffix, label);
    for (int i = 0; batch != NULL && i < NB_QUERIES; ++i) {
        CHECK(single[i]->count == K, "%s %s: %d hits", p->ops->suffix, label, (int)single[i]->count);
        CHECK(same_hood(single[i], &batch->neighbourhoods[i]), "%s %s: batch answer %d differs",
              p->ops->suffix, label, i);
        /* Starts at 1 to compare each hit with the one before it. Equal distances are allowed. */
        for (uint64_t j = 1; j < single[i]->count; ++j)
            CHECK(single[i]->neighbours[j - 1].distance <= single[i]->neighbours[j].distance,
                  "%s %s: hits out of order", p->ops->suffix, label);
    }
    free_list(batch);

    /* Dump, description, reload. */
    char name[64], graph[256];
    /* Type and distance both go into the name, as in "pair_f32_DistL2" or "pair_u8_cffi", so that
       the pairs do not share dump files. */
    snprintf(name, sizeof name, "pair_%s_%s", p->ops->suffix, p->dist ? p->dist : "cffi");
    /* The u8 export dumps handles of every element type here: the handle itself records what it
       holds. */
    CHECK(file_dump_u8(h, TXT(name)) == 1, "%s %s: dump", p->ops->suffix, label);
    path_of(graph, name, ".hnsw.graph");
    CDescription* d = load_hnsw_description(TXT(graph));
    CHECK(d != NULL, "%s %s: description", p->ops->suffix, label);
    if (d != NULL) {
        uint64_t at16;
        /* Reads eight bytes by their position in the struct and not by a field name, so this check
           depends on the layout that tangle_c.h declares. */
        memcpy(&at16, (const char*)d + 16, 8);
        CHECK(d->dumpmode == 1 && d->nb_layer == 16 && at16 == 0 && d->dimension == DIM &&
                  d->max_nb_connection == M && d->ef == EF_BUILD,
              "%s %s: description fields", p->ops->suffix, label);
        char want[128];
        snprintf(want, sizeof want, "yardage::dist::distances::%s", p->dist ? p->dist : "DistCFFI");
        /* Compares the beginning only, so the recorded name may go on after the expected text. The
           length is tested first to keep memcmp inside the name, which is printed by its length
           and not as a terminated string. */
        CHECK(d->distname_len >= strlen(want) && memcmp(d->distname, want, strlen(want)) == 0,
              "%s %s: distname %.*s", p->ops->suffix, label, (int)d->distname_len, d->distname);
        CHECK(d->type_name_len == strlen(p->ops->suffix) &&
                  memcmp(d->type_name, p->ops->suffix, d->type_name_len) == 0,
              "%s %s: type name", p->ops->suffix, label);
        /* The description and its two texts are three allocations that belong to the caller; the
           texts go first, since their pointers are in the struct. */
        free(d->distname);
        free(d->type_name);
        free(d);
    }
    if (p->loader != NULL) {
        HnswIo* io = get_hnswio(TXT(name));
        HnswHandle* back = p->loader(io);
        CHECK(back != NULL, "%s %s: reload", p->ops->suffix, label);
        for (int i = 0; back != NULL && i < NB_QUERIES; ++i) {
            CNeighbourhood* r = p->ops->search(back, DIM, qptrs[i], K, EF);
            /* The comparison uses the same k and ef as the original search, so the same graph and
               vectors must give identical answers. */
            CHECK(same_hood(single[i], r), "%s %s: reloaded answer %d differs", p->ops->suffix,
                  label, i);
            free_hood(r);
        }
        drop_hnsw_u16(back);
        free(io);
    }
    for (int i = 0; i < NB_QUERIES; ++i) free_hood(single[i]);
    free(single);
    free(qdata);
    free(qptrs);
    drop_hnsw_f32(h);
out:
    free(data);
    free(ptrs);
    free(ids);
}

/* ---- creation parameters and names ---- */

static void check_creation(void) {
    HnswHandle* h = init_hnsw_f32(M, EF, 6, (const uint8_t*)"DistL1");
    CHECK(h != NULL, "DistL1 of length 6");
    drop_hnsw_f32(h);
    /* Near misses of a valid name: with its terminating zero counted, in lower case, with a space
       after it, with a space before it, and of length 0. Names have to match exactly, without
       trimming. */
    const char* refused[] = {"DistL1\0", "distl1", "DistL1 ", " DistL1", ""};
    const uint64_t lens[] = {7, 6, 7, 7, 0};
    for (int i = 0; i < 5; ++i) {
        CHECK(init_hnsw_f32(M, EF, lens[i], (const uint8_t*)refused[i]) == NULL, "name %d", i);
        CHECK(init_hnsw_u8(M, EF, lens[i], (const uint8_t*)refused[i]) == NULL, "u8 name %d", i);
    }
    /* Names of other element types, ill-formed UTF-8. */
    CHECK(init_hnsw_i32(M, EF, TXT("DistJaccard")) == NULL, "i32 DistJaccard");
    CHECK(init_hnsw_u8(M, EF, TXT("DistLevenshtein")) == NULL, "u8 DistLevenshtein");
    /* The byte 0xff is not valid UTF-8 and is decoded to U+FFFD, so the text no longer equals
       "DistL1". */
    CHECK(init_hnsw_f32(M, EF, TXT("DistL1\xff")) == NULL, "ill-formed name");

    capture_begin();
    HnswHandle* cos = init_hnsw_f32(M, EF, TXT("DistCosine"));
    capture_end();
    CHECK(cos == NULL, "DistCosine is reload-only");
    /* The message is matched to the letter, its spelling and the space at the end included, so a
       change of the library's text needs the same change here. */
    CHECK(captured("init_hnsw_f32 received unknow distance \"DistCosine\" "), "warn line: %s",
          g_captured);

    /* Checks both sides of the limit: 256 is accepted, 257 is refused by the named and by the
       caller-supplied constructor. */
    h = init_hnsw_u16(256, EF, TXT("DistL2"));
    CHECK(h != NULL, "M 256 accepted");
    drop_hnsw_u16(h);
    capture_begin();
    h = init_hnsw_f32(257, EF, TXT("DistL2"));
    HnswHandle* h2 = init_hnsw_ptrdist_u8(257, EF, c_l2_u8);
    capture_end();
    CHECK(h == NULL && h2 == NULL, "M 257 refused");
    CHECK(captured("error max_nb_connection must be less equal than 256\n"), "257 line: %s",
          g_captured);

    /* Parameters that cannot build an index give NULL, never a crash. */
    capture_begin();
    /* Four separate reasons for refusal: one connection, no connections, no layers and no distance
       function. */
    HnswHandle* m1 = init_hnsw_f32(1, EF, TXT("DistL2"));
    HnswHandle* m0 = init_hnsw_u32(0, EF, TXT("DistL2"));
    HnswHandle* l0 = new_hnsw_f32(M, EF, TXT("DistL2"), 100, 0);
    HnswHandle* nofn = init_hnsw_ptrdist_f32(M, EF, NULL);
    capture_end();
    CHECK(m1 == NULL && m0 == NULL && l0 == NULL && nofn == NULL, "bad parameters refused");
    CHECK(captured("tangle::libext"), "refusals logged: %s", g_captured);

    /* max_layer above 16 is capped: the index dumps with 16 layers. */
    float v[4] = {1, 2, 3, 4};
    h = new_hnsw_f32(M, EF, TXT("DistL2"), 50, 40);
    CHECK(h != NULL, "max_layer 40");
    insert_f32(h, 4, v, 1);
    CHECK(file_dump_f32(h, TXT("layers40")) == 1, "dump of max_layer 40");
    CDescription* d = load_hnsw_description(TXT("layers40.hnsw.graph"));
    CHECK(d != NULL && d->nb_layer == 16, "16 layers");
    if (d) free(d->distname), free(d->type_name), free(d);
    drop_hnsw_f32(h);

    /* Fewer than 16 layers cannot be dumped. */
    h = new_hnsw_u16(M, EF, TXT("DistL1"), 50, 8);
    uint16_t w[4] = {1, 2, 3, 4};
    for (uint64_t i = 0; i < 20; ++i) {
        w[0] = (uint16_t)i;
        insert_u16(h, 4, w, i);
    }
    capture_begin();
    /* A dump export returns 1 for success and -1 for a refusal, so the result must not be tested
       as a plain truth value. */
    int64_t rc = file_dump_u16(h, TXT("layers8"));
    capture_end();
    CHECK(rc == -1, "dump of 8 layers gives %lld", (long long)rc);
    CHECK(captured("dump of Description, nb_layer != NB_MAX_LAYER\n"), "layers line: %s",
          g_captured);
    drop_hnsw_u16(h);
}

/* ---- small cases of search and insertion ---- */

static void check_small_cases(void) {
    /* This index serves the whole function. The dumps before_u8, after_u8 and after_null are
       compared with each other, so nothing may be validly inserted into it between them. */
    HnswHandle* h = init_hnsw_f32(M, EF, TXT("DistL2"));
    float q[3] = {0, 0, 0};
    CNeighbourhood* r = search_neighbours_f32(h, 3, q, 5, EF);
    /* An empty result is a struct with count 0 and a null array, not a null pointer. */
    CHECK(r != NULL && r->count == 0 && r->neighbours == NULL, "empty index");
    free_hood(r);
    /* No vectors announced means the null array is fine; announcing some with a null array is
       refused further down. */
    CNeighbourhoodList* l = parallel_search_neighbours_f32(h, 0, 3, NULL, 5, EF);
    CHECK(l != NULL && l->count == 0 && l->neighbourhoods == NULL, "nb_vec 0");
    free_list(l);
    parallel_insert_f32(h, 0, 3, NULL, NULL);

    float pts[5][3];
    for (int i = 0; i < 5; ++i) pts[i][0] = (float)i, pts[i][1] = 0, pts[i][2] = 0;
    for (uint64_t i = 0; i < 5; ++i) insert_f32(h, 3, pts[i], 10 + i);
    /* The points lie at 0 to 4 on the first axis with ids 10 to 14. From 4.2 their distances are
       4.2 down to 0.2, so the hit at rank j is id 14 - j. */
    q[0] = 4.2f;
    r = search_neighbours_f32(h, 3, q, 50, EF);
    CHECK(r != NULL && r->count == 5, "k above n gives n");
    for (uint64_t j = 0; r != NULL && j < r->count; ++j)
        CHECK(r->neighbours[j].id == 14 - j, "nearest first: %llu at %llu",
              (unsigned long long)r->neighbours[j].id, (unsigned long long)j);
    free_hood(r);

    /* A vector of another element type is refused: nothing is inserted. */
    CHECK(file_dump_f32(h, TXT("before_u8")) == 1, "dump before");
    /* Twelve bytes take as much room as the three floats of a stored vector, so the size in bytes
       alone would not give the mismatch away. */
    uint8_t bytes[12] = {0};
    capture_begin();
    insert_u8(h, 12, bytes, 99);
    const uint8_t* bp[1] = {bytes};
    uint64_t id99 = 99;
    parallel_insert_u8(h, 1, 12, bp, &id99);
    r = search_neighbours_u8(h, 12, bytes, 3, EF);
    l = parallel_search_neighbours_u8(h, 1, 12, bp, 3, EF);
    capture_end();
    CHECK(captured("insert_u8 refused: the handle's index holds f32 vectors"), "mismatch: %s",
          g_captured);
    /* A type mismatch gives an empty result, and in a batch one empty entry per query, whereas a
       null handle gives NULL. */
    CHECK(r != NULL && r->count == 0, "mismatched search is empty");
    CHECK(l != NULL && l->count == 1 && l->neighbourhoods[0].count == 0, "mismatched batch");
    free_hood(r);
    free_list(l);
    CHECK(file_dump_f32(h, TXT("after_u8")) == 1, "dump after");
    size_t n1, n2;
    unsigned char* g1 = read_file("before_u8.hnsw.graph", &n1);
    unsigned char* g2 = read_file("after_u8.hnsw.graph", &n2);
    /* The pointers come first because read_file leaves the length unset for a missing file. Equal
       bytes mean that the refused insertions left no trace in the graph. */
    CHECK(g1 && g2 && n1 == n2 && memcmp(g1, g2, n1) == 0, "index unchanged by insert_u8");
    free(g1);
    free(g2);

    /* Batches announcing vectors without their arrays are refused as a whole, not read. */
    capture_begin();
    const float* fp[1] = {q};
    parallel_insert_f32(h, 2, 3, NULL, &id99);
    parallel_insert_f32(h, 1, 3, fp, NULL);
    l = parallel_search_neighbours_f32(h, 2, 3, NULL, 3, EF);
    capture_end();
    CHECK(captured("parallel_insert refused: 2 vectors announced and no vector array") &&
              captured("parallel_insert refused: 1 vectors announced and no id array") &&
              captured("parallel_search_neighbours refused: 2 queries announced and no vector array"),
          "null arrays: %s", g_captured);
    /* The list still has one entry for each announced query, so a caller may index it by query
       number after a refusal too. */
    CHECK(l != NULL && l->count == 2 && l->neighbourhoods[0].count == 0 && l->neighbourhoods[1].count == 0,
          "null query array gives empty entries");
    free_list(l);
    CHECK(file_dump_f32(h, TXT("after_null")) == 1, "dump after null arrays");
    g2 = read_file("after_null.hnsw.graph", &n2);
    g1 = read_file("after_u8.hnsw.graph", &n1);
    /* Compared with the dump taken after the u8 calls, which equals the first one, so all three
       graphs are the same. */
    CHECK(g1 && g2 && n1 == n2 && memcmp(g1, g2, n1) == 0, "index unchanged by null arrays");
    free(g1);
    free(g2);

    /* A refused vector (a length other than the index's) is logged and left out. */
    HnswHandle* c = init_hnsw_ptrdist_f32(M, EF, c_l2_f32);
    /* This vector sets the length of the index to 3, which is what makes the next one, of length
       2, wrong. */
    insert_f32(c, 3, pts[0], 1);
    capture_begin();
    insert_f32(c, 2, pts[1], 2);
    r = search_neighbours_f32(c, 2, pts[1], 3, EF);
    capture_end();
    CHECK(captured("ERROR tangle::libext: insertion of id 2 refused"), "refusal: %s", g_captured);
    CHECK(r != NULL && r->count == 0, "refused query gives count 0");
    free_hood(r);
    r = search_neighbours_f32(c, 3, pts[1], 3, EF);
    CHECK(r != NULL && r->count == 1 && r->neighbours[0].id == 1, "only the first vector stored");
    free_hood(r);
    drop_hnsw_f32(c);

    /* A caller distance that gives NaN, and a vector outside its distance's domain, are refused
     * the same way: the vector is absent afterwards. */
    HnswHandle* n = init_hnsw_ptrdist_f32(M, EF, c_nan_if_negative);
    HnswHandle* hel = init_hnsw_f32(M, EF, TXT("DistHellinger"));
    float simplex[2][3] = {{0.25f, 0.25f, 0.5f}, {0.5f, 0.25f, 0.25f}};
    /* Its elements also add up to 1, like those of the accepted vectors, so the negative element
       is the sole reason to refuse it. */
    float negative[3] = {-0.5f, 1.0f, 0.5f};
    /* Stored vectors come first, so that the refused one has something to be compared with. */
    for (uint64_t i = 0; i < 2; ++i) {
        insert_f32(n, 3, simplex[i], i);
        insert_f32(hel, 3, simplex[i], i);
    }
    capture_begin();
    insert_f32(n, 3, negative, 7);
    insert_f32(hel, 3, negative, 7);
    CNeighbourhood* rn1 = search_neighbours_f32(n, 3, negative, 5, EF);
    capture_end();
    CHECK(captured("insertion of id 7 refused: caller-supplied distance returned NaN"),
          "NaN distance: %s", g_captured);
    CHECK(rn1 != NULL && rn1->count == 0, "query refused by the caller's distance");
    free_hood(rn1);
    HnswHandle* both[2] = {n, hel};
    for (int i = 0; i < 2; ++i) {
        r = search_neighbours_f32(both[i], 3, simplex[0], 5, EF);
        /* Asks for 5 hits of an index that should hold 2; a stored id 7 would make it 3. */
        CHECK(r != NULL && r->count == 2, "refused vector absent (%d)", i);
        free_hood(r);
    }
    drop_hnsw_f32(n);
    drop_hnsw_f32(hel);

    /* A NULL handle is refused by every export. */
    capture_begin();
    insert_f32(NULL, 3, q, 1);
    parallel_insert_u16(NULL, 0, 0, NULL, NULL);
    CNeighbourhood* rn = search_neighbours_f32(NULL, 3, q, 1, 1);
    CNeighbourhoodList* ln = parallel_search_neighbours_i32(NULL, 0, 0, NULL, 1, 1);
    int64_t dn = file_dump_u32(NULL, TXT("null"));
    drop_hnsw_f32(NULL);
    HnswHandle* loadn = load_hnswdump_f32_DistL2(NULL);
    capture_end();
    CHECK(rn == NULL && ln == NULL && dn == -1 && loadn == NULL, "null handle");
    CHECK(captured("null handle"), "null handle logged: %s", g_captured);
    /* h holds f32 vectors. The handle knows its own type, so the suffix of the drop export does
       not matter. */
    drop_hnsw_u16(h);
}

/* ---- loaders refusing the wrong dump ---- */

static void check_wrong_loaders(void) {
    float v[4] = {1, 2, 3, 4};
    int32_t w[4] = {1, 2, 3, 4};
    HnswHandle* f = init_hnsw_f32(M, EF, TXT("DistL1"));
    HnswHandle* i = init_hnsw_i32(M, EF, TXT("DistL1"));
    for (uint64_t k = 0; k < 10; ++k) {
        v[0] = (float)k;
        w[0] = (int32_t)k;
        insert_f32(f, 4, v, k);
        insert_i32(i, 4, w, k);
    }
    CHECK(file_dump_f32(f, TXT("wrong_f32")) == 1 && file_dump_i32(i, TXT("wrong_i32")) == 1,
          "dumps");
    HnswIo* iof = get_hnswio(TXT("wrong_f32"));
    HnswIo* ioi = get_hnswio(TXT("wrong_i32"));
    HnswIo* iom = get_hnswio(TXT("no_such_dump"));
    capture_begin();
    /* The three calls fail for different reasons: right type with another distance, right distance
       with another type, and no files at all. */
    HnswHandle* a = load_hnswdump_f32_DistL2(iof);
    HnswHandle* b = load_hnswdump_f32_DistL1(ioi);
    HnswHandle* c = load_hnswdump_u8_DistL1(iom);
    capture_end();
    CHECK(a == NULL && b == NULL && c == NULL, "wrong loaders give NULL");
    CHECK(captured("an error occured, could not reload data from wrong_f32"), "f32 line");
    CHECK(captured("an error occured, could not reload data from wrong_i32"), "i32 line");
    CHECK(captured("an error occured, could not reload data from no_such_dump"), "missing line");
    /* Uses the same HnswIo as the refused load above, so a failed load must leave it usable. */
    HnswHandle* ok = load_hnswdump_f32_DistL1(iof);
    CHECK(ok != NULL, "right loader");
    drop_hnsw_f32(ok);

    capture_begin();
    CDescription* d1 = load_hnsw_description(TXT("no_such.hnsw.graph"));
    CDescription* d2 = load_hnsw_description(TXT("wrong_f32.hnsw.data"));
    capture_end();
    CHECK(d1 == NULL && d2 == NULL, "descriptions refused");
    CHECK(captured("no such file, load_hnsw_description: could not open file \"no_such.hnsw.graph\"\n"),
          "no such file line: %s", g_captured);
    CHECK(captured("could not get descrption of hnsw from file \"wrong_f32.hnsw.data\" \n"),
          "description line: %s", g_captured);
    free(iof);
    free(ioi);
    free(iom);
    drop_hnsw_f32(f);
    drop_hnsw_u16(i);
}

/* ---- the cosine loader on a dump written by the C++ index ---- */

static void check_cosine(void) {
    size_t len = 0;
    unsigned char* expect = read_file("cosine_expect.bin", &len);
    CHECK(expect != NULL, "cosine expectations (written by tangle_cosine_dump)");
    if (expect == NULL) return;
    /* The file starts with three 8-byte numbers: queries, dimension and hits per query. Each query
       then has its floats followed by its hits, each an 8-byte id and a 4-byte distance. With
       dimension 8 and 10 hits a query takes 32 + 120 = 152 bytes. */
    uint64_t nq, dim, k;
    memcpy(&nq, expect, 8);
    memcpy(&dim, expect + 8, 8);
    memcpy(&k, expect + 16, 8);
    const unsigned char* at = expect + 24;
    HnswIo* io = get_hnswio(TXT("cosine"));
    HnswHandle* h = load_hnswdump_f32_DistCosine(io);
    CHECK(h != NULL, "cosine reload");
    for (uint64_t q = 0; h != NULL && q < nq; ++q) {
        /* Sets the largest dimension the expectation file may use, 64. */
        float query[64];
        memcpy(query, at, dim * 4);
        at += dim * 4;
        CNeighbourhood* r = search_neighbours_f32(h, dim, query, k, EF);
        CHECK(r != NULL && r->count == k, "cosine hits");
        /* Runs over the expected hits and not the returned ones, so that `at` passes every record
           even when hits are missing and the next query is read from its proper place. */
        for (uint64_t j = 0; j < k; ++j) {
            uint64_t id;
            float dist;
            memcpy(&id, at, 8);
            memcpy(&dist, at + 8, 4);
            at += 12;
            if (r != NULL && j < r->count)
                CHECK(r->neighbours[j].id == id && r->neighbours[j].distance == dist,
                      "cosine query %llu hit %llu", (unsigned long long)q, (unsigned long long)j);
        }
        free_hood(r);
    }
    CHECK(file_dump_f32(h, TXT("cosine_again")) == 1, "cosine re-dump");
    CDescription* d = load_hnsw_description(TXT("cosine_again.hnsw.graph"));
    CHECK(d != NULL && d->distname_len == strlen("yardage::dist::distances::DistCosine") &&
              memcmp(d->distname, "yardage::dist::distances::DistCosine", d->distname_len) == 0,
          "cosine distname");
    if (d) free(d->distname), free(d->type_name), free(d);
    drop_hnsw_f32(h);
    free(io);
    free(expect);
}

/* ---- graph-only reload ---- */

static void check_graph_only(void) {
    /* Sets the state anew, so the data here does not depend on what earlier tests have drawn. */
    g_rng = 7;
    float data[300][8];
    HnswHandle* h = init_hnsw_f32(8, 32, TXT("DistL2"));
    for (uint64_t i = 0; i < 300; ++i) {
        for (int j = 0; j < 8; ++j) data[i][j] = next_unit();
        insert_f32(h, 8, data[i], 5000 + i);
    }
    CHECK(file_dump_f32(h, TXT("full")) == 1, "full dump");
    drop_hnsw_f32(h);

    HnswIo* io = get_hnswio(TXT("full"));
    HnswHandle* g = load_hnswdump_NoData_DistNoDist(io);
    CHECK(g != NULL, "graph-only reload");
    if (g == NULL) return;
    capture_begin();
    CNeighbourhood* r = search_neighbours_u8(g, 8, (const uint8_t*)data[0], 3, EF);
    /* Comes before the dump below, so that the comparison of the two graphs also shows that this
       insertion changed nothing. */
    insert_f32(g, 8, data[0], 1);
    capture_end();
    CHECK(r != NULL && r->count == 0, "graph-only search gives count 0");
    CHECK(captured("cannot call distance with NoDist"), "NoDist refusal: %s", g_captured);
    CHECK(captured("panic error : cannot call eval on NoDist"), "NoDist error line");
    free_hood(r);

    /* Its dump holds the same graph: every byte after the description is the same. */
    CHECK(file_dump_u8(g, TXT("graph_only")) == 1, "graph-only dump");
    size_t nf, ng, nd;
    unsigned char* full = read_file("full.hnsw.graph", &nf);
    unsigned char* go = read_file("graph_only.hnsw.graph", &ng);
    unsigned char* gd = read_file("graph_only.hnsw.data", &nd);
    /* The two dumps record different names, so their descriptions may differ in length and the
       graphs start at different offsets. Each is compared from its own start. */
    size_t df = description_size(full), dg = description_size(go);
    CHECK(nf - df == ng - dg && memcmp(full + df, go + dg, nf - df) == 0,
          "same layers, ids, neighbours and entry point (the refused insertion left nothing)");
    /* These bytes lie in the fixed fields ahead of the names, so they have the same offset in both
       files. */
    CHECK(memcmp(full + 23, go + 23, 8) == 0, "same point count");
    /* Data file: header, then one record of length 0 per point. */
    CHECK(nd == 12 + 300 * 20, "data records of length 0: %zu bytes", nd);
    for (size_t off = 12; off + 20 <= nd; off += 20) {
        uint64_t blen;
        /* A record is 20 bytes long when it holds no data, with its length field in the last 8.
           The 300 points and the 12-byte header make 6012 bytes. */
        memcpy(&blen, gd + off + 12, 8);
        CHECK(blen == 0, "record length %llu", (unsigned long long)blen);
    }
    CDescription* d = load_hnsw_description(TXT("graph_only.hnsw.graph"));
    CHECK(d != NULL && d->dimension == 0 &&
              d->distname_len == strlen("yardage::dist::distances::NoDist") &&
              memcmp(d->distname, "yardage::dist::distances::NoDist", d->distname_len) == 0 &&
              d->type_name_len == strlen("tangle::hnsw::NoData") &&
              memcmp(d->type_name, "tangle::hnsw::NoData", d->type_name_len) == 0,
          "graph-only names");
    if (d) free(d->distname), free(d->type_name), free(d);

    /* The graph-only dump reloads the same way; a reloaded index never overwrites a dump. */
    HnswIo* io2 = get_hnswio(TXT("graph_only"));
    HnswHandle* g2 = load_hnswdump_NoData_DistNoDist(io2);
    CHECK(g2 != NULL, "graph-only dump reloads");
    /* The dump reports success although the name is taken; the bytes read earlier into `go` show
       that the existing file was not touched. */
    CHECK(file_dump_i32(g2, TXT("graph_only")) == 1, "second dump under a new name");
    size_t n3;
    unsigned char* go2 = read_file("graph_only.hnsw.graph", &n3);
    CHECK(n3 == ng && memcmp(go, go2, ng) == 0, "first graph-only dump left alone");
    free(go2);
    drop_hnsw_f32(g2);

    /* A missing data file fails the reload. */
    write_file("nodata.hnsw.graph", full, nf);
    HnswIo* io3 = get_hnswio(TXT("nodata"));
    capture_begin();
    HnswHandle* g3 = load_hnswdump_NoData_DistNoDist(io3);
    capture_end();
    CHECK(g3 == NULL, "graph-only reload without data file");
    CHECK(captured("an error occured, could not reload data from nodata"), "missing data line");
    free(full);
    free(go);
    free(gd);
    free(io);
    free(io2);
    free(io3);
    drop_hnsw_u16(g);
}

/* ---- damaged dump files ---- */

/* Every loader that could take the dump, and the description, on the files as they are now. A
 * damage that the format cannot detect (a distance or ef changed in place) may still give an
 * index; it must then work and be dropped like any other. */
static int try_damaged(int expect_null) {
    HnswIo* io = get_hnswio(TXT("damaged"));
    /* The first loader matches the damaged dump's type and distance and reads the vectors; the
       second takes any dump and skips them. Both share one HnswIo, and the function returns how
       many gave an index, 0 to 2. */
    HnswHandle* (*loaders[])(HnswIo*) = {load_hnswdump_u8_DistL2, load_hnswdump_NoData_DistNoDist};
    int got = 0;
    for (int i = 0; i < 2; ++i) {
        HnswHandle* h = loaders[i](io);
        if (h != NULL) {
            ++got;
            uint8_t q[4] = {1, 2, 3, 4};
            /* The answers cannot be predicted after damage, so they are just freed. What is tested
               is that searching, inserting and dropping do not crash. */
            free_hood(search_neighbours_u8(h, 4, q, 5, EF));
            insert_u8(h, 4, q, 77);
            drop_hnsw_f32(h);
        }
    }
    CDescription* d = load_hnsw_description(TXT("damaged.hnsw.graph"));
    if (d) free(d->distname), free(d->type_name), free(d);
    free(io);
    if (expect_null) CHECK(got == 0, "a cut dump reloaded");
    return got;
}

static void check_damaged_files(void) {
    g_rng = 11;
    /* Twelve points of four bytes keep both files short, which matters because every possible cut
       of each file is written and reloaded. */
    HnswHandle* h = init_hnsw_u8(4, 16, TXT("DistL2"));
    uint8_t v[4];
    for (uint64_t i = 0; i < 12; ++i) {
        for (int j = 0; j < 4; ++j) v[j] = (uint8_t)(next_u64() % 256);
        insert_u8(h, 4, v, i);
    }
    CHECK(file_dump_u8(h, TXT("sound")) == 1, "sound dump");
    drop_hnsw_f32(h);
    size_t ng, nd;
    unsigned char* g = read_file("sound.hnsw.graph", &ng);
    unsigned char* d = read_file("sound.hnsw.data", &nd);

    capture_begin(); /* the refusals log and print; keep them out of the test's output */
    /* Tries each proper beginning of the graph file, from empty to one byte short, next to the
       whole data file. */
    for (size_t cut = 0; cut < ng; ++cut) {
        write_file("damaged.hnsw.graph", g, cut);
        write_file("damaged.hnsw.data", d, nd);
        try_damaged(1);
        CDescription* desc = load_hnsw_description(TXT("damaged.hnsw.graph"));
        /* The description stands at the start of the file, so it may load once the cut lies at or
           behind its end, even though the index does not. */
        CHECK(desc == NULL || cut >= description_size(g), "description of a cut at %zu", cut);
        if (desc) free(desc->distname), free(desc->type_name), free(desc);
    }
    for (size_t cut = 0; cut < nd; ++cut) {
        write_file("damaged.hnsw.graph", g, ng);
        write_file("damaged.hnsw.data", d, cut);
        try_damaged(1);
    }
    int survived = 0;
    /* Each round damages a single bit in one of the files. The number that still load is reported
       and not checked, as no particular count is right. */
    for (int flip = 0; flip < 300; ++flip) {
        int in_graph = (int)(next_u64() % 2);
        unsigned char* buf = in_graph ? g : d;
        size_t n = in_graph ? ng : nd;
        size_t at = (size_t)(next_u64() % n);
        unsigned char bit = (unsigned char)(1u << (next_u64() % 8));
        buf[at] ^= bit;
        write_file("damaged.hnsw.graph", g, ng);
        write_file("damaged.hnsw.data", d, nd);
        survived += try_damaged(0);
        /* A second XOR with the same bit restores the buffer, so the damage does not add up over
           the rounds. */
        buf[at] ^= bit;
    }
    capture_end();
    /* Printed after capture_end so that it is seen. The 600 are 300 flips times the two loaders of
       try_damaged. */
    printf("bit flips: %d of 600 reloads gave an index (undetectable damage)\n", survived);
    free(g);
    free(d);
}

int main(void) {
    /* Must come before the first dump, because files left over could change the names that later
       dumps get. */
    remove_old_dumps();
    /* Set before the logger starts, replacing any value from the environment, since many checks
       look for logged refusals in the captured output. */
    setenv("VETCH_LOG", "warn", 1);
    tangle_init_logger();
    check_creation();
    check_small_cases();
    check_wrong_loaders();
    check_graph_only();
    check_damaged_files();
    check_cosine();
    /* Draws from the state that check_damaged_files leaves behind. That state starts from a fixed
       seed and a fixed number of draws, so each run tests the same vectors. */
    for (size_t i = 0; i < NB_PAIRS; ++i) check_pair(&k_pairs[i]);
    if (g_failures != 0) {
        fprintf(stderr, "%d checks failed\n", g_failures);
        return 1;
    }
    printf("all checks passed (%zu pairs)\n", NB_PAIRS);
    return 0;
}
