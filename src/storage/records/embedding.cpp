// Embedding, EdgeEmbedding and PathReferenceEmbedding MessagePack codecs (layout in FORMAT.md).
#include "storage/records/embedding.hpp"

#include <cstring>

#include "storage/records/msgpack_fields.hpp"

namespace vetchdb {
namespace {

using records::MpResult;

// Converts the three embedding records to and from MessagePack arrays and compares them. The two
// keyed records share write_keyed and read_keyed, differing only in their StructSpec and in which
// id member is filled; the path reference has its own pair with the same shape. A field's position
// links everything: the order of names here, the order of writes in the encoder and the case
// numbers in the decoder's switch must agree. Writers and readers report plain strings, which
// become DbError at the edge of each codec.
constexpr std::string_view kEmbeddingFields[] = {"node_id", "vector", "model", "version"};
constexpr std::string_view kEdgeEmbeddingFields[] = {"edge_id", "vector", "model", "version"};
constexpr std::string_view kPathRefFields[] = {"name", "node_model", "edge_model", "vector", "created_at"};
// The zero mask makes every field required in the map form, so a map without version fails instead
// of keeping the member's default of 1. The last text names what field 0 must be, for the error
// given when a record arrives as a byte string.
const records::StructSpec kEmbeddingSpec{"Embedding", kEmbeddingFields, 0, "bytes"};
const records::StructSpec kEdgeEmbeddingSpec{"EdgeEmbedding", kEdgeEmbeddingFields, 0, "bytes"};
const records::StructSpec kPathRefSpec{"PathReferenceEmbedding", kPathRefFields, 0, "a string"};

// Comparing bits makes 0.0 and -0.0 differ, while a NaN matches a NaN with the same bits. The
// empty test keeps memcmp from being handed the null pointer that an empty vector may return.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

base::Result<msgpack::Buffer, DbError> write_keyed(const Uuid& id, const std::vector<float>& vector,
                                                   const std::string& model, std::uint32_t version) {
    msgpack::Buffer out;
    // The header promises exactly four items, so it must change together with the writes below and
    // the field name lists.
    msgpack::write_array_header(out, 4);
    records::write_uuid(out, id);
    if (auto r = records::write_f32_vector(out, vector); !r) return base::fail(records::serialize_error(r.error()));
    if (auto r = records::write_text(out, model); !r) return base::fail(records::serialize_error(r.error()));
    msgpack::write_uint(out, version);
    return out;
}

// id_of returns a reference to the record's id member, which lets one decoder fill node_id or
// edge_id by assignment.
template <class Record, class IdField>
base::Result<Record, DbError> read_keyed(std::span<const std::uint8_t> bytes, const records::StructSpec& spec, IdField id_of) {
    msgpack::Reader in(bytes);
    Record rec;
    auto r = records::read_struct(in, spec, [&](std::size_t i, msgpack::Reader& rd) -> MpResult<void> {
        switch (i) {
            case 0: id_of(rec) = TRY(records::read_uuid(rd)); break;
            case 1: rec.vector = TRY(records::read_f32_vector(rd)); break;
            case 2: rec.model = TRY(records::read_text(rd)); break;
            // read_struct passes only indexes below the field count, so with four names this
            // branch is index 3. A fifth name would land here too unless it got its own case.
            default: rec.version = TRY(records::read_u32(rd)); break;
        }
        // A TRY that fails above leaves only this lambda; read_struct then stops and hands the
        // same message on to be wrapped below.
        return {};
    });
    if (!r) return base::fail(records::deserialize_error(r.error()));
    return rec;
}

}  // namespace

bool operator==(const Embedding& a, const Embedding& b) {
    return a.node_id == b.node_id && same_bits(a.vector, b.vector) && a.model == b.model && a.version == b.version;
}
bool operator==(const EdgeEmbedding& a, const EdgeEmbedding& b) {
    return a.edge_id == b.edge_id && same_bits(a.vector, b.vector) && a.model == b.model && a.version == b.version;
}
bool operator==(const PathReferenceEmbedding& a, const PathReferenceEmbedding& b) {
    return a.name == b.name && a.node_model == b.node_model && a.edge_model == b.edge_model &&
           same_bits(a.vector, b.vector) && a.created_at == b.created_at;
}

base::Result<msgpack::Buffer, DbError> Embedding::to_msgpack() const { return write_keyed(node_id, vector, model, version); }
base::Result<Embedding, DbError> Embedding::from_msgpack(std::span<const std::uint8_t> bytes) {
    return read_keyed<Embedding>(bytes, kEmbeddingSpec, [](Embedding& e) -> Uuid& { return e.node_id; });
}

base::Result<msgpack::Buffer, DbError> EdgeEmbedding::to_msgpack() const { return write_keyed(edge_id, vector, model, version); }
base::Result<EdgeEmbedding, DbError> EdgeEmbedding::from_msgpack(std::span<const std::uint8_t> bytes) {
    return read_keyed<EdgeEmbedding>(bytes, kEdgeEmbeddingSpec, [](EdgeEmbedding& e) -> Uuid& { return e.edge_id; });
}

base::Result<msgpack::Buffer, DbError> PathReferenceEmbedding::to_msgpack() const {
    msgpack::Buffer out;
    msgpack::write_array_header(out, 5);
    // Pointers avoid copying the strings, and their order in this list is the stored order of
    // fields 0 to 2.
    for (const std::string* t : {&name, &node_model, &edge_model})
        if (auto r = records::write_text(out, *t); !r) return base::fail(records::serialize_error(r.error()));
    if (auto r = records::write_f32_vector(out, vector); !r) return base::fail(records::serialize_error(r.error()));
    msgpack::write_uint(out, created_at);
    return out;
}

base::Result<PathReferenceEmbedding, DbError> PathReferenceEmbedding::from_msgpack(std::span<const std::uint8_t> bytes) {
    msgpack::Reader in(bytes);
    PathReferenceEmbedding rec;
    auto r = records::read_struct(in, kPathRefSpec, [&](std::size_t i, msgpack::Reader& rd) -> MpResult<void> {
        switch (i) {
            case 0: rec.name = TRY(records::read_text(rd)); break;
            case 1: rec.node_model = TRY(records::read_text(rd)); break;
            case 2: rec.edge_model = TRY(records::read_text(rd)); break;
            case 3: rec.vector = TRY(records::read_f32_vector(rd)); break;
            // Index 4, read as 64 bits because created_at is wider than the version of the keyed
            // records.
            default: rec.created_at = TRY(records::read_u64(rd)); break;
        }
        return {};
    });
    if (!r) return base::fail(records::deserialize_error(r.error()));
    return rec;
}

}  // namespace vetchdb
