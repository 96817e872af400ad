// Fieldnorm ids and the fieldnorm writer.
#include "wendex/fieldnorm/fieldnorm.hpp"

#include <algorithm>

#include "wendex/common/fault.hpp"

namespace wendex {

namespace {

// Converts field lengths to one-byte ids through a table built once, and collects those ids per
// field and document. records_fieldnorms decides which fields get a list in FieldNormsWriter; the
// others hold an empty optional that the methods pass over. For each field, record must be called
// with rising document ids, and fill_up_to then pads the lists to the segment's size.
std::array<std::uint32_t, kNumFieldNormIds> build_table() {
    std::array<std::uint32_t, kNumFieldNormIds> table{};
    for (std::uint32_t i = 0; i < kNumFieldNormIds; ++i) {
        if (i < 40) {
            table[i] = i;
        } else {
            const std::uint32_t k = i - 40;
            // Steps come in groups of eight, and their width doubles per group: id 40 gives 24 +
            // (8 << 1) = 40, id 47 gives 54, id 48 gives 24 + (8 << 2) = 56, then 60.
            table[i] = 24 + ((8 + k % 8) << (1 + k / 8));
        }
    }
    return table;
}

}  // namespace

bool records_fieldnorms(const FieldType& type) {
    switch (type.kind()) {
        case FieldType::Kind::Facet:
        case FieldType::Kind::JsonObject: return false;
        case FieldType::Kind::Str: {
            const auto& indexing = type.text_options()->indexing;
            return indexing && indexing->fieldnorms;
        }
        default: return type.is_indexed() && type.has_fieldnorms();
    }
}

const std::array<std::uint32_t, kNumFieldNormIds>& fieldnorm_table() {
    static const std::array<std::uint32_t, kNumFieldNormIds> table = build_table();
    return table;
}

std::uint8_t fieldnorm_to_id(std::uint32_t length) {
    // Length 100 lies between 96 (id 57) and 104 (id 58), so the search stops at 58 and the result
    // is 57. Lengths beyond the last entry reach the end, 256, and get 255.
    const auto& table = fieldnorm_table();
    // The first entry greater than the length, minus one; table[0] == 0 keeps this >= 0.
    const auto it = std::upper_bound(table.begin(), table.end(), length);
    return static_cast<std::uint8_t>((it - table.begin()) - 1);
}

std::vector<std::uint32_t> fields_with_fieldnorms(const Schema& schema) {
    std::vector<std::uint32_t> out;
    for (const auto& [field, entry] : schema.fields()) {
        if (records_fieldnorms(entry->field_type)) out.push_back(field.field_id());
    }
    return out;
}

FieldNormsWriter::FieldNormsWriter(const Schema& schema) : lists_(schema.num_fields()) {
    for (std::uint32_t field : fields_with_fieldnorms(schema)) {
        lists_[field].emplace();
        lists_[field]->reserve(1000);
    }
}

void FieldNormsWriter::record(std::uint32_t doc, std::uint32_t field, std::uint32_t length) {
    if (field >= lists_.size() || !lists_[field]) return;
    auto& list = *lists_[field];
    // A list's index is the document id, so its size is the lowest id still free. Recording
    // document 5 in an empty list first adds five zeros.
    if (doc < list.size()) fault("Cannot register a given fieldnorm twice");
    list.resize(doc, 0);
    list.push_back(fieldnorm_to_id(length));
}

void FieldNormsWriter::fill_up_to(std::uint32_t max_doc) {
    for (auto& list : lists_) {
        // Lists that are already longer are left as they are, since resize would cut them.
        if (list && list->size() < max_doc) list->resize(max_doc, 0);
    }
}

const std::vector<std::uint8_t>* FieldNormsWriter::ids(std::uint32_t field) const {
    if (field >= lists_.size() || !lists_[field]) return nullptr;
    return &*lists_[field];
}

std::size_t FieldNormsWriter::mem_usage() const {
    std::size_t total = 0;
    for (const auto& list : lists_) {
        if (list) total += list->capacity();
    }
    return total;
}

FieldNormReader FieldNormReader::constant(std::uint32_t num_docs, std::uint8_t id) {
    return FieldNormReader(num_docs, id);
}

}  // namespace wendex
