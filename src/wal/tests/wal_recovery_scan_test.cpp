// Opening and scanning logs damaged on purpose: torn length fields, lengths past the end of
// the file, short and undecodable payloads. The scan stops at the first bad frame; open cuts
// the file there when the damage is a torn final append, and refuses to open (changing
// nothing) when intact frames of later commits follow it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/testing/mutate_bytes.hpp"
#include "wal/wal.hpp"
#include "wal_test_support.hpp"

namespace vetchdb {
namespace {

using namespace wal_testing;
using base::log::CaptureSink;
using base::log::Level;

std::string good_prefix(std::vector<WalRecord>& records) {
    records = {{wal::Begin{1, 10}}, {wal::InsertNode{1, sample_node(1)}}, {wal::Commit{1, 11}}};
    std::string bytes;
    for (const auto& r : records) bytes += frame(r.to_json().value());
    return bytes;
}

TEST(WalOpen, NewEmptyFile) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    CaptureSink capture(Level::Trace);
    auto wal = Wal::open(path).value();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(wal->position(), 0u);
    EXPECT_TRUE(capture.contains(Level::Info, "WAL opened at " + path.string() + ", size: 0 bytes"));
    EXPECT_TRUE(wal->read_all().value().empty());
    EXPECT_TRUE(capture.contains(Level::Info, "Read 0 records from WAL"));
}

TEST(WalOpen, MissingDirectoryIsAnIoError) {
    ScratchDir dir;
    auto wal = Wal::open(dir.path() / "absent" / "vetch.wal");
    ASSERT_FALSE(wal.has_value());
    EXPECT_EQ(wal.error().kind(), DbErrorKind::Io);
    EXPECT_EQ(wal.error().to_string(), "IO error: No such file or directory (os error 2)");
}

TEST(WalOpen, ExistingLogIsReadBackAndAppendedAfter) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    std::vector<WalRecord> records;
    const std::string bytes = good_prefix(records);
    write_file(path, bytes);
    auto wal = Wal::open(path).value();
    EXPECT_EQ(wal->position(), bytes.size());
    EXPECT_EQ(wal->read_all().value(), records);
    const std::vector<WalRecord> more{{wal::Abort{2}}};
    EXPECT_EQ(wal->append_batch(more).value(), bytes.size());
    records.push_back(more[0]);
    EXPECT_EQ(wal->read_all().value(), records);
}

// The records the open decoded serve only a read_all of the file as the open left it.
TEST(WalOpen, AnAppendBeforeTheFirstReadAllIsReadBackWithTheRest) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    std::vector<WalRecord> records;
    write_file(path, good_prefix(records));
    auto wal = Wal::open(path).value();
    const std::vector<WalRecord> more{{wal::Abort{2}}};
    ASSERT_TRUE(wal->append_batch(more).has_value());
    records.push_back(more[0]);
    EXPECT_EQ(wal->read_all().value(), records);
    EXPECT_EQ(wal->read_all().value(), records);
}

struct TornCase {
    const char* name;
    std::string tail;          // bytes after the good prefix
    const char* warning;       // expected warn text of the scan, or "" for a clean end
};

TEST(WalOpen, TornTailsAreCutOffAtOpen) {
    const std::string later_good = frame(WalRecord{wal::Commit{5, 50}}.to_json().value());
    const std::vector<TornCase> cases = {
        {"five stray bytes", std::string("\x01\x02\x03\x04\x05", 5), ""},
        {"length past the end", le64(1000) + std::string(10, 'x'),
         "WAL record length (1000) exceeds file — torn tail, stopping scan"},
        {"length of all ones", le64(~0ULL) + std::string(10, 'x'),
         "WAL record length (18446744073709551615) exceeds file — torn tail, stopping scan"},
        {"zero-length frame, then a good one", frame("") + later_good, "WAL tail record undecodable ("},
        {"empty object, then a good one", frame("{}") + later_good, "WAL tail record undecodable ("},
        {"bare string", frame("\"Begin\""), "WAL tail record undecodable ("},
        {"record followed by garbage", frame(R"({"Abort":{"tx_id":1}}x)"), "WAL tail record undecodable ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = dir.file("vetch.wal");
        std::vector<WalRecord> records;
        const std::string good = good_prefix(records);
        write_file(path, good + c.tail);

        CaptureSink capture(Level::Trace);
        auto wal = Wal::open(path).value();
        if (*c.warning) {
            EXPECT_TRUE(capture.contains(Level::Warn, c.warning));
        }
        EXPECT_TRUE(capture.contains(Level::Warn, "WAL has a torn tail (" + std::to_string(c.tail.size()) +
                                                      " bytes past the last valid record) — truncating (crash during append)"));
        EXPECT_TRUE(capture.contains(Level::Info, "size: " + std::to_string(good.size()) + " bytes"));
        EXPECT_EQ(read_file(path), good);
        EXPECT_EQ(wal->position(), good.size());
        EXPECT_EQ(wal->read_all().value(), records);
    }
}

TEST(WalOpen, PayloadCutShortIsCaughtByTheLengthCheck) {
    // A crash inside the payload leaves a length that reaches past the end of the file.
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    std::vector<WalRecord> records;
    const std::string good = good_prefix(records);
    write_file(path, good + le64(6) + "{\"A\"");
    CaptureSink capture(Level::Trace);
    auto wal = Wal::open(path).value();
    EXPECT_TRUE(capture.contains(Level::Warn, "WAL record length (6) exceeds file — torn tail, stopping scan"));
    EXPECT_EQ(read_file(path), good);
}

TEST(WalScan, ReadFailureIsAnIoErrorNotATornTail) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "12345678", 8), 8);
    auto scanned = Wal::scan(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error().kind(), DbErrorKind::Io);
    EXPECT_EQ(scanned.error().to_string(), "IO error: Illegal seek (os error 29)");
}

TEST(WalOpen, UndecodableFrameHidesLaterGoodFramesFromReadAll) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    std::vector<WalRecord> records;
    const std::string good = good_prefix(records);
    const std::string bad = frame(R"({"Nope":{}})");
    const std::string later = frame(WalRecord{wal::Abort{9}}.to_json().value());

    // read_all of an open log stops at the bad frame without changing the file.
    auto wal = Wal::open(path).value();
    append_raw(path, good + bad + later);
    CaptureSink capture(Level::Trace);
    EXPECT_EQ(wal->read_all().value(), records);
    EXPECT_TRUE(capture.contains(Level::Warn, "WAL tail record undecodable ("));
    EXPECT_TRUE(capture.contains(Level::Warn, ") — torn tail, stopping scan"));
    EXPECT_TRUE(capture.contains(Level::Info, "Read 3 records from WAL"));
    EXPECT_EQ(read_file(path).size(), good.size() + bad.size() + later.size());
    wal.reset();

    // The Abort after the bad frame was written by a later append, after the bad frame's own
    // append had been synced: the next open refuses to cut it off and changes nothing.
    const std::string before = read_file(path);
    auto reopened = Wal::open(path);
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error().kind(), DbErrorKind::Io);
    EXPECT_EQ(reopened.error().to_string(),
              "IO error: WAL corrupted at offset " + std::to_string(good.size()) +
                  ": the record there cannot be read but intact records of later commits follow (from offset " +
                  std::to_string(good.size() + bad.size()) + "); refusing to cut them off. Nothing was changed");
    EXPECT_EQ(read_file(path), before);
}

// Damage in the middle of the log: a torn tail only when everything from the damaged frame on
// could be the final append (the rest of the damaged frame's own transaction at most).
TEST(WalOpen, DamageFollowedByLaterCommitsFailsTheOpen) {
    const auto tx2 = committed_tx(2, 20, 21, 2);
    std::string later_tx;
    for (const auto& r : tx2) later_tx += frame(r.to_json().value());
    const std::string same_tx_rest =
        frame(WalRecord{wal::InsertNode{1, sample_node(7)}}.to_json().value()) +
        frame(WalRecord{wal::Commit{1, 12}}.to_json().value());
    struct Case {
        const char* name;
        std::string damaged;   // the damaged frame (or region)
        std::string after;     // what follows it
        bool refused;
    };
    const std::vector<Case> cases = {
        {"undecodable payload, then a later commit", frame(R"({"Nope":{}})"), later_tx, true},
        {"length field damaged, then a later commit", le64(1ull << 40) + R"({"Begin":{"tx_id":3,"timestamp":4}})",
         later_tx, true},
        {"zeroed page, then a later commit", std::string(4096, '\0'), later_tx, true},
        {"undecodable payload, then a lone Abort", frame(R"({"Nope":{}})"),
         frame(WalRecord{wal::Abort{1}}.to_json().value()), true},
        {"undecodable payload, then the rest of its own transaction", frame(R"({"Nope":{}})"), same_tx_rest, false},
        {"zeroed page at the end", std::string(4096, '\0'), "", false},
        {"zeroed page, then the rest of its own transaction", std::string(4096, '\0'), same_tx_rest, false},
        {"undecodable payload, the rest of its transaction, a second damaged frame, then a later commit",
         frame(R"({"Nope":{}})"), same_tx_rest + frame(R"({"Nope":{}})") + later_tx, true},
        {"zeroed page, the rest of its transaction, a zeroed page, then a later commit", std::string(4096, '\0'),
         same_tx_rest + std::string(4096, '\0') + later_tx, true},
        {"two damaged regions at the end", std::string(64, '\0'), same_tx_rest + std::string(64, '\0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = dir.file("vetch.wal");
        std::vector<WalRecord> records;
        const std::string good = good_prefix(records);
        write_file(path, good + c.damaged + c.after);
        auto wal = Wal::open(path);
        if (c.refused) {
            ASSERT_FALSE(wal.has_value());
            EXPECT_NE(wal.error().to_string().find("WAL corrupted at offset " + std::to_string(good.size()) + ":"),
                      std::string::npos)
                << wal.error().to_string();
            EXPECT_EQ(read_file(path), good + c.damaged + c.after);
        } else {
            ASSERT_TRUE(wal.has_value()) << wal.error().to_string();
            EXPECT_EQ(read_file(path), good);
        }
    }
}

// Nothing of the log can be read. Only a crash during the log's first append leaves that
// harmlessly (cut off as a torn tail); anything else may hide acknowledged commits, and the
// open is refused with the file left as it is.
TEST(WalOpen, ALogUnreadableFromItsStartIsCutOnlyWhenItCanBeACutFirstAppend) {
    const std::string begin = WalRecord{wal::Begin{1, 10}}.to_json().value();
    const std::string abort = WalRecord{wal::Abort{1}}.to_json().value();
    std::string garbage(300, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 37 + 11) % 251 + 1);
    struct Case {
        const char* name;
        std::string bytes;
        bool first_append_synced;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"garbage", garbage, false, true},
        {"a garbage length field alone", garbage.substr(0, 8), false, true},
        {"three garbage bytes", "abc", false, true},
        {"text", "this is not a write-ahead log\n", false, true},
        {"a short frame of another record", frame(R"({"Nope":{}})"), false, true},
        {"a Begin frame cut in its payload", frame(begin).substr(0, 20), false, false},
        {"an Abort frame cut in its payload", frame(abort).substr(0, 20), false, false},
        {"a Begin frame's length field alone", frame(begin).substr(0, 8), false, false},
        {"part of a length field", frame(begin).substr(0, 3), false, false},
        {"a Begin frame whose end was never written", frame(begin).substr(0, 20) + std::string(500, '\0'), false, false},
        {"zeros", std::string(10000, '\0'), false, false},
        {"a Begin frame cut in its payload, first append synced", frame(begin).substr(0, 20), true, true},
        {"zeros, first append synced", std::string(10000, '\0'), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = dir.file("vetch.wal");
        write_file(path, c.bytes);
        auto wal = Wal::open(path, {.first_append_synced = c.first_append_synced});
        if (c.refused) {
            ASSERT_FALSE(wal.has_value());
            EXPECT_EQ(wal.error().kind(), DbErrorKind::Io);
            EXPECT_EQ(wal.error().to_string().rfind("IO error: the write-ahead log " + path.string() +
                                                        " cannot be read from its start (", 0),
                      0u)
                << wal.error().to_string();
            EXPECT_EQ(read_file(path), c.bytes);
        } else {
            ASSERT_TRUE(wal.has_value()) << wal.error().to_string();
            EXPECT_EQ(read_file(path), "");
            EXPECT_EQ((*wal)->position(), 0u);
        }
    }
}

TEST(WalOpen, AReadableLogIsOpenedWhateverTheStoresHold) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    std::vector<WalRecord> records;
    const std::string good = good_prefix(records);
    for (const std::string& bytes : {std::string(), good, good + "\x05"}) {
        write_file(path, bytes);
        auto wal = Wal::open(path, {.first_append_synced = true});
        ASSERT_TRUE(wal.has_value()) << wal.error().to_string();
        EXPECT_EQ((*wal)->position(), bytes.empty() ? 0u : good.size());
    }
}

TEST(WalScan, ReturnsRecordsAndValidLength) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    std::vector<WalRecord> records;
    const std::string good = good_prefix(records);
    write_file(path, good + "\x07\x00");
    auto wal = Wal::open(path).value();  // cuts the two stray bytes
    append_raw(path, le64(3) + "{}");    // length 3 but 2 bytes follow
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto scanned = Wal::scan(fd).value();
    ::close(fd);
    EXPECT_EQ(scanned.records, records);
    EXPECT_EQ(scanned.valid_length, good.size());
}

TEST(WalScan, LargeLogIsReadWhole) {
    // Frames straddle the reader's internal buffer; one payload is larger than the buffer.
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    std::vector<WalRecord> all;
    for (std::uint64_t tx = 1; tx <= 60; ++tx) {
        auto batch = committed_tx(tx, tx * 2, tx * 2 + 1, 20);
        ASSERT_TRUE(wal->append_batch(batch).has_value());
        all.insert(all.end(), batch.begin(), batch.end());
    }
    Node big = sample_node(0);
    big.properties.emplace("blob", PropertyValue::string(std::string(400 * 1024, 'z')));
    std::vector<WalRecord> last{{wal::InsertNode{61, big}}};
    ASSERT_TRUE(wal->append_batch(last).has_value());
    all.push_back(last[0]);
    EXPECT_EQ(wal->read_all().value(), all);
    EXPECT_EQ(wal->position(), std::filesystem::file_size(path));
}

// Logs mutated anywhere (frames cut, lengths set huge, payload bytes changed, frames duplicated
// or spliced): a scan reads the decodable records up to a valid length inside the file and an
// open either refuses or leaves a log that reads back exactly the scanned records.
TEST(WalScan, MutatedLogsScanAndOpenCleanly) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    std::string good;
    for (std::uint64_t tx = 1; tx <= 3; ++tx) {
        for (const auto& r : committed_tx(tx, tx * 2, tx * 2 + 1, 2)) good += frame(r.to_json().value());
    }
    const std::vector<base::testing::FuzzBytes> seeds{base::testing::bytes_of(good)};
    base::log::CaptureSink quiet;
    std::mt19937_64 rng(41);
    for (int round = 0; round < 1000; ++round) {
        const std::string bytes = base::testing::text_of(base::testing::mutate_bytes(rng, seeds[0], seeds));
        write_file(path, bytes);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto scanned = Wal::scan(fd);
        ::close(fd);
        ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
        ASSERT_LE(scanned->valid_length, bytes.size());
        auto wal = Wal::open(path);
        if (!wal) continue;
        EXPECT_EQ((*wal)->read_all().value(), scanned->records) << round;
    }
}

}  // namespace
}  // namespace vetchdb
