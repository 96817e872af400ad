// Opening segment components: bodies, composite files, delete files, field norms and the
// columnar footer checks.
#include "wendex/index/segment_reader_open.hpp"

#include <fmt/format.h>

#include "wendex/columnar/columnar/reader.hpp"
#include "wendex/common/vint.hpp"

namespace wendex {

// Opens a segment's component files and turns their bodies into composite files, alive sets or a
// columnar layout. open_composite_component builds on open_segment_component, and
// open_positions_component on that, while FieldNormReaders::open and open_columnar_layout start
// from a body the caller has already opened. Errors are handed back to the caller, except for
// positions, where an empty composite file takes their place.
base::Result<FileSlice, OpenReadError> open_segment_component(
    const Directory& directory, const SegmentId& id, SegmentComponent component,
    std::optional<std::uint64_t> delete_opstamp) {
    return directory.open_read(segment_component_path(id, component, delete_opstamp));
}

WendexResult<CompositeFile> open_composite_component(const Directory& directory,
                                                     const SegmentId& id,
                                                     SegmentComponent component) {
    auto body = open_segment_component(directory, id, component);
    // Returning here keeps a failure to open the file apart from a damaged table, which the next
    // step reports with its own error type.
    if (!body) return base::fail(WendexError(body.error()));
    auto file = CompositeFile::open(*body);
    if (!file) return base::fail(WendexError(file.error()));
    return std::move(*file);
}

CompositeFile open_positions_component(const Directory& directory, const SegmentId& id) {
    auto file = open_composite_component(directory, id, SegmentComponent::Positions);
    // A missing file and a damaged table both end here and the error is dropped; a caller that
    // must tell them apart needs open_composite_component.
    return file ? std::move(*file) : CompositeFile::empty();
}

WendexResult<AliveBitSet> open_delete_component(const Directory& directory, const SegmentId& id,
                                                std::uint64_t delete_opstamp) {
    // The path is kept in a variable because the corruption error below names the file.
    const std::string path = segment_component_path(id, SegmentComponent::Delete, delete_opstamp);
    auto body = directory.open_read(path);
    if (!body) return base::fail(WendexError(body.error()));
    auto bytes = body->read_bytes();
    if (!bytes) return base::fail(WendexError(bytes.error()));
    auto alive = AliveBitSet::open(std::move(*bytes));
    if (!alive) {
        return base::fail(WendexError(DataCorruption::in_file(path, alive.error().to_string())));
    }
    return std::move(*alive);
}

WendexResult<FieldNormReaders> FieldNormReaders::open(const FileSlice& body) {
    auto file = CompositeFile::open(body);
    if (!file) return base::fail(WendexError(file.error()));
    return FieldNormReaders(std::make_shared<const CompositeFile>(std::move(*file)));
}

namespace {

IoError invalid_data(std::string text) {
    return IoError::custom(IoErrorKind::InvalidData, std::move(text));
}

}  // namespace

base::Result<ColumnarLayout, IoError> open_columnar_layout(const FileSlice& body) {
    // The columnar footer is the columnar library's to check; only the directory table's footer
    // is checked here, without opening its index.
    const columnar::ColumnarFileParts parts = TRY(columnar::split_columnar_file(body));
    const FileSlice& column_directory = parts.column_directory;
    const std::size_t table_len = column_directory.len();
    // Must come before the subtraction in the next step, which would wrap around for a table
    // shorter than its footer.
    if (table_len < kSSTableFooterLen) return base::fail(unexpected_eof_error());
    const OwnedBytes table_footer =
        TRY(column_directory.read_bytes_slice(table_len - kSSTableFooterLen, table_len));
    ByteReader table_reader(table_footer.as_slice());
    const std::uint64_t index_offset = TRY(table_reader.read_u64_le());
    const std::uint64_t num_keys = TRY(table_reader.read_u64_le());
    const std::uint32_t table_version = TRY(table_reader.read_u32_le());
    const std::size_t index_end = table_len - kSSTableFooterLen;
    // A table of 120 bytes has index_end 100: an offset of 80 leaves 80 bytes of blocks and a
    // 20-byte index area, 100 leaves an empty area, and 101 is refused. Comparing in 64 bits first
    // means the later casts to size_t lose nothing.
    if (index_offset > index_end) {
        return base::fail(invalid_data(fmt::format(
            "SSTable corrupted: its block index offset {} lies beyond its {} bytes of blocks and "
            "index.",
            index_offset, index_end)));
    }
    // The version decides how the end of the index area is read, so an unknown one is refused
    // before that area is looked at.
    if (table_version != 2 && table_version != 3) {
        return base::fail(IoError::custom(
            IoErrorKind::Other,
            fmt::format("Unsupported sstable version, expected one of [2, 3], found {}",
                        table_version)));
    }
    const FileSlice index_area =
        column_directory.slice(static_cast<std::size_t>(index_offset), index_end);
    if (table_version == 3) {
        // The index area ends with the length of the index proper, which must fit before it.
        if (index_area.len() < 8) return base::fail(invalid_data("SSTable corruption"));
        const OwnedBytes len_bytes =
            TRY(index_area.read_bytes_slice(index_area.len() - 8, index_area.len()));
        ByteReader len_reader(len_bytes.as_slice());
        const std::uint64_t index_len = TRY(len_reader.read_u64_le());
        // The length field itself does not count: a 20-byte area allows an index length of at most
        // 12. The test for 8 bytes above keeps this subtraction from wrapping.
        if (index_len > index_area.len() - 8) return base::fail(invalid_data("SSTable corruption"));
    }

    ColumnarLayout layout;
    layout.column_data = parts.column_data;
    layout.column_directory = column_directory;
    layout.directory_table.data_blocks =
        column_directory.slice_to(static_cast<std::size_t>(index_offset));
    // For version 3 this still includes the trailing 8-byte length, so whoever reads the index has
    // to allow for it.
    layout.directory_table.block_index = index_area;
    layout.directory_table.num_keys = num_keys;
    layout.directory_table.version = table_version;
    layout.num_rows = parts.num_rows;
    layout.format_version = parts.format_version;
    return layout;
}

}  // namespace wendex
