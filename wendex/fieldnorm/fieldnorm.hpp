// Fieldnorms: the length of one field in one document, in tokens (text fields) or in values
// (other indexed kinds), kept as one byte per document and field, the fieldnorm id.
//
// Id table: id i stands for the length L(i) = i for i < 40 and
//   L(i) = 24 + ((8 + (i - 40) mod 8) << (1 + (i - 40) div 8)) for i >= 40,
// strictly increasing from 0 to L(255) = 2,013,265,944. A length maps to the largest id whose
// L(id) does not exceed it (exact up to 40, rounded down above).
//
// FieldNormsWriter collects the ids of an in-memory segment, one byte list per field that
// records fieldnorms (fields_with_fieldnorms); FieldNormReader reads one field's ids back (one
// byte per document, or one constant id). All of this is single-threaded except FieldNormReader,
// which is immutable and may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "wendex/common/bytes.hpp"
#include "wendex/schema/schema.hpp"

namespace wendex {

inline constexpr std::size_t kNumFieldNormIds = 256;

// L(id) for every id.
const std::array<std::uint32_t, kNumFieldNormIds>& fieldnorm_table();

inline std::uint32_t id_to_fieldnorm(std::uint8_t id) { return fieldnorm_table()[id]; }
std::uint8_t fieldnorm_to_id(std::uint32_t length);

// Ids of the fields that record fieldnorms, in schema order: text fields whose indexing
// options have the fieldnorms flag; u64, i64, f64, bool, date, bytes and IP fields that are
// indexed with the fieldnorms flag. Facet and JSON fields never do.
std::vector<std::uint32_t> fields_with_fieldnorms(const Schema& schema);
bool records_fieldnorms(const FieldType& type);

class FieldNormsWriter {
public:
    explicit FieldNormsWriter(const Schema& schema);

    // Records document `doc`'s length for `field`. Fields without a list are ignored. A
    // document at or before one already recorded for the field is a program fault ("Cannot
    // register a given fieldnorm twice"); skipped documents read id 0.
    void record(std::uint32_t doc, std::uint32_t field, std::uint32_t length);
    // Pads every list with id 0 up to `max_doc` entries.
    void fill_up_to(std::uint32_t max_doc);
    // The list of `field`, or null when the field records no fieldnorms.
    const std::vector<std::uint8_t>* ids(std::uint32_t field) const;
    // Reserved capacity of every list, in bytes.
    std::size_t mem_usage() const;

private:
    std::vector<std::optional<std::vector<std::uint8_t>>> lists_;
};

// One field's ids in one segment: a byte per document, or one constant id for every document.
class FieldNormReader {
public:
    static FieldNormReader from_bytes(OwnedBytes ids) { return FieldNormReader(std::move(ids)); }
    static FieldNormReader constant(std::uint32_t num_docs, std::uint8_t id);

    std::uint32_t num_docs() const { return num_docs_; }
    // Precondition: doc < num_docs().
    std::uint8_t fieldnorm_id(std::uint32_t doc) const {
        return constant_ ? *constant_ : ids_[doc];
    }
    std::uint32_t fieldnorm(std::uint32_t doc) const { return id_to_fieldnorm(fieldnorm_id(doc)); }

private:
    explicit FieldNormReader(OwnedBytes ids)
        : ids_(std::move(ids)), num_docs_(static_cast<std::uint32_t>(ids_.len())) {}
    FieldNormReader(std::uint32_t num_docs, std::uint8_t id) : num_docs_(num_docs), constant_(id) {}

    OwnedBytes ids_;
    std::uint32_t num_docs_ = 0;
    std::optional<std::uint8_t> constant_;
};

}  // namespace wendex
