// A write set's log frames, built straight from its records, are the frames of its records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/applier/write_applier.hpp"
#include "graph/write_set.hpp"

namespace vetchdb {
namespace {

// The frame layout: 8-byte little-endian payload length, then the payload.
std::string frames_of(const std::vector<WalRecord>& records) {
    std::string out;
    for (const WalRecord& r : records) {
        // Goes by way of the record's own JSON, which makes this the reference that the directly
        // built frames are held against.
        const std::string json = r.to_json().value();
        // Lowest byte first: a payload of 300 bytes gives 44, 1 and then six zero bytes.
        for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<char>((json.size() >> (8 * i)) & 0xff));
        out += json;
    }
    return out;
}

Node node(std::string label, PropertyMap properties) {
    return Node{Uuid::new_v4(), std::move(label), std::move(properties), NodeKind::Individual};
}

// Holds deleted and written nodes and edges, with values that are easy to get wrong in JSON:
// quotes, a two-byte character, a nested list, a fraction, a negative number and empty properties.
WriteSet sample() {
    WriteSet ws;
    // 41, 7 and the 99 the tests pass in all differ, so one number written in place of another
    // would show in the frames.
    ws.tx_id = 41;
    ws.start_timestamp = 7;
    Node gone = node("Old", {{"n", PropertyValue::integer(1)}});
    ws.deleted_nodes.emplace_back(gone.id, gone);
    Edge cut{Uuid::new_v4(), gone.id, Uuid::new_v4(), "WAS", {}};
    ws.deleted_edges.emplace_back(cut.id, cut);
    ws.written_nodes.push_back(node("Person", {{"name", PropertyValue::string("Ann \"A\" \xC3\xA9")},
                                               {"tags", PropertyValue::list({PropertyValue::boolean(true),
                                                                             PropertyValue::floating(2.5)})}}));
    ws.written_nodes.push_back(node("Empty", {}));
    ws.written_edges.push_back(Edge{Uuid::new_v4(), ws.written_nodes[0].id, ws.written_nodes[1].id, "KNOWS",
                                    {{"since", PropertyValue::integer(-3)}}});
    return ws;
}

TEST(WriteSetFrames, AreTheFramesOfTheWriteSetsRecordsAppendedAfterWhatIsThere) {
    // The empty set is included because its count and frames must agree with its records too.
    for (const WriteSet& ws : {sample(), WriteSet{}}) {
        std::string out = "earlier";
        const auto count = WriteSet::append_wal_frames(ws, 99, out);
        ASSERT_TRUE(count.has_value()) << count.error().to_string();
        const auto records = WriteSet::to_wal_records(ws, 99);
        EXPECT_EQ(*count, records.size());
        EXPECT_EQ(out, "earlier" + frames_of(records));
    }
}

TEST(WriteSetFrames, ARecordTheLogCouldNotReadBackLeavesTheBufferAsItWas) {
    WriteSet ws = sample();
    // Written edges follow written nodes in the log, so frames may already have been built when
    // this one is refused; none of them may stay in the buffer.
    ws.written_edges[0].edge_type = "bad \xFF text";  // not UTF-8
    std::string out = "earlier";
    const auto count = WriteSet::append_wal_frames(ws, 99, out);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().kind(), DbErrorKind::Serialization);
    EXPECT_EQ(out, "earlier");
}

// A large set's frames in pieces, its written records built in slices side by side: the pieces
// in order are the frames of the set's records, for every slicing; the first record in log
// order that the log could not read back is the error, and the pieces are as they were.
TEST(WriteSetFrames, PiecesBuiltInSlicesAreTheFramesInLogOrder) {
    WriteSet ws = sample();
    // With the sample's own records this makes 3002 written nodes and 3001 written edges, 6003
    // records to slice.
    for (std::uint32_t i = 0; i < 3000; ++i) {
        ws.written_nodes.push_back(node(i % 2 ? "Person" : "Robot", {{"key", PropertyValue::integer(i)}}));
        ws.written_edges.push_back(Edge{Uuid::new_v4(), ws.written_nodes[i].id, ws.written_nodes[i / 2].id, "LINK",
                                        {}});
    }
    const std::string whole = frames_of(WriteSet::to_wal_records(ws, 99));
    struct Case {
        const char* name;
        // Handed to append_wal_frame_pieces; the smaller it is, the more slices are built. For
        // these 6003 records SIZE_MAX gives one and 3000 gives two.
        std::size_t slice_from;
        std::vector<std::size_t> bad_nodes;  // written nodes whose label is not UTF-8
        std::vector<std::size_t> bad_edges;
        std::string bad_label;  // the label of the one reported
    };
    const std::vector<Case> cases = {
        {"one slice", SIZE_MAX, {}, {}, ""},
        {"two slices", 3000, {}, {}, ""},
        {"as many slices as allowed", 1, {}, {}, ""},
        {"a bad node in a middle slice", 1, {2900}, {}, "bad2900 \xFF"},
        {"a bad node before a bad edge in one slice", 1, {2990}, {10}, "bad2990 \xFF"},
        {"a bad edge before a bad one in the last slice", 1, {}, {100, 2500}, "bad100 \xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSet set = ws;
        // The index is part of the label, so the error text can show which of several bad records
        // was reported.
        for (std::size_t i : c.bad_nodes) set.written_nodes[i].label = fmt::format("bad{} \xFF", i);
        for (std::size_t i : c.bad_edges) set.written_edges[i].edge_type = fmt::format("bad{} \xFF", i);
        std::vector<std::string> pieces = {"earlier"};
        const auto count = applier::append_wal_frame_pieces(set, 99, pieces, c.slice_from);
        if (c.bad_label.empty()) {
            ASSERT_TRUE(count.has_value()) << count.error().to_string();
            EXPECT_EQ(*count, WriteSet::to_wal_records(set, 99).size());
            std::string joined;
            // Starts at 1 because the first element is the caller's own; the frames come as
            // further elements and are not appended to it.
            for (std::size_t i = 1; i < pieces.size(); ++i) joined += pieces[i];
            EXPECT_EQ(pieces.front(), "earlier");
            EXPECT_EQ(joined, whole);
            continue;
        }
        ASSERT_FALSE(count.has_value());
        std::string only_first = "unused";
        WriteSet first = ws;
        // Finds out whether the reported record is a node or an edge. The space after the number
        // keeps "bad29" from matching "bad290", and SIZE_MAX stands for "no bad node" as it
        // matches no label. With node 2990 and edge 10 both bad the node is expected, since nodes
        // are logged before edges.
        if (c.bad_label.starts_with(fmt::format("bad{} ", c.bad_nodes.empty() ? SIZE_MAX : c.bad_nodes.front()))) {
            first.written_nodes[c.bad_nodes.front()].label = c.bad_label;
        } else {
            first.written_edges[c.bad_edges.front()].edge_type = c.bad_label;
        }
        // The expected error comes from the single-buffer function on a set with just that one bad
        // record, so slicing must not change which error is seen.
        EXPECT_EQ(count.error().to_string(), WriteSet::append_wal_frames(first, 99, only_first).error().to_string());
        EXPECT_EQ(pieces, std::vector<std::string>{"earlier"});
    }
}

}  // namespace
}  // namespace vetchdb
