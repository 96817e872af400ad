// The handle behind the C interface (tangle_c.h) and the helpers its exports share.
//
// A handle owns one index through its operations table HnswApi<T>, for one of the five element
// types or the graph-only pair; the variant's alternative records which. The exports dispatch
// through the table and never see the distance.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "tangle/api.hpp"
#include "tangle_c.h"

namespace tangle::libext {

inline constexpr const char* kTarget = "tangle::libext";

using AnyApi = std::variant<std::unique_ptr<HnswApi<float>>, std::unique_ptr<HnswApi<std::int32_t>>,
                            std::unique_ptr<HnswApi<std::uint16_t>>,
                            std::unique_ptr<HnswApi<std::uint32_t>>,
                            std::unique_ptr<HnswApi<std::uint8_t>>,
                            std::unique_ptr<HnswApi<yardage::NoData>>>;

// The suffix of the exports of element type T ("f32", ...); the graph-only type's dump name.
template <class T>
constexpr std::string_view suffix() {
    if constexpr (std::is_same_v<T, yardage::NoData>) return "tangle::hnsw::NoData";
    else return hnswio::element_type_name<T>();
}

// Decodes a text passed from C (ill-formed UTF-8 becomes U+FFFD). A null pointer reads as empty.
std::string decode(std::uint64_t len, const std::uint8_t* bytes);

// Allocates `n` objects with malloc for a C caller; null when n is 0 (or memory is exhausted,
// which `ok` reports).
template <class R>
R* c_array(std::uint64_t n, bool& ok) {
    ok = true;
    if (n == 0) return nullptr;
    if (n > SIZE_MAX / sizeof(R)) {
        ok = false;
        return nullptr;
    }
    R* p = static_cast<R*>(std::calloc(static_cast<std::size_t>(n), sizeof(R)));
    ok = p != nullptr;
    return p;
}

}  // namespace tangle::libext

struct HnswHandle {
    tangle::libext::AnyApi api;
    // Layers of the index: 16, fewer only for new_hnsw_* with a smaller max_layer (such an
    // index cannot be dumped).
    std::uint64_t nb_layer = tangle::NB_MAX_LAYER;
};

namespace tangle::libext {

// A new handle owning `api` (null only when memory is exhausted).
template <class T>
HnswHandle* new_handle(std::unique_ptr<HnswApi<T>> api, std::uint64_t nb_layer) {
    return new (std::nothrow) HnswHandle{AnyApi(std::move(api)), nb_layer};
}

// Runs an export's body so that no exception reaches the C caller: an allocation that fails or
// any other escaping exception is logged and `fallback` returned. The caller's thread readies its
// storage in this library first; where there is no memory for it, `fallback` is returned at once,
// without a log line (writing one would use that storage).
template <class F, class R>
R guarded(std::string_view export_name, R fallback, F&& body) noexcept {
    if (!base::thread_storage_ready()) return fallback;
    try {
        return body();
    } catch (const std::exception& e) {
        VLOG_ERROR(kTarget, "{}: {}", export_name, e.what());
    } catch (...) {
        VLOG_ERROR(kTarget, "{}: unexpected failure", export_name);
    }
    return fallback;
}

template <class F>
void guarded_void(std::string_view export_name, F&& body) noexcept {
    guarded(export_name, 0, [&] {
        body();
        return 0;
    });
}

}  // namespace tangle::libext
