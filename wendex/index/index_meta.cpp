// meta.json writer, reader, and save/load through a Directory.
#include "wendex/index/index_meta.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "wendex/schema/schema_json.hpp"

namespace wendex {

namespace {

using json::Error;
using json::Record;
using json::Value;

// Converts index metas to and from the JSON text of "meta.json" and moves that text through a
// Directory. Saving renders the whole text in memory and replaces the file with one atomic write
// between two directory syncs. Loading checks the encoding, parses into untracked records and only
// then registers the segments in the inventory, so a refused file leaves the inventory untouched.
// The private read helpers fail with JSON errors, which load_metas wraps as DataCorruption.
constexpr const char* kSaveTarget = "wendex::indexer::segment_updater";

// The order of the calls here is the member order of the file, so moving a key changes the written
// bytes. index_meta_to_json and save_metas both render through this function, which keeps their
// texts alike apart from the final line feed.
void write_index_meta(const IndexMeta& metas, json::Writer& w) {
    w.begin_object();
    w.key("index_settings");
    w.begin_object();
    w.key("docstore_compression");
    w.string(metas.index_settings.docstore_compression == Compressor::Lz4 ? "lz4" : "none");
    // Left out when true, because read_settings starts from that default and a missing member
    // therefore reads back as true.
    if (!metas.index_settings.docstore_compress_dedicated_thread) {
        w.key("docstore_compress_dedicated_thread");
        w.boolean(false);
    }
    w.key("docstore_blocksize");
    w.u64(metas.index_settings.docstore_blocksize);
    w.end_object();

    w.key("segments");
    w.begin_array();
    for (const SegmentMeta& segment : metas.segments) {
        const InnerSegmentMeta& record = segment.tracked();
        w.begin_object();
        w.key("segment_id");
        w.string(record.segment_id.uuid().to_string());
        w.key("max_doc");
        w.u64(record.max_doc);
        w.key("deletes");
        if (record.deletes) {
            w.begin_object();
            w.key("num_deleted_docs");
            w.u64(record.deletes->num_deleted_docs);
            w.key("opstamp");
            w.u64(record.deletes->opstamp);
            w.end_object();
        } else {
            // A segment without deletes gets an explicit null, since the array form of a record
            // needs the slot and the object form accepts it as well.
            w.null();
        }
        w.end_object();
    }
    w.end_array();

    w.key("schema");
    write_schema_json(metas.schema, w);
    w.key("opstamp");
    w.u64(metas.opstamp);
    // Presence decides, not content: an empty payload string is still written and so stays
    // distinct from having none.
    if (metas.payload) {
        w.key("payload");
        w.string(*metas.payload);
    }
    w.end_object();
}

// Names are matched exactly, including case. Any name that begins with "zstd" gets its own
// message, as a known but unsupported choice; both errors point at the start of the value.
base::Result<Compressor, Error> read_compressor(const Value& v) {
    const std::string name = TRY(json::as_string(v));
    if (name == "lz4") return Compressor::Lz4;
    if (name == "none") return Compressor::None;
    if (name.starts_with("zstd")) {
        return base::fail(json::data_error_at(
            v.start,
            "unsupported variant `zstd`, please enable Wendex's `zstd-compression` feature"));
    }
    return base::fail(json::data_error_at(
        v.start, fmt::format("unknown variant `{}`, expected `none` or `lz4`", name)));
}

base::Result<IndexSettings, Error> read_settings(const Value& v) {
    const Record r = TRY(Record::open(v, "struct IndexSettings",
                                      {"docstore_compression", "docstore_compress_dedicated_thread",
                                       "docstore_blocksize"}));
    // Starts from the defaults and overwrites only the members that are present, so an empty
    // object gives default settings. The numbers passed to get are positions in the name list
    // above, and the two must change together.
    IndexSettings settings;
    if (const Value* c = r.get(0)) settings.docstore_compression = TRY(read_compressor(*c));
    if (const Value* t = r.get(1)) settings.docstore_compress_dedicated_thread = TRY(json::as_bool(*t));
    if (const Value* b = r.get(2)) settings.docstore_blocksize = TRY(json::as_u64(*b));
    return settings;
}

base::Result<InnerSegmentMeta, Error> read_segment(const Value& v) {
    const Record r =
        TRY(Record::open(v, "struct InnerSegmentMeta", {"segment_id", "max_doc", "deletes"}));
    const Value& id_value = *TRY(r.required(0));
    const std::string id_text = TRY(json::as_string(id_value));
    // The id is parsed from its text here so that a malformed one is reported at the position of
    // the value, not as a failure of the whole record.
    auto id = base::Uuid::parse(id_text);
    if (!id) {
        return base::fail(
            json::data_error_at(id_value.start, fmt::format("UUID parsing failed: {}", id.error())));
    }
    InnerSegmentMeta record;
    record.segment_id = SegmentId(*id);
    record.max_doc = TRY(json::as_u32(*TRY(r.required(1))));
    // In array form a value is known only by its position, so the third slot must be there even if
    // it holds null. In object form the member may be missing: {"segment_id": ..., "max_doc": 10}
    // reads as ten documents with no deletes.
    const Value* deletes = r.is_array_form() ? TRY(r.required(2)) : r.get(2);
    if (deletes != nullptr && !deletes->is_null()) {
        const Record d =
            TRY(Record::open(*deletes, "struct DeleteMeta", {"num_deleted_docs", "opstamp"}));
        // Both numbers are required once a deletes record exists, so a partly filled one is
        // refused and never read as zero.
        DeleteMeta meta;
        meta.num_deleted_docs = TRY(json::as_u32(*TRY(d.required(0))));
        meta.opstamp = TRY(json::as_u64(*TRY(d.required(1))));
        record.deletes = meta;
    }
    return record;
}

}  // namespace

std::string index_meta_to_json(const IndexMeta& metas) {
    json::Writer writer(/*pretty=*/true);
    write_index_meta(metas, writer);
    return writer.take();
}

base::Result<UntrackedIndexMeta, json::Error> parse_index_meta(std::string_view text) {
    const Value root = TRY(json::parse(text));
    const Record r = TRY(Record::open(root, "struct UntrackedIndexMeta",
                                      {"segments", "index_settings", "schema", "opstamp", "payload"}));
    UntrackedIndexMeta metas;
    const Value& segments = *TRY(r.required(0));
    if (segments.type != json::Type::Array) {
        return base::fail(json::invalid_type(segments, "a sequence"));
    }
    // Keeps file order, and the first segment that fails to read ends the whole parse.
    for (const Value& item : segments.items) metas.segments.push_back(TRY(read_segment(item)));
    // Same rule as for deletes: the array form needs the slot, while an object without it keeps
    // the default settings.
    const Value* settings = r.is_array_form() ? TRY(r.required(1)) : r.get(1);
    if (settings != nullptr) metas.index_settings = TRY(read_settings(*settings));
    metas.schema = TRY(read_schema_json(*TRY(r.required(2))));
    metas.opstamp = TRY(json::as_u64(*TRY(r.required(3))));
    const Value* payload = r.is_array_form() ? TRY(r.required(4)) : r.get(4);
    // A null payload reads the same as a missing one.
    if (payload != nullptr && !payload->is_null()) metas.payload = TRY(json::as_string(*payload));
    return metas;
}

base::Result<void, WendexError> save_metas(const IndexMeta& metas, const Directory& directory) {
    VLOG_INFO(kSaveTarget, "save metas");
    json::Writer writer(/*pretty=*/true, /*initial_capacity=*/128);
    write_index_meta(metas, writer);
    std::string buffer = writer.take();
    buffer.push_back('\n');

    // Runs before the new meta file is written, so that directory changes made so far, such as
    // added segment files, are durable before "meta.json" names them.
    if (auto synced = directory.sync_directory(); !synced) return base::fail(WendexError(synced.error()));
    // Only a view of buffer, which must stay unchanged until atomic_write returns.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    if (auto written = directory.atomic_write(kMetaFilepath, bytes); !written) {
        return base::fail(WendexError(written.error()));
    }
    // Without this second sync the rename that replaced "meta.json" may not survive a power
    // failure, losing a commit that was reported as saved.
    if (auto synced = directory.sync_directory(); !synced) return base::fail(WendexError(synced.error()));

    // The text is rendered a second time just for this message, so the level is tested first to
    // spare that work in normal runs.
    if (base::log::enabled(base::log::Level::Debug)) {
        VLOG_DEBUG(kSaveTarget, "Saved metas Ok({})", debug_quote(index_meta_to_json(metas)));
    }
    return {};
}

base::Result<void, WendexError> save_new_metas(const Schema& schema, const IndexSettings& settings,
                                               const Directory& directory) {
    IndexMeta metas;
    metas.index_settings = settings;
    metas.schema = schema;
    TRY(save_metas(metas, directory));
    if (auto synced = directory.sync_directory(); !synced) return base::fail(WendexError(synced.error()));
    return {};
}

base::Result<IndexMeta, WendexError> load_metas(const Directory& directory,
                                                SegmentMetaInventory& inventory) {
    auto bytes = directory.atomic_read(kMetaFilepath);
    if (!bytes) return base::fail(WendexError(bytes.error()));
    // Checked before parsing, so the parser and the error text that quotes the content work on
    // valid UTF-8.
    if (!base::is_valid_utf8(*bytes)) {
        VLOG_ERROR("wendex::index::index", "Meta data is not valid utf8.");
        return base::fail(WendexError(DataCorruption::in_file(
            std::string(kMetaFilepath), "Meta file does not contain valid utf8 file.")));
    }
    // Views the bytes without copying them; they must outlive the parse and the error message
    // below.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto parsed = parse_index_meta(text);
    if (!parsed) {
        return base::fail(WendexError(DataCorruption::in_file(
            std::string(kMetaFilepath),
            fmt::format("Meta file cannot be deserialized. {}. Content: {}", parsed.error().debug(),
                        debug_quote(text)))));
    }
    IndexMeta metas;
    metas.index_settings = parsed->index_settings;
    // Reached only after the whole file has parsed. Tracking each record is what makes
    // living_segment_files count its files as in use.
    for (InnerSegmentMeta& record : parsed->segments) {
        metas.segments.push_back(inventory.track(std::move(record)));
    }
    metas.schema = std::move(parsed->schema);
    metas.opstamp = parsed->opstamp;
    metas.payload = std::move(parsed->payload);
    return metas;
}

}  // namespace wendex
