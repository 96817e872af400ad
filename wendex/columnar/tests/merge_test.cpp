// Columnar merge: grouping, stacked offsets, merged column indexes (worked examples), type after
// merge and coercion errors, and stacked/shuffled merges of random files against a model.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "wendex/columnar/columnar/merge.hpp"

namespace wendex::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Readers = std::vector<std::shared_ptr<const ColumnarReader>>;

// The row count is given apart from the values, so a file can have trailing rows, or none at all,
// regardless of what was recorded.
std::shared_ptr<const ColumnarReader> finish(ColumnarWriter& w, std::uint32_t rows) {
    wendex::VectorSink sink;
    EXPECT_TRUE(w.serialize(rows, sink));
    return *ColumnarReader::open(FileSlice::from_vector(sink.take()));
}

// Runs the merge and reopens its output, so the tests look at the merged file as a reader sees it.
// The error text is built only on failure, since error() has no meaning on a success.
std::shared_ptr<const ColumnarReader> merged(const Readers& readers,
                                             const std::vector<std::pair<std::string, ColumnType>>& required,
                                             const MergeRowOrder& order) {
    wendex::VectorSink sink;
    auto r = merge::merge_columnar(readers, required, order, sink);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return *ColumnarReader::open(FileSlice::from_vector(sink.take()));
}

// The index input does not hold a list; it passes each row to a callback. Collecting the calls
// gives a vector that can be compared, and offsets_of does the same for the offsets.
std::vector<RowId> rows_of(const ColumnIndexInput& in) {
    std::vector<RowId> out;
    in.rows([&](RowId r) { out.push_back(r); });
    return out;
}
std::vector<std::uint64_t> offsets_of(const ColumnIndexInput& in) {
    std::vector<std::uint64_t> out;
    in.start_offsets([&](std::uint64_t v) { out.push_back(v); });
    return out;
}

// Turns a description into a real index by writing and reopening it, so the merge examples start
// from the kind of index a file yields.
ColumnIndex open_index(const ColumnIndexInput& in) {
    Bytes b;
    EXPECT_TRUE(serialize_column_index(in, b));
    return *ColumnIndex::open(OwnedBytes(b), 2);
}

TEST(MergedIndex, WorkedExamples) {
    const std::vector<ColumnIndex> full_and_empty = {ColumnIndex(ColumnIndex::Full{}), ColumnIndex(ColumnIndex::Empty{2})};
    // The numbers are running totals, not sizes: {3, 5} means that file 0 has rows 0 to 2 and file
    // 1 has rows 3 and 4. The order stays in a local because the merged input is read after the
    // call that makes it.
    const auto stacked35 = MergeRowOrder::stacked({3, 5});
    auto in = merged_column_index(full_and_empty, stacked35);
    EXPECT_EQ(in.cardinality, Cardinality::Optional);
    EXPECT_EQ(in.num_rows, 5u);
    // The three rows of the full input keep their numbers and the empty one adds none. Two rows of
    // five have no value, which makes the result Optional.
    EXPECT_EQ(rows_of(in), (std::vector<RowId>{0, 1, 2}));

    ColumnIndexInput opt{Cardinality::Optional, 4, [](const std::function<void(RowId)>& f) { f(1); f(3); }, {}};
    const std::vector<std::uint64_t> starts = {0, 2};
    // Only row 0 of two has values. The offsets have one entry per row with values plus a final
    // end, so {0, 2} gives row 0 two values and row 1 needs no entry.
    ColumnIndexInput multi{Cardinality::Multivalued, 2, [](const std::function<void(RowId)>& f) { f(0); }, source_of(starts)};
    const std::vector<ColumnIndex> mixed = {open_index(opt), open_index(multi)};
    const auto stacked46 = MergeRowOrder::stacked({4, 6});
    in = merged_column_index(mixed, stacked46);
    EXPECT_EQ(in.cardinality, Cardinality::Multivalued);
    // The first file spans rows 0 to 3, so row 0 of the second becomes row 4.
    EXPECT_EQ(rows_of(in), (std::vector<RowId>{1, 3, 4}));
    // Rows 1, 3 and 4 hold one, one and two values, and the running sum is 0, 1, 2, 4.
    EXPECT_EQ(offsets_of(in), (std::vector<std::uint64_t>{0, 1, 2, 4}));

    // Shuffled: the surviving rows of a multivalued column hold one value each -> Full.
    const std::vector<std::uint64_t> starts2 = {0, 2, 3};
    // Row 0 has two values and row 1 has one. Deleting row 0 leaves a single row with a single
    // value.
    ColumnIndexInput m2{Cardinality::Multivalued, 2, [](const std::function<void(RowId)>& f) { f(0); f(1); }, source_of(starts2)};
    const std::vector<ColumnIndex> one = {open_index(m2)};
    auto alive = std::make_shared<const std::vector<bool>>(std::vector<bool>{false, true});
    // The result depends on the surviving rows, not on the input's own cardinality; keeping
    // Multivalued would also cost offsets that nothing needs.
    EXPECT_EQ(merged_cardinality(one, MergeRowOrder::shuffle({{0, 1}}, {alive})), Cardinality::Full);
    // Surviving rows without values -> Optional.
    const std::vector<ColumnIndex> opt_only = {open_index(opt)};
    auto alive2 = std::make_shared<const std::vector<bool>>(std::vector<bool>{true, false, true, false});
    // Rows 0 and 2 survive but the values are in rows 1 and 3, so no value is left.
    EXPECT_EQ(merged_cardinality(opt_only, MergeRowOrder::shuffle({{0, 0}, {0, 2}}, {alive2})), Cardinality::Optional);
    // Every input lacks the column: Optional with no row.
    const std::vector<ColumnIndex> empties = {ColumnIndex(ColumnIndex::Empty{3}), ColumnIndex(ColumnIndex::Empty{1})};
    const auto stacked34 = MergeRowOrder::stacked({3, 4});
    in = merged_column_index(empties, stacked34);
    // Full would promise a value in every row, so a column without values must be Optional.
    EXPECT_EQ(in.cardinality, Cardinality::Optional);
    EXPECT_TRUE(rows_of(in).empty());
}

TEST(MergeGrouping, RequiredColumnsAndSlots) {
    ColumnarWriter w0, w1, w2;
    w0.record_numerical(0, "price", std::int64_t{1});
    w1.record_numerical(0, "price", 1.5);
    w2.record_str(0, "tag", "x");
    w0.record_str(0, "tag", "y");
    const Readers readers = {finish(w0, 3), finish(w1, 0), finish(w2, 5)};
    // Each entry is the end of a file's rows. The file with no rows repeats the 3 before it, and
    // the last entry is the total.
    EXPECT_EQ(merge::stacked_row_offsets(readers), (std::vector<std::uint32_t>{3, 3, 8}));
    EXPECT_TRUE(merge::stacked_row_offsets({}).empty());
    // I64 and F64 are both numerical, so the two requests would claim one group with different
    // target types.
    EXPECT_EQ(merge::group_columns_for_merge(readers, {{"price", ColumnType::I64}, {"price", ColumnType::F64}}).error(),
              IoError::custom(IoErrorKind::InvalidInput, "Required column conflicts with another required column of the same type category."));
    // Asking twice for the same name and type is no conflict. "price" as Str is another category
    // and gets a group beside the numerical one, so with "tag" and "missing" there are four.
    auto groups = *merge::group_columns_for_merge(readers, {{"price", ColumnType::I64}, {"price", ColumnType::I64},
                                                            {"price", ColumnType::Str}, {"missing", ColumnType::Bool}});
    ASSERT_EQ(groups.size(), 4u);
    const auto& price = groups.at({"price", ColumnTypeCategory::Numerical});
    // A group has one slot per input file in file order, and a slot stays empty where the file
    // lacks the column.
    EXPECT_TRUE(price.handles[0] && price.handles[1] && !price.handles[2]);
    // Grouping keeps the handle's own type even when another is required; no value is converted at
    // this stage.
    EXPECT_EQ(price.handles[1]->column_type(), ColumnType::F64);
    EXPECT_EQ(price.required, ColumnType::I64);
    const auto& tag = groups.at({"tag", ColumnTypeCategory::Str});
    EXPECT_TRUE(tag.handles[0] && !tag.handles[1] && tag.handles[2]);
    const auto& missing = groups.at({"missing", ColumnTypeCategory::Bool});
    EXPECT_EQ(missing.required, ColumnType::Bool);
    // A required column that no file has still forms a group, with every slot empty, so it can be
    // written without values.
    EXPECT_FALSE(missing.handles[0] || missing.handles[1] || missing.handles[2]);
}

TEST(MergeTypes, TypeAfterMergeAndCoercion) {
    ColumnarWriter a, b;
    // Forced to U64, because small values alone would make the column I64 and both inputs would
    // then have the same type already.
    a.record_column_type("x", ColumnType::U64, false);
    for (RowId r = 0; r < 3; ++r) a.record_numerical(r, "x", std::uint64_t{r * 5});
    b.record_numerical(0, "x", std::int64_t{-5});
    const Readers readers = {finish(a, 3), finish(b, 1)};
    auto m = merged(readers, {{"req", ColumnType::Bool}}, MergeRowOrder::stacked({3, 4}));
    auto handles = *m->read_columns("x");
    ASSERT_EQ(handles.size(), 1u);
    auto x = *handles[0].open();
    ASSERT_EQ(x.column_type(), ColumnType::I64);
    // 0, 5 and 10 fit I64 and -5 does not fit U64, so I64 is the integer type that holds them all.
    // The values follow file order.
    EXPECT_EQ(std::get<TypedColumn::kI64>(x.repr()).values->values(), (std::vector<std::int64_t>{0, 5, 10, -5}));
    auto req = *(*m->read_columns("req"))[0].open();
    EXPECT_EQ(req.column_index().cardinality(), Cardinality::Optional);
    EXPECT_EQ(std::get<TypedColumn::kBool>(req.repr()).values->value_count(), 0u);
    EXPECT_EQ(m->num_rows(), 4u);

    ColumnarWriter big;
    big.record_numerical(0, "x", std::uint64_t{9223372036854775807ull});
    auto f = merged({finish(big, 1), readers[1]}, {}, MergeRowOrder::stacked({1, 2}));
    // 2^63 - 1 is a signed value: merged with negative values the column stays I64.
    EXPECT_EQ((*f->read_columns("x"))[0].column_type(), ColumnType::I64);

    wendex::VectorSink sink;
    // A required type is binding: -5 cannot be stored as U64, so the merge fails instead of
    // choosing another type.
    EXPECT_EQ(merge::merge_columnar(readers, {{"x", ColumnType::U64}}, MergeRowOrder::stacked({3, 4}), sink).error(),
              IoError::custom(IoErrorKind::InvalidInput, ""));
    // Bytes and Str are different categories: a required (x, Bytes) makes its own group beside
    // the Str column, so both are written.
    ColumnarWriter s;
    s.record_str(0, "x", "text");
    auto both = merged({finish(s, 1)}, {{"x", ColumnType::Bytes}}, MergeRowOrder::stacked({1}));
    const auto handles_x = *both->read_columns("x");
    ASSERT_EQ(handles_x.size(), 2u);
    // The required Bytes column comes first because columns of one name are ordered by type, not
    // by whether they hold values.
    EXPECT_EQ(handles_x[0].column_type(), ColumnType::Bytes);
    EXPECT_EQ(handles_x[1].column_type(), ColumnType::Str);
}

TEST(MergeDictionaries, ShuffledDropsTermsOfDeletedRows) {
    ColumnarWriter a, b;
    a.record_str(0, "t", "apple");
    a.record_str(1, "t", "banana");  // row 1 of a is deleted: banana disappears
    a.record_str(2, "t", "cherry");
    b.record_str(0, "t", "cherry");
    b.record_str(1, "t", "date");
    a.record_numerical(1, "only_deleted", std::int64_t{4});
    const Readers readers = {finish(a, 3), finish(b, 2)};
    // One entry per file with a flag per row; a null entry means that no row of that file is
    // deleted.
    auto alive_a = std::make_shared<const std::vector<bool>>(std::vector<bool>{true, false, true});
    // Each pair is a file and a row in it, listed in output order. Row 1 of the first file is left
    // out, which agrees with its flag.
    const auto order = MergeRowOrder::shuffle({{0, 0}, {0, 2}, {1, 0}, {1, 1}}, {alive_a, nullptr});
    auto m = merged(readers, {}, order);
    // The only value was in the deleted row and nobody required the column, so it is not written
    // at all.
    EXPECT_TRUE(m->read_columns("only_deleted")->empty());
    auto t = *(*m->read_columns("t"))[0].open();
    const auto& d = std::get<TypedColumn::kStr>(t.repr());
    EXPECT_EQ(d.dictionary->num_terms(), 3u);  // apple, cherry, date
    // The output rows hold apple, cherry, cherry, date. The cherry of both files maps to one
    // merged ordinal.
    EXPECT_EQ(d.ords.values->values(), (std::vector<std::uint64_t>{0, 1, 1, 2}));
    // "banana" is gone, so the lookup reports not found along with the ordinal of the next greater
    // term, cherry.
    EXPECT_EQ(*d.dictionary->ordinal_or_next("banana"), (sstable::OrdinalLookup{false, 1}));
}

// Three inputs holding b; a and b; c: the merged dictionary is a, b, c and the inputs' ordinals
// are remapped through [1], [0, 1], [2].
TEST(MergeDictionaries, StackedRemapsOrdinals) {
    ColumnarWriter a, b, c;
    a.record_str(0, "t", "b");
    b.record_str(0, "t", "a");
    b.record_str(1, "t", "b");
    c.record_str(0, "t", "c");
    // The files have 1, 2 and 1 rows, hence the running totals 1, 3 and 4.
    auto m = merged({finish(a, 1), finish(b, 2), finish(c, 1)}, {}, MergeRowOrder::stacked({1, 3, 4}));
    auto t = *(*m->read_columns("t"))[0].open();
    const auto& d = std::get<TypedColumn::kStr>(t.repr());
    EXPECT_EQ(d.dictionary->num_terms(), 3u);
    // Row by row the merged file reads b, a, b, c.
    EXPECT_EQ(d.ords.values->values(), (std::vector<std::uint64_t>{1, 0, 1, 2}));
}

// Random files, merged stacked and shuffled, against a model of per-row values.
TEST(MergeModel, RandomFiles) {
    std::mt19937_64 rng(77);
    for (int round = 0; round < 6; ++round) {
        const std::size_t files = 1 + rng() % 4;
        Readers readers;
        std::vector<std::vector<std::vector<std::int64_t>>> nums(files);
        std::vector<std::vector<std::vector<std::string>>> strs(files);
        std::vector<std::uint32_t> totals;
        std::uint32_t total = 0;
        for (std::size_t f = 0; f < files; ++f) {
            // A file may have no rows at all, which repeats the previous total in the stacked
            // order.
            const std::uint32_t rows = static_cast<std::uint32_t>(rng() % 300);
            nums[f].resize(rows);
            strs[f].resize(rows);
            ColumnarWriter w;
            // The shape is drawn once per file, so one merge can combine full, optional and
            // multivalued inputs of the same column.
            const int shape = static_cast<int>(rng() % 3);
            for (RowId r = 0; r < rows; ++r) {
                const int n = shape == 0 ? 1 : shape == 1 ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 3);
                for (int k = 0; k < n; ++k) {
                    const std::int64_t v = static_cast<std::int64_t>(rng() % 1000) - 300;
                    w.record_numerical(r, "n", v);
                    nums[f][r].push_back(v);
                    const std::string s = "w" + std::to_string(rng() % 50);
                    w.record_str(r, "s", s);
                    strs[f][r].push_back(s);
                }
            }
            readers.push_back(finish(w, rows));
            total += rows;
            totals.push_back(total);
        }
        for (bool shuffled : {false, true}) {
            MergeRowOrder order = MergeRowOrder::stacked(totals);
            // For each output row, the file and row it came from. It is the whole model of the
            // merge: output row i must hold what the source row at model_rows[i] recorded.
            std::vector<std::pair<std::size_t, RowId>> model_rows;
            if (shuffled) {
                std::vector<RowAddress> rows;
                std::vector<AliveRows> alive(files);
                for (std::size_t f = 0; f < files; ++f) {
                    const bool deletes = rng() % 2;
                    std::vector<bool> a(nums[f].size(), true);
                    for (std::size_t r = 0; r < a.size(); ++r) {
                        if (deletes && rng() % 3 == 0) a[r] = false;
                        // Only surviving rows are listed, so the list and the flags always agree.
                        // They are added file by file in ascending order.
                        if (a[r]) rows.push_back({static_cast<std::uint32_t>(f), static_cast<RowId>(r)});
                    }
                    // Files without deletions keep a null entry, so both forms of the flags are
                    // tried.
                    if (deletes) alive[f] = std::make_shared<const std::vector<bool>>(a);
                }
                order = MergeRowOrder::shuffle(rows, alive);
                for (const auto& a : rows) model_rows.emplace_back(a.segment, a.row);
            } else {
                for (std::size_t f = 0; f < files; ++f)
                    for (RowId r = 0; r < nums[f].size(); ++r) model_rows.emplace_back(f, r);
            }
            // Requiring both columns makes sure they exist even if no file recorded a value or no
            // such row survived. Without that, taking the first handle below could index an empty
            // list.
            auto m = merged(readers, {{"n", ColumnType::I64}, {"s", ColumnType::Str}}, order);
            ASSERT_EQ(m->num_rows(), model_rows.size());
            auto n_col = *(*m->read_columns("n"))[0].open();
            const auto& nc = std::get<TypedColumn::kI64>(n_col.repr());
            auto s_col = *(*m->read_columns("s"))[0].open();
            const auto& sc = std::get<TypedColumn::kStr>(s_col.repr());
            // A set gives distinct terms in sorted order, as the dictionary must. The order is by
            // characters, so "w10" comes before "w2".
            std::set<std::string> expected_terms;
            for (const auto& [f, r] : model_rows) for (const auto& s : strs[f][r]) expected_terms.insert(s);
            std::vector<std::string> dict_terms;
            // Keys are copied out one by one; a term's position in the list is its ordinal, which
            // the row checks below rely on.
            auto stream = *sc.dictionary->stream();
            while (*stream.advance()) dict_terms.emplace_back(stream.key().begin(), stream.key().end());
            // A stacked merge drops no rows, so all terms of all input files must be there.
            if (!shuffled) {
                std::set<std::string> all;
                for (const auto& seg : strs) for (const auto& row : seg) for (const auto& s : row) all.insert(s);
                expected_terms = all;
            }
            ASSERT_EQ(dict_terms, std::vector<std::string>(expected_terms.begin(), expected_terms.end()));
            for (RowId i = 0; i < model_rows.size(); ++i) {
                const auto& [f, r] = model_rows[i];
                ASSERT_EQ(nc.values_for_row(i), nums[f][r]) << round << " " << shuffled << " " << i;
                std::vector<std::string> got;
                // Turns ordinals back into text; at() throws if an ordinal lies beyond the
                // dictionary. The comparison also covers repeated terms and their order within the
                // row.
                for (std::uint64_t o : sc.ords.values_for_row(i)) got.push_back(dict_terms.at(o));
                ASSERT_EQ(got, strs[f][r]);
            }
        }
    }
}

}  // namespace
}  // namespace wendex::columnar
