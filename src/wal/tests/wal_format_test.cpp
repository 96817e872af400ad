// The log's file names and exact frame bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wal/wal.hpp"
#include "wal/wal_format.hpp"
#include "wal_test_support.hpp"

namespace vetchdb {
namespace {

using namespace wal_testing;

TEST(WalFormat, FileNames) {
    EXPECT_EQ(wal::wal_path_in_directory("/data/db"), std::filesystem::path("/data/db/vetch.wal"));
    const Uuid id = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
    EXPECT_EQ(wal::memory_wal_path("/tmp", id), std::filesystem::path("/tmp/vetch--00112233-4455-6677-8899-aabbccddeeff.wal"));
    const std::string fresh = wal::memory_wal_path("/tmp", Uuid::new_v4()).filename().string();
    // The prefix "vetch--" has 7 characters, the hyphenated UUID 36 and ".wal" 4, which is why the
    // id is cut out below at offset 7.
    ASSERT_EQ(fresh.size(), 7u + 36u + 4u);
    EXPECT_TRUE(fresh.starts_with("vetch--") && fresh.ends_with(".wal")) << fresh;
    EXPECT_TRUE(Uuid::parse(fresh.substr(7, 36)).has_value()) << fresh;
}

TEST(WalFormat, BeginFrameGoldenBytes) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    const std::vector<WalRecord> batch{{wal::Begin{7, 42}}};
    ASSERT_EQ(wal->append_batch(batch).value(), 0u);

    // Spelled out by hand instead of taken from to_json(), so a change in field names, field order
    // or spacing fails here.
    const std::string payload = R"({"Begin":{"tx_id":7,"timestamp":42}})";
    ASSERT_EQ(payload.size(), 36u);
    // The frame starts with the payload length in eight bytes, lowest byte first: 0x24 is 36. The
    // explicit count of 8 is needed because a plain C string would end at the first zero byte.
    // Header and payload together give the position 44.
    const std::string expected = std::string("\x24\0\0\0\0\0\0\0", 8) + payload;
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(wal->position(), 44u);
}

TEST(WalFormat, FramesOfABatchStandBackToBackWithoutHeader) {
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    std::vector<WalRecord> batch{{wal::Abort{3}}, {wal::Checkpoint{9, {1, 2}}}, {wal::Commit{4, 300}}};
    ASSERT_EQ(wal->append_batch(batch).value(), 0u);
    std::string expected;
    // The expected payloads come from the serialiser itself, so this test pins the layout, not the
    // JSON: any file header, padding or batch marker would break the equality.
    for (const auto& r : batch) expected += frame(r.to_json().value());
    EXPECT_EQ(read_file(path), expected);
}

TEST(WalFormat, NanPropertySurvivesTheLog) {
    // The record writer keeps a NaN's bits in its tagged float form, so the log gives back the
    // value that was logged rather than a null.
    ScratchDir dir;
    const auto path = dir.file("vetch.wal");
    auto wal = Wal::open(path).value();
    Node node = sample_node(1);
    node.properties.emplace("x", PropertyValue::floating(std::numeric_limits<double>::quiet_NaN()));
    const std::vector<WalRecord> batch{{wal::InsertNode{1, node}}};
    ASSERT_TRUE(wal->append_batch(batch).has_value());
    EXPECT_EQ(read_file(path), frame(batch[0].to_json().value()));
    // Reads through a second Wal opened on the same path, so the value has to come from the file's
    // bytes.
    auto back = Wal::open(path).value()->read_all().value();
    ASSERT_EQ(back.size(), 1u);
    // A NaN is unequal even to itself, so the value is tested with isnan rather than by comparing
    // it with the one logged.
    EXPECT_TRUE(std::isnan(std::get<wal::InsertNode>(back[0].v).node.properties.at("x").as_float()));
}

}  // namespace
}  // namespace vetchdb
