// Where a page's fragments lie in the log: the per-fragment CacheInfo of the page table, and
// the Snapshot/PageState records that recovery hands to start-up (the snapshot file format
// itself lives with the snapshot reader and writer).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kiln/types.hpp"

namespace kiln {

// One stored fragment of a page.
struct CacheInfo {
    std::uint64_t ts = 0;       // the page's write counter when this fragment was written
    Lsn lsn = 0;                // lsn of the fragment's message
    DiskPtr pointer;            // where the message lies
    std::uint64_t log_size = 0; // bytes the message takes in the log (blob contents excluded)
    friend bool operator==(const CacheInfo&, const CacheInfo&) = default;
};

// (lsn, pointer, message size) of one fragment in a snapshot.
struct SnapshotFragment {
    Lsn lsn = 0;
    DiskPtr pointer;
    std::uint64_t size = 0;
    friend bool operator==(const SnapshotFragment&, const SnapshotFragment&) = default;
};

struct PageState {
    struct Present {
        SnapshotFragment base;
        std::vector<SnapshotFragment> frags;
        friend bool operator==(const Present&, const Present&) = default;
    };
    struct Free {
        Lsn lsn = 0;
        DiskPtr pointer;
        friend bool operator==(const Free&, const Free&) = default;
    };
    struct Uninitialized {
        friend bool operator==(const Uninitialized&, const Uninitialized&) = default;
    };
    std::variant<Present, Free, Uninitialized> v = Uninitialized{};
    friend bool operator==(const PageState&, const PageState&) = default;
};

struct Snapshot {
    std::optional<Lsn> stable_lsn;
    std::optional<LogOffset> active_segment;
    std::vector<PageState> pt;  // indexed by page id
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace kiln
