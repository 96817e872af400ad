// Checking a document against the schema before it is indexed.
#include "wendex/indexer/document_check.hpp"

#include <fmt/format.h>

#include "wendex/schema/term.hpp"
#include "wendex/stacker/arena_hashmap.hpp"

namespace wendex {

namespace {

// Field id (4 bytes) + value must fit the term index's 16-bit key length.
constexpr std::size_t kMaxTermValueLen = stacker::kMaxKeyLen - 4;
// A fast value is measured alone, without the field id that takes 4 bytes of a term's key.
constexpr std::size_t kMaxFastValueLen = stacker::kMaxKeyLen;
constexpr std::uint64_t kMaxPosition = std::uint64_t{1} << 31;

WendexError too_deep(const FieldEntry& entry) {
    return WendexError::invalid_argument(fmt::format(
        "A value of field {} is nested deeper than {} levels", entry.name, kMaxValueDepth));
}

WendexError too_long(const FieldEntry& entry, std::size_t len, std::size_t limit) {
    return WendexError::invalid_argument(fmt::format(
        "A value of field {} is {} bytes long; terms and fast values hold at most {} bytes",
        entry.name, len, limit));
}

std::string_view leaf_kind_name(LeafKind kind) {
    switch (kind) {
        case LeafKind::Facet: return "facet";
        case LeafKind::Bytes: return "bytes";
        case LeafKind::IpAddr: return "IP address";
        case LeafKind::PreTokStr: return "pre-tokenized text";
        default: return "other";
    }
}

// Judges one document entry against its field. It holds only references and records nothing, so a
// refusal has nothing to undo. Enter through check(), as the other recursive methods rely on its
// depth test.
struct Checker {
    const FieldEntry& entry;
    const tokenizer::TokenizerManager& fast_tokenizers;

    // Null for a field that is neither text nor JSON. check_json uses the result untested, so it
    // may be called for JSON fields only.
    const FastFieldTextOptions* fast_text() const {
        if (const auto* text = entry.field_type.text_options()) return &text->fast;
        if (const auto* json = entry.field_type.json_object_options()) return &json->fast;
        return nullptr;
    }

    // What counts is each value the column would hold: the whole text without a tokenizer, each
    // token with one. A 70,000-byte text of short words thus passes with a tokenizer that splits
    // on spaces and fails without one.
    WendexResult<void> check_fast_text(std::string_view text) const {
        const FastFieldTextOptions* fast = fast_text();
        if (fast == nullptr || !fast->is_fast() || text.size() <= kMaxFastValueLen) return {};
        if (!fast->with_tokenizer_form) return base::fail(too_long(entry, text.size(), kMaxFastValueLen));
        auto analyzer = fast_tokenizers.get(fast->with_tokenizer.name());
        if (!analyzer) return {};
        auto stream = analyzer->token_stream(text);
        while (stream.advance()) {
            if (stream.token().text.size() > kMaxFastValueLen) {
                return base::fail(too_long(entry, stream.token().text.size(), kMaxFastValueLen));
            }
        }
        return {};
    }

    WendexResult<void> check_pre_tokenized(const tokenizer::PreTokenizedString& value) const {
        for (const auto& token : value.tokens) {
            // Both parts are bounded before they are added, so the sum stays below 2^32 and cannot
            // wrap in 32 bits. Position 2^31 - 2 with length 1 passes; with length 2 it is
            // refused.
            if (token.position >= kMaxPosition || token.position_length >= kMaxPosition ||
                token.position + token.position_length >= kMaxPosition) {
                return base::fail(WendexError::invalid_argument(fmt::format(
                    "A pre-tokenized token of field {} has position {}; positions must stay "
                    "below 2^31",
                    entry.name, token.position)));
            }
            // The tokens arrive ready-made, so each is measured as it is and the field's fast
            // tokenizer is not consulted.
            const FastFieldTextOptions* fast = fast_text();
            if (fast && fast->is_fast() && token.text.size() > kMaxFastValueLen) {
                return base::fail(too_long(entry, token.text.size(), kMaxFastValueLen));
            }
        }
        return {};
    }

    // An array passes only if each of its elements does, at whatever nesting; an object is not
    // entered.
    WendexResult<void> check_text(const ValueView& value) const {
        if (value.form() == ValueView::Form::Array) {
            for (auto it = value.array_iter(); auto element = it.next();) TRY(check_text(*element));
            return {};
        }
        if (!value.is_leaf()) return {};
        if (value.leaf_kind() == LeafKind::Str) return check_fast_text(value.as_str());
        if (value.leaf_kind() == LeafKind::PreTokStr) return check_pre_tokenized(value.as_pre_tok_str());
        return {};
    }

    // `path_len` is the length of the column name so far: the field name, then one byte plus the
    // key for each object level. In a field `attrs`, key `color` gives 5 + 1 + 5 = 11, and `rgb`
    // below it 11 + 1 + 3 = 15.
    WendexResult<void> check_json(const ValueView& value, std::size_t path_len) const {
        switch (value.form()) {
            case ValueView::Form::Object:
                for (auto it = value.object_iter(); auto item = it.next();) {
                    const std::size_t child_len = path_len + 1 + item->first.size();
                    const FastFieldTextOptions* fast = fast_text();
                    // Tested at inner objects too, not just at leaves; as names only grow
                    // downwards, one that is too long is refused before its subtree is walked.
                    if (fast->is_fast() && child_len > kMaxFastValueLen) {
                        return base::fail(too_long(entry, child_len, kMaxFastValueLen));
                    }
                    TRY(check_json(item->second, child_len));
                }
                return {};
            case ValueView::Form::Array:
                for (auto it = value.array_iter(); auto element = it.next();) {
                    // Elements share the array's path, so an array adds nothing to the name.
                    TRY(check_json(*element, path_len));
                }
                return {};
            case ValueView::Form::Leaf: break;
        }
        switch (value.leaf_kind()) {
            case LeafKind::Facet:
            case LeafKind::Bytes:
            case LeafKind::IpAddr:
            case LeafKind::PreTokStr:
                return base::fail(WendexError::schema_error(fmt::format(
                    "Json field {} cannot hold a {} value", entry.name, leaf_kind_name(value.leaf_kind()))));
            case LeafKind::Str: return check_fast_text(value.as_str());
            default: return {};
        }
    }

    // Recursion stops at the bound, so a hostile depth cannot exhaust the stack here either.
    WendexResult<void> check_depth(const ValueView& value, std::size_t depth) const {
        if (value.form() == ValueView::Form::Leaf) return {};
        // `depth` counts the arrays and objects around the value. 128 nested arrays pass, the
        // innermost being at depth 127, and a leaf inside it has already returned above; a 129th
        // array is refused even if empty.
        if (depth >= kMaxValueDepth) return base::fail(too_deep(entry));
        if (value.form() == ValueView::Form::Array) {
            for (auto it = value.array_iter(); auto element = it.next();) TRY(check_depth(*element, depth + 1));
        } else {
            for (auto it = value.object_iter(); auto item = it.next();) TRY(check_depth(item->second, depth + 1));
        }
        return {};
    }

    WendexResult<void> check(const ValueView& value) const {
        // Comes before all else, since check_text and check_json recurse without a bound of their
        // own.
        TRY(check_depth(value, 0));
        const FieldType& type = entry.field_type;
        // Placeholders: each case below either returns or sets both.
        LeafKind expected = LeafKind::Null;
        ValueType value_type = ValueType::U64;
        switch (type.kind()) {
            case FieldType::Kind::Str: return check_text(value);
            case FieldType::Kind::JsonObject: return check_json(value, entry.name.size());
            case FieldType::Kind::U64: expected = LeafKind::U64; value_type = ValueType::U64; break;
            case FieldType::Kind::I64: expected = LeafKind::I64; value_type = ValueType::I64; break;
            case FieldType::Kind::F64: expected = LeafKind::F64; value_type = ValueType::F64; break;
            case FieldType::Kind::Bool: expected = LeafKind::Bool; value_type = ValueType::Bool; break;
            case FieldType::Kind::Date: expected = LeafKind::Date; value_type = ValueType::Date; break;
            case FieldType::Kind::Facet: expected = LeafKind::Facet; value_type = ValueType::Facet; break;
            case FieldType::Kind::Bytes: expected = LeafKind::Bytes; value_type = ValueType::Bytes; break;
            case FieldType::Kind::IpAddr: expected = LeafKind::IpAddr; value_type = ValueType::IpAddr; break;
        }
        // Kinds must match exactly, without conversion: an I64 leaf is refused in a u64 field even
        // when its value is positive.
        if (!value.is_leaf() || value.leaf_kind() != expected) {
            return base::fail(WendexError::schema_error(
                fmt::format("Expected a {} for field {}", value_type_name(value_type), entry.name)));
        }
        if (expected == LeafKind::Facet && value.as_str().size() > kMaxTermValueLen) {
            return base::fail(too_long(entry, value.as_str().size(), kMaxTermValueLen));
        }
        if (expected == LeafKind::Bytes) {
            const std::size_t len = value.as_bytes().size();
            // The two limits differ by the field id: a value of 65,533 bytes is refused if the
            // field is indexed, but passes if it is only fast.
            if (type.is_indexed() && len > kMaxTermValueLen) {
                return base::fail(too_long(entry, len, kMaxTermValueLen));
            }
            if (type.is_fast() && len > kMaxFastValueLen) {
                return base::fail(too_long(entry, len, kMaxFastValueLen));
            }
        }
        return {};
    }
};

}  // namespace

// Stops at the first refusal, in entry order. IndexWriter::add_document calls it before taking an
// opstamp, so a refused document uses up no stamp.
WendexResult<void> check_document(const Schema& schema, const Document& doc,
                                  const tokenizer::TokenizerManager& fast_field_tokenizers) {
    for (std::size_t i = 0; i < doc.num_entries(); ++i) {
        const auto [field, value] = doc.entry(i);
        // Must precede the field_entry call below, which looks the field up in the schema.
        if (field.field_id() >= schema.num_fields()) {
            return base::fail(WendexError::schema_error(
                fmt::format("The document has a value for field id {}, which is not in the schema",
                            field.field_id())));
        }
        Checker checker{schema.field_entry(field), fast_field_tokenizers};
        TRY(checker.check(value));
    }
    return {};
}

}  // namespace wendex
