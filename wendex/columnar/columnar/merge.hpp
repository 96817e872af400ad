// Merging the columnar files of several segments into one: grouping columns by (name, type
// category), the running row offsets of stacked files, and the merge itself (type after merge,
// coercion, merged column index, values, merged dictionaries with renumbered term ordinals).
// One merge runs on one thread; the input readers are only read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wendex/columnar/column_index/merge/merged_index.hpp"
#include "wendex/columnar/columnar/reader.hpp"
#include "wendex/columnar/columnar/writer.hpp"

namespace wendex::columnar::merge {

struct ColumnGroup {
    std::vector<std::optional<ColumnHandle>> handles;  // one slot per input file
    std::optional<ColumnType> required;
};

using GroupKey = std::pair<std::string, ColumnTypeCategory>;

// Error: InvalidInput "Required column conflicts with another required column of the same type
// category."; listing errors pass through.
base::Result<std::map<GroupKey, ColumnGroup>, IoError> group_columns_for_merge(
    const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
    const std::vector<std::pair<std::string, ColumnType>>& required);

std::vector<std::uint32_t> stacked_row_offsets(
    const std::vector<std::shared_ptr<const ColumnarReader>>& readers);

// Writes the merged columnar file to `out`. Errors end the merge at once (the output is then
// unusable): grouping and opening errors, InvalidInput "" for an impossible numeric coercion,
// InvalidInput "Cannot coerce column of type `X` to `Y`", and the sink's errors.
base::Result<void, IoError> merge_columnar(
    const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
    const std::vector<std::pair<std::string, ColumnType>>& required, const MergeRowOrder& order,
    ByteSink& out);

}  // namespace wendex::columnar::merge
