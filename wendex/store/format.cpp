// Reading and writing the store footer.
#include "wendex/store/format.hpp"

#include <fmt/format.h>

namespace wendex::store {

// Converts the store footer to and from its fixed 28 bytes, using shifts so that the result does
// not depend on the machine's byte order. Writing starts from a zeroed array, which leaves the
// reserved tail as zeros. Reading fills a footer field by field and refuses values it does not
// know.
std::array<std::uint8_t, kStoreFooterSize> StoreFooter::to_bytes() const {
    std::array<std::uint8_t, kStoreFooterSize> out{};
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(store_version >> (8 * i));
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(skip_index_offset >> (8 * i));
    out[12] = compressor_id(compressor);
    return out;
}

base::Result<StoreFooter, IoError> StoreFooter::from_bytes(std::span<const std::uint8_t> bytes) {
    StoreFooter footer;
    footer.store_version = 0;
    // Runs from the highest byte down, so 02 00 00 00 gives 2.
    for (int i = 3; i >= 0; --i) footer.store_version = footer.store_version << 8 | bytes[i];
    footer.skip_index_offset = 0;
    for (int i = 7; i >= 0; --i) footer.skip_index_offset = footer.skip_index_offset << 8 | bytes[4 + i];
    // The version is judged before the compressor id, so a footer with both unknown reports the
    // version.
    if (footer.store_version < kStoreVersionMin || footer.store_version > kStoreVersionMax) {
        return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                          fmt::format("Invalid doc store version {}", footer.store_version)));
    }
    switch (bytes[12]) {
        case 0: footer.compressor = Compressor::None; break;
        case 1: footer.compressor = Compressor::Lz4; break;
        default:
            return base::fail(IoError::custom(IoErrorKind::InvalidData,
                                              fmt::format("unknown compressor id {}", bytes[12])));
    }
    return footer;
}

}  // namespace wendex::store
