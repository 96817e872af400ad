// Test support for damaged files: a schema and documents that fill every component, and random
// damage of a file's bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "wendex/index/index.hpp"

namespace wendex::testing {

// Every kind of component: text with positions and a fast column, a u64 with fieldnorms, a JSON
// field with positions and fast columns, and a facet.
inline Schema damage_schema() {
    SchemaBuilder builder;
    TextFieldIndexing positions{RecordOption::WithFreqsAndPositions, true, TokenizerName()};
    builder.add_text_field("body", TextOptions{positions, true, FastFieldTextOptions::is_enabled(true), false});
    builder.add_field({"n", FieldType::u64({.indexed = true, .fieldnorms = true, .fast = true, .stored = true})});
    JsonObjectOptions json;
    json.indexing = positions;
    json.fast = FastFieldTextOptions::is_enabled(true);
    builder.add_field({"json", FieldType::json_object(json)});
    builder.add_field({"tags", FieldType::facet({.stored = true})});
    return std::move(builder).build();
}

inline std::vector<Document> damage_docs(std::mt19937_64& rng, std::size_t n) {
    std::vector<Document> docs(n);
    for (auto& doc : docs) {
        std::string body;
        for (int w = 0; w < 1 + static_cast<int>(rng() % 12); ++w) body += "w" + std::to_string(rng() % 40) + " ";
        doc.add_entry(Field(0), ValueView::str(body));
        doc.add_entry(Field(1), ValueView::u64(rng() % 100));
        doc.add_entry(Field(2), OwnedValue::object({{"k", OwnedValue::u64(rng() % 9)},
                                                    {"s", OwnedValue::str("a b")}}).view());
        doc.add_entry(Field(3), ValueView::facet("c" + std::to_string(rng() % 3) + '\0' + "x"));
    }
    return docs;
}

// Flips a few bytes, overwrites a short run or cuts the file at a random length. The last 100
// bytes (the footer) are left alone by flips and overwrites so that the body gets read.
inline void damage_bytes(std::mt19937_64& rng, std::vector<std::uint8_t>& bytes) {
    const std::size_t body = bytes.size() > 100 ? bytes.size() - 100 : bytes.size();
    switch (rng() % 4) {
        case 0:
        case 1:
            for (int k = 0; k < 1 + static_cast<int>(rng() % 8); ++k) {
                bytes[rng() % body] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            }
            break;
        case 2: {
            const std::size_t at = rng() % body;
            for (std::size_t k = at; k < std::min(body, at + 1 + rng() % 16); ++k) {
                bytes[k] = static_cast<std::uint8_t>(rng());
            }
            break;
        }
        case 3: bytes.resize(rng() % bytes.size()); break;
    }
}

}  // namespace wendex::testing
