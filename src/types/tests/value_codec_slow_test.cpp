// 100,000 random property values through MessagePack and the log JSON, exactly.
#include <gtest/gtest.h>

#include "types/testing/random_values.hpp"
#include "types/value_codec.hpp"

namespace vetchdb {
namespace {

// Draws values from one fixed-seed generator, sends each through MessagePack and then JSON, and
// compares the decoded result with the original. The constant seed brings a failing value back on
// the next run, and ASSERT ends the loop at the first failure.
TEST(ValueCodecSlow, HundredThousandRandomValuesRoundTrip) {
    testing::ValueGenerator gen(20261213);
    for (int i = 0; i < 100000; ++i) {
        const PropertyValue v = gen.value(6);
        auto back = decode_value_msgpack(encode_value_msgpack(v).value());
        ASSERT_TRUE(back.has_value()) << back.error();
        ASSERT_TRUE(testing::identical(*back, v)) << v.to_debug_text();
        auto jback = decode_value_json(encode_value_json(v).value());
        ASSERT_TRUE(jback.has_value()) << jback.error();
        ASSERT_TRUE(testing::identical(*jback, v)) << v.to_debug_text();
    }
}

}  // namespace
}  // namespace vetchdb
