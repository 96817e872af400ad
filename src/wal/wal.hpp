// Wal: the open write-ahead log of one database (file layout in FORMAT.md).
//
// A commit's records reach this file, with one write and one full sync per batch, before its
// write set reaches storage. The log stores and returns records; it never interprets them.
//
// Ownership and lifetime: `open` returns the only Wal of a file; the database handles share
// it (std::shared_ptr) and the last one to drop it closes the file. Nothing else may write to
// the file while a Wal has it open.
//
// Thread safety: every member function may be called from any thread at once. Appends,
// `read_all` and `wait_idle` are serialised by the file lock; a non-empty append also holds the
// position lock, always taken after the file lock. Calls block their thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "storage/records/wal_record.hpp"
#include "types/db_error.hpp"

namespace vetchdb {

class Wal {
public:
    // A frame that stopped the scan, and whether intact frames follow it.
    struct Damage {
        // Offset of the first frame that is torn or does not decode.
        std::uint64_t offset = 0;
        // Offset of the first intact frame found after it (a length that fits the file and a
        // payload that decodes), if any.
        std::optional<std::uint64_t> intact_offset;
        // True when the intact frames from intact_offset on cannot all belong to the append
        // that wrote the damaged frame: they hold a Begin or an Abort, which only start a new
        // transaction's records or a batch of their own. Those frames were then written after
        // the damaged frame's append had been synced, so the damage is not a torn tail.
        bool later_append_follows = false;
        // Why the frame at `offset` stopped the scan, for error texts.
        std::string reason;
    };

    // What a scan found: the decodable records in file order and the offset just past the
    // last of them; and the frame that stopped it, when the file does not end cleanly there.
    struct ScanResult {
        std::vector<WalRecord> records;
        std::uint64_t valid_length = 0;
        std::optional<Damage> damage;
    };

    // What the opener knows of the log from elsewhere.
    struct OpenOptions {
        // The stores hold a commit applied from this log, so its first append was synced
        // before: nothing at offset 0 can be the torn tail of a crash.
        bool first_append_synced = false;
    };

    // Opens or creates the log at `path` (read and append, mode 0666 before the umask,
    // close-on-exec), scans it and cuts off a torn tail: a damaged final append. Damage that
    // cannot be one is refused with Io and the file left as it is: a damaged frame followed by
    // the intact frames of a later append (see Damage; the error names the offset), and a log
    // whose first frame cannot be read although its first append was synced
    // (`first_append_synced`) or its first bytes are not what a cut first append leaves (the
    // error names the file).
    static base::Result<std::shared_ptr<Wal>, DbError> open(const std::filesystem::path& path, OpenOptions options);
    static base::Result<std::shared_ptr<Wal>, DbError> open(const std::filesystem::path& path) {
        return open(path, OpenOptions{});
    }

    ~Wal();
    Wal(const Wal&) = delete;
    Wal& operator=(const Wal&) = delete;

    // Appends the frames of all `records` with one write and one full sync and returns the
    // offset at which the batch begins. An empty list writes nothing and returns the current
    // position. Errors: Serialization (nothing written), Io (the position is unchanged and the
    // partial batch, if any, has been cut off again).
    base::Result<std::uint64_t, DbError> append_batch(std::span<const WalRecord> records);
    // The same for frames already built (wal::append_frame_in_place), `count` records in all
    // (for the log line): one write and one full sync; empty writes nothing. Errors: Io.
    base::Result<std::uint64_t, DbError> append_frames(std::string_view frames, std::size_t count);
    // The same for frames in pieces, written in order from where they are (one gathered write
    // call per up to IOV_MAX pieces, one full sync): the file gets their concatenation.
    base::Result<std::uint64_t, DbError> append_frames(std::span<const std::string_view> pieces, std::size_t count);
    // Appends like append_batch with one write and no sync of its own: the records become durable
    // with the next synced append. Only for records whose loss at a crash is harmless: the Abort
    // of a transaction none of whose records is in the log. Until that sync they and the next
    // append are one unsynced stretch, as the transactions of one group append are (FORMAT.md).
    // Errors: as append_batch.
    base::Result<std::uint64_t, DbError> append_batch_unsynced(std::span<const WalRecord> records);

    // Every decodable record from the start of the file, in file order, up to the first torn
    // or undecodable frame. Errors: Io.
    base::Result<std::vector<WalRecord>, DbError> read_all();

    // Reads the frames of the open file `fd` from offset 0 (positioned reads; the descriptor's
    // own offset is not used). Errors: Io for read failures other than the file ending.
    static base::Result<ScanResult, DbError> scan(int fd);

    // Waits for an append in flight (takes and releases the file lock).
    void wait_idle();

    // Byte offset of the end of the last frame written or accepted at open.
    std::uint64_t position() const;
    const std::filesystem::path& path() const { return path_; }

private:
    Wal(std::filesystem::path path, int fd, std::uint64_t position);

    enum class Sync : bool { No, Full };
    base::Result<std::uint64_t, DbError> append(std::span<const std::string_view> pieces, std::size_t count, Sync sync);
    static base::Result<std::string, DbError> frames_of(std::span<const WalRecord> records);

    std::filesystem::path path_;
    const int fd_;

    // The file lock: serialises writes, syncs, scans and truncations of fd_.
    std::mutex file_mutex_;
    // Set when a failed append could not be cut back off the file: later frames would sit
    // behind garbage and be lost at the next open, so every later append is refused.
    // Guarded by file_mutex_.
    bool broken_ = false;
    // The records the scan at open decoded, kept for the first read_all while nothing has been
    // appended since (the file then still holds exactly these frames), so that open's recovery
    // does not decode the whole log a second time. Guarded by file_mutex_.
    std::optional<std::vector<WalRecord>> opened_records_;

    // The position lock, taken after file_mutex_ when both are needed.
    mutable std::mutex position_mutex_;
    std::uint64_t position_;
};

}  // namespace vetchdb
