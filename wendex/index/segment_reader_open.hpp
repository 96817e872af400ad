// Opening a segment's component files for reading: the steps a segment reader (or a merge) runs
// before it builds its per-component readers. Every component is opened through the index's
// managed directory, so its footer is checked and stripped first.
//
//   open_segment_component   the body of one component file
//   open_composite_component a composite component (".term", ".idx", ".pos", ".fieldnorm")
//   open_positions_component the ".pos" composite file, or the empty composite file when it
//                            cannot be opened (segments without positions)
//   open_delete_component    the segment's AliveBitSet from its current delete file
//   FieldNormReaders         the ".fieldnorm" composite file, shared; one byte per document per
//                            field
//   open_columnar_layout     the footer checks of the ".fast" file and of its column directory
//
// Columnar (".fast") body layout, checked by open_columnar_layout:
//   column data | column directory (D bytes) | footer (20 bytes):
//     D u64 LE | number of rows u32 LE | format version u32 LE (1 or 2) | magic 0x42777102 u32 LE
//   The column directory is a sorted-string table ending in its own 20-byte footer:
//     block-index offset u64 LE | number of keys u64 LE | table version u32 LE (2 or 3)
//   Its data blocks lie before the block-index offset and its block index between the offset and
//   the table footer; a version-3 index area ends with the u64 LE length of the index proper.
//
// Everything returned is immutable and may be shared and read by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "wendex/columnar/columnar/format.hpp"
#include "wendex/common/bytes.hpp"
#include "wendex/directory/composite_file.hpp"
#include "wendex/directory/directory.hpp"
#include "wendex/index/alive_bitset.hpp"
#include "wendex/index/segment_component.hpp"
#include "wendex/sstable/format.hpp"

namespace wendex {

// The body of the component file of segment `id` (the delete file of `delete_opstamp`), read
// through `directory`, which is the index's managed directory: a missing file, an unreadable
// one or a refused footer is the OpenReadError of the managed directory.
base::Result<FileSlice, OpenReadError> open_segment_component(
    const Directory& directory, const SegmentId& id, SegmentComponent component,
    std::optional<std::uint64_t> delete_opstamp = std::nullopt);

// A composite component. Open errors travel as WendexError::OpenReadError, a damaged table as
// WendexError::IoError.
WendexResult<CompositeFile> open_composite_component(const Directory& directory,
                                                     const SegmentId& id,
                                                     SegmentComponent component);

// The positions composite file, or CompositeFile::empty() when it cannot be opened or read.
CompositeFile open_positions_component(const Directory& directory, const SegmentId& id);

// The alive set of a segment with deletes, from its delete file of `delete_opstamp`. A damaged
// body is DataCorruption naming the file.
WendexResult<AliveBitSet> open_delete_component(const Directory& directory, const SegmentId& id,
                                                std::uint64_t delete_opstamp);

// The opened ".fieldnorm" composite file of a segment; copies share it.
class FieldNormReaders {
public:
    // A damaged table is WendexError::IoError.
    static WendexResult<FieldNormReaders> open(const FileSlice& body);

    // The field's norms (one byte per document), a view of the file (no copy for mapped files),
    // or nothing when the field has no norms. A read failure is WendexError::IoError.
    WendexResult<std::optional<OwnedBytes>> field_norms(std::uint32_t field) const {
        return file_->read_field(field);
    }

private:
    explicit FieldNormReaders(std::shared_ptr<const CompositeFile> file) : file_(std::move(file)) {}
    std::shared_ptr<const CompositeFile> file_;
};

using columnar::kColumnarMagic;
inline constexpr std::size_t kSSTableFooterLen = sstable::kFooterLen;

struct SSTableLayout {
    FileSlice data_blocks;  // bytes before the block-index offset
    FileSlice block_index;  // the index area: from the offset up to the table footer
    std::uint64_t num_keys = 0;
    std::uint32_t version = 0;  // 2 or 3
};

struct ColumnarLayout {
    FileSlice column_data;
    FileSlice column_directory;
    SSTableLayout directory_table;
    std::uint32_t num_rows = 0;
    std::uint32_t format_version = 0;  // 1 or 2
};

// Checks the columnar footer (through columnar::split_columnar_file, the columnar reader's own
// check) and the column directory's table footer of a ".fast" body, without opening the table.
// Errors (I/O errors):
//   InvalidData "Invalid data"   wrong magic, or a format version other than 1 and 2
//   UnexpectedEof "failed to fill whole buffer"   a column directory shorter than 20 bytes
//   InvalidData "SSTable corruption"   a version-3 index area too short for its length
//   Other "Unsupported sstable version, expected one of [2, 3], found N"
//   InvalidData (descriptive texts)   a body shorter than its footer, a directory length or a
//                                     block-index offset pointing outside the data
base::Result<ColumnarLayout, IoError> open_columnar_layout(const FileSlice& body);

}  // namespace wendex
