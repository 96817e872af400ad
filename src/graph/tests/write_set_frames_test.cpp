// A write set's log frames, built straight from its records, are the frames of its records.
#include <gtest/gtest.h>

#include "graph/write_set.hpp"

namespace vetchdb {
namespace {

// The frame layout: 8-byte little-endian payload length, then the payload.
std::string frames_of(const std::vector<WalRecord>& records) {
    std::string out;
    for (const WalRecord& r : records) {
        const std::string json = r.to_json().value();
        for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<char>((json.size() >> (8 * i)) & 0xff));
        out += json;
    }
    return out;
}

Node node(std::string label, PropertyMap properties) {
    return Node{Uuid::new_v4(), std::move(label), std::move(properties), NodeKind::Individual};
}

WriteSet sample() {
    WriteSet ws;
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
    ws.written_edges[0].edge_type = "bad \xFF text";  // not UTF-8
    std::string out = "earlier";
    const auto count = WriteSet::append_wal_frames(ws, 99, out);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().kind(), DbErrorKind::Serialization);
    EXPECT_EQ(out, "earlier");
}

}  // namespace
}  // namespace vetchdb
