// Fieldnorm ids and the fieldnorm writer.
#include <gtest/gtest.h>

#include "wendex/fieldnorm/fieldnorm.hpp"

namespace wendex {
namespace {

// Pins the mapping between lengths and ids around the points where the step width changes, then
// runs a FieldNormsWriter over a schema in which only two of four fields record norms.
TEST(FieldNormIds, Table) {
    struct Case {
        std::uint32_t length;
        std::uint8_t id;
    };
    // 41 rounds down to id 40 because steps of two begin there; 2013265943 is one short of the
    // last entry, and the largest u32 still gets 255.
    const Case cases[] = {{0, 0},       {40, 40},  {41, 40},    {42, 41},          {43, 41},
                          {55, 47},     {56, 48},  {100, 57},   {1000, 87},        {32792, 128},
                          {2013265943, 254},       {2013265944, 255},              {4294967295u, 255}};
    for (const Case& c : cases) EXPECT_EQ(fieldnorm_to_id(c.length), c.id) << c.length;
    EXPECT_EQ(id_to_fieldnorm(57), 96u);
    EXPECT_EQ(id_to_fieldnorm(87), 984u);
    EXPECT_EQ(id_to_fieldnorm(255), 2013265944u);
    for (int i = 1; i < 256; ++i) EXPECT_LT(id_to_fieldnorm(i - 1), id_to_fieldnorm(i));
}

TEST(FieldNormsWriter, PadsSkippedDocumentsAndIgnoresFieldsWithoutNorms) {
    SchemaBuilder builder;
    TextFieldIndexing indexing;
    builder.add_text_field("title", TextOptions{indexing, false, {}, false});
    builder.add_field({"tag", FieldType::facet({})});
    builder.add_field({"n", FieldType::u64({.indexed = true, .fieldnorms = false})});
    builder.add_field({"m", FieldType::u64({.indexed = true, .fieldnorms = true})});
    const Schema schema = std::move(builder).build();
    // Ids follow the order of adding: title is 0 and m is 3.
    EXPECT_EQ(fields_with_fieldnorms(schema), (std::vector<std::uint32_t>{0, 3}));
    FieldNormsWriter writer(schema);
    writer.record(5, 0, 7);
    writer.record(0, 1, 3);  // facet: ignored
    // Documents 0 to 4 were skipped and read 0; length 7 is below 40 and is its own id.
    EXPECT_EQ(*writer.ids(0), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(writer.ids(1), nullptr);
    writer.fill_up_to(10);
    EXPECT_EQ(writer.ids(0)->size(), 10u);
    // Nothing was recorded for field 3, yet its empty list is padded too.
    EXPECT_EQ(writer.ids(3)->size(), 10u);
}

}  // namespace
}  // namespace wendex
