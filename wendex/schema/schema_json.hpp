// JSON form of a Schema: the value of "schema" in "meta.json".
//
// An array with one object per field in id order: {"name": ..., "type": <tag>, "options": {...}}.
// Written option members, in order (others are left out):
//   text:        "indexing" (only when indexed), "stored", "fast", "coerce" (only when true)
//   u64/i64/f64/bool: "indexed", "fieldnorms", "fast", "stored", "coerce" (only when true)
//   date:        "indexed", "fieldnorms", "fast", "stored", "precision"
//   facet:       "stored"
//   bytes:       "indexed", "fieldnorms", "fast", "stored"
//   json_object: "stored", "indexing" (null when absent), "fast", "expand_dots_enabled"
//   ip_addr:     "fast", "stored", "indexed", "fieldnorms"
//   indexing:    "record" ("basic"|"freq"|"position"), "fieldnorms", "tokenizer"
//   text/json fast option: true/false, or {"with_tokenizer": name}
// The reader also takes members in any order, skips unknown members, takes option and indexing
// records as arrays in declared order, tags as {"name": null}, fills defaults of missing optional
// members and refuses everything else with the engine's texts ("missing field `x`",
// "duplicate field `x`", "unknown variant ...", "invalid type: ..., expected struct X", ...).
// A schema whose entries repeat a name is refused with "Field already exists in schema <name>".
#pragma once

#include "base/result.hpp"
#include "wendex/common/json.hpp"
#include "wendex/schema/schema.hpp"

namespace wendex {

// Writes the schema array at the writer's current position (pretty or compact as the writer is).
void write_schema_json(const Schema& schema, json::Writer& writer);
// Reads a schema from the parsed "schema" value; fields get ids in array order.
base::Result<Schema, json::Error> read_schema_json(const json::Value& value);

}  // namespace wendex
