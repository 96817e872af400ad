// Whole log messages for tests that write the data file themselves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "serialization.hpp"

namespace kiln::testing {

// A whole message: its header, then the payload, with the checksum sealed over both.
inline std::vector<std::uint8_t> build_message(MessageKind kind, SegmentNumber seg, PageId pid,
                                               const std::vector<std::uint8_t>& payload) {
    const MessageHeader h{0, kind, seg, pid, payload.size()};
    std::vector<std::uint8_t> out(message_header_len(h) + payload.size());
    const std::size_t header_len = encode_message_header(h, out.data());
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header_len));
    seal_message_checksum(out.data(), header_len, payload.size());
    return out;
}

}  // namespace kiln::testing
