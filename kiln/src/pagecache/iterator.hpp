// The read side of the log: segment headers, single messages (classified with every integrity
// check, so that torn or damaged bytes are harmless), the forward iterator recovery replays,
// and the start-up scan that orders the segments and bounds the replay at the first tear.
// A tear is only what writes in flight at a crash leave: bytes above the highest stable lsn
// the segment headers record. Damage at or below it is Corruption naming the offset.
//
// Nothing here aborts on bytes read from disk: damage is an outcome (`Corrupted`) or an error.
// A LogIter belongs to one thread; it shares the data file (positioned reads only).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "file_io.hpp"
#include "kiln/config.hpp"
#include "pagecache/page_state.hpp"
#include "serialization.hpp"
#include "threadpool.hpp"

namespace kiln {

// Fills as much of `buf` as the file holds from `offset`; a short count is not an error.
Result<std::size_t> read_at(const DataFile& file, std::span<std::uint8_t> buf, std::uint64_t offset);

Result<SegmentHeader> read_segment_header(const DataFile& file, LogOffset lid);

struct ReadOutcome {
    enum class Kind { Inline, Blob, DanglingBlob, Canceled, Cap, BatchManifest, Corrupted };
    Kind kind = Kind::Corrupted;
    MessageHeader header;
    std::vector<std::uint8_t> payload;  // inline payload or blob contents
    Lsn blob_lsn = 0;
    Lsn batch_last_lsn = 0;
    std::uint32_t size = 0;  // header + payload bytes in the log

    static ReadOutcome corrupted() { return ReadOutcome{}; }
};

// Where read_message takes its bytes from: the data file, or a segment already loaded.
struct MessageSource {
    const DataFile* file = nullptr;
    const std::vector<std::uint8_t>* segment = nullptr;  // loaded segment bytes
    std::size_t segment_valid = 0;                       // bytes actually read into it
    LogOffset segment_base = 0;
};

// The message at `lid`, classified. `expected_size`, when known (a fragment's size in the log),
// is read at once with the header; the message's own header still decides what it holds.
Result<ReadOutcome> read_message(const MessageSource& source, LogOffset lid, Lsn expected_lsn,
                                 const ConfigInner& config, std::size_t expected_size = 0);

// The update of one page fragment at `pointer` (inline or a blob), checked against the page
// and segment its message names. Corruption when the bytes are damaged or belong elsewhere.
// `log_size`, the fragment's size in the log when known, lets one read take the whole message.
// With `into`, its keys and values are copied into that block while it has room (see
// SharedBlock); the update is the same either way.
Result<Update> read_fragment(const RunningConfig& config, PageId pid, Lsn lsn, DiskPtr pointer,
                             std::uint64_t log_size = 0, SharedBlock* into = nullptr);

// The META or counter page (`pid`) as the recovered `state` places it: one fragment holding
// a record of the page's kind. Corruption for a freed page, a delta chain or any other record.
Result<Update> read_reserved_page(const RunningConfig& config, PageId pid, const PageState& state);

struct LogItem {
    LogKind kind;
    PageId pid;
    Lsn lsn;
    DiskPtr pointer;
    std::uint64_t size;
};

// The message read at one lsn of a loaded segment, as LogIter::next reads it (a blob-kind
// message's file not yet read).
struct SegmentStep {
    Lsn lsn = 0;
    Result<ReadOutcome> outcome;
};

// A segment as LogIter loads it: its header, the bytes read into `buffer`, and, when read ahead,
// the messages that follow one another from its first on (until one that ends the segment's
// walk, the red zone or the iterator's max_lsn).
struct SegmentLoad {
    Result<SegmentHeader> header;
    Result<std::size_t> got = std::size_t{0};
    std::vector<std::uint8_t> buffer;
    std::vector<SegmentStep> steps;
};

// A LogIter reads the segments it will load next ahead of itself on the IO pool: each one's
// bytes, and its messages checked and decoded, while the owner handles the items of the one
// before. The items, the errors and where the iteration ends are those of reading one segment
// after another; the reads ahead log nothing that could be seen (they run only while debug
// logging is off, so that lines come in log order when it is on), and what they find past the
// iteration's end is dropped.
class LogIter {
public:
    // `stable_mark`: an lsn the log recorded as durable (the highest max_stable_lsn of the
    // segment headers). A message at or below it was synced before that record was written, so
    // damage there is not a torn write: the iterator stops and `failure()` holds Corruption.
    LogIter(RunningConfig config, std::map<Lsn, LogOffset> segments, std::optional<Lsn> max_lsn,
            bool continue_after_corruption, std::optional<Lsn> stable_mark = std::nullopt)
        : config_(std::move(config)), segments_(std::move(segments)), max_lsn_(max_lsn),
          continue_after_corruption_(continue_after_corruption), stable_mark_(stable_mark) {}
    LogIter(LogIter&&) = default;
    LogIter& operator=(LogIter&&) = delete;
    // Waits for the segments still being read ahead (their jobs hold the data file).
    ~LogIter();

    std::optional<LogItem> next();
    // The page id of the message `n` places after the next one in the loaded segment, when it
    // was read ahead: a hint for the owner to fetch what that item will touch.
    std::optional<PageId> pid_ahead(std::size_t n) const;
    // Reading ahead on (the default while debug logging is off) or off; for tests.
    void set_read_ahead(bool on) { read_ahead_ = on; }
    // The damage below the stable mark that stopped the iterator, if any.
    const std::optional<Error>& failure() const { return failure_; }

    std::optional<Lsn> cur_lsn() const { return cur_lsn_; }
    std::optional<Lsn> max_lsn() const { return max_lsn_; }
    // Base offset of the loaded segment, if one is loaded.
    std::optional<LogOffset> loaded_segment() const {
        return segment_ ? std::optional<LogOffset>(segment_base_) : std::nullopt;
    }
    const std::map<Lsn, LogOffset>& remaining_segments() const { return segments_; }

private:
    Result<void> read_segment();
    // Keeps the segments after the loaded one being read on the IO pool, up to the read-ahead depth.
    void read_ahead();
    // The message at `lsn` (offset `lid`) of the loaded segment: the one read ahead, or read now.
    Result<ReadOutcome> step_at(Lsn lsn, LogOffset lid);
    // Unloads the segment, keeping its buffer for the next one.
    void drop_segment();
    // True (with failure_ set) when a message that cannot be read at `lsn` lies at or below
    // the stable mark.
    bool damaged_below_stable(Lsn lsn, LogOffset lid, std::string_view what);

    RunningConfig config_;
    std::map<Lsn, LogOffset> segments_;
    std::optional<Lsn> max_lsn_;
    std::optional<Lsn> cur_lsn_;
    bool continue_after_corruption_;
    std::optional<Lsn> stable_mark_;
    std::optional<Error> failure_;
    std::optional<std::vector<std::uint8_t>> segment_;
    std::size_t segment_valid_ = 0;
    LogOffset segment_base_ = 0;
    bool read_ahead_ = true;
    // Segments being read ahead, in lsn order: the first entries of segments_.
    std::deque<std::pair<Lsn, ResultSlot<SegmentLoad>>> ahead_;
    std::vector<SegmentStep> steps_;  // the loaded segment's messages read ahead
    std::size_t next_step_ = 0;
    // Buffers of segments unloaded, for the next ones: a fresh one would be faulted in and
    // zeroed for every segment of the log.
    std::vector<std::vector<std::uint8_t>> spare_buffers_;
    std::vector<std::vector<SegmentStep>> spare_steps_;  // and their read-ahead lists
};

// The first tear of the log's tail: walking the segments of `ordering` (lsn -> offset) up from
// the segment holding `max_header_stable_lsn`, the first lsn that no segment carries (none when
// they run out first). The segments walked before it go into `tail` when given.
std::optional<Lsn> tail_tear(const std::map<Lsn, LogOffset>& ordering, Lsn max_header_stable_lsn, std::uint64_t S,
                             std::map<Lsn, LogOffset>* tail = nullptr);

// Scans every segment header (on the IO pool), finds the first tear of the tail and returns the
// iterator recovery replays: segments at or above min_lsn, bounded by the tail read's end.
// Damage at or below the lsn the log recorded as stable fails with Corruption naming the offset.
Result<LogIter> recovery_iterator(const RunningConfig& config, Lsn min_lsn);

// Refuses a data file whose segments are not `segment_size` bytes long (a database opened with
// another segment size after its `conf` was lost). Reads only; run before anything is written.
Result<void> check_segment_size(const DataFile& file, std::uint64_t segment_size);

}  // namespace kiln
