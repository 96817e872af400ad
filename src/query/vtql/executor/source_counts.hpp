// Counts of one-hop matches per group of source nodes, for an aggregation that reads nothing of
// a match but its source: `FIND a.city, count(r) FROM (a:Person)-[r:KNOWS]->(b) GROUP BY a.city`.
//
// The matches themselves are never built. One scan of the node tree tells, for every stored
// node, whether it is a source (of the source label, passing the WHERE conditions on the source)
// and which group its grouped values fall in, and whether it can be a neighbour (decodable, of
// the target label, passing the conditions on the target); one scan of the
// adjacency keys then counts, per group, the entries of the edge type whose two ends pass (with
// a WHERE on an edge property, one scan of the edge tree, whose records hold the ends, the type
// and the property, counts the edges that pass it instead, as EdgeScanStream reads them). Both
// scans of a large graph run in parts, ranges of the first id byte, on tasks of the runtime's
// blocking pool (the caller takes the last part and waits for the others).
//
// The counts equal those of the traversal (TraverseStream) over the source scan for the same
// pattern: an adjacency entry is counted when its node is a source, its type is the pattern's
// (any type without one; a type id with no name fails as there: "Unknown edge type id {} in the
// adjacency"), and the node at its other end is stored, readable and of the target label. A
// source record that cannot be decoded fails the query with the decoder's error, as the source
// scan would. Reads are not a snapshot, as for every read of a statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "graph/graph.hpp"
#include "query/vtql/executor/operators.hpp"
#include "query/vtql/executor/pattern_aggregation.hpp"
#include "query/vtql/executor/reads.hpp"
#include "query/vtql/parser/ast.hpp"

namespace vetchdb::query::vtql::executor {

// What the counting road reads: the pattern's ends and edge, and the grouped expressions (each
// reads only the source variable).
struct SourceCountPlan {
    std::optional<std::string> source_label;
    PropertySelection source_selection = PropertySelection::all();
    parser::Direction direction = parser::Direction::Outgoing;
    std::optional<std::string> edge_type;
    std::optional<std::string> target_label;
    PropertySelection target_selection = PropertySelection::all();
    std::vector<parser::Expression> group_by;
    PatternVariables variables;
    // A WHERE conjunct that compares an edge property with a literal: the edges are then read
    // from the edge tree (the record holds the ends, the type and the property) instead of the
    // adjacency keys, an edge without the property never counted.
    std::optional<TraverseStream::Spec::EdgeTest> edge_test;
    // The WHERE conjuncts that read one end only (`b.age > 30`, `a.city = 'Oslo'`): decided
    // once per stored node while the nodes are read, not once per match.
    std::vector<parser::Expression> source_conditions;
    std::vector<parser::Expression> target_conditions;
};

// The counting road's plan for a one-hop aggregation whose result does not depend on the order
// of its matches (aggregation_ignores_match_order) and uses no algorithm values, or none when
// the query reads more of a match than its source: a WHERE other than a chain of AND whose
// conjuncts are at most one comparison of an edge property with a literal and conditions that
// each read one end only and call no function, a property map on any element, a count of anything but nothing, *
// or a bare variable (in the projections or in HAVING), a grouped expression that reads another
// variable or calls a function, or two ends of one name.
std::optional<SourceCountPlan> source_count_plan(const parser::Query& query, const PatternVariables& variables,
                                                 const QueryReads& reads);

// The matches of the plan's pattern over every source, one per group of sources that has any:
// the group's first source in scan order (decoded with the source selection; the neighbour an
// empty node, the edge an empty edge) with the number of matches of all its sources. The nodes
// are read in `parts` ranges of the first id byte (1 to 16), all but the last on blocking-pool
// tasks; the edges (or adjacency keys) by `threads` threads (1 to 16) over `ranges` ranges of
// their keys (one on one thread; else 16 to 256, rounded up to a power of two).
// Errors: the first failing range's storage or decoding error (in key order); a failed task
// "source count join error: {}".
DbResult<std::vector<CountedMatch>> count_matches_by_source_group(const Graph& graph, const SourceCountPlan& plan,
                                                                  unsigned parts, unsigned threads, unsigned ranges);

// The parts the road reads a graph of `nodes` stored nodes in, and the threads it counts
// `edges` stored edges on. A large graph is read in at least `threads` parts (at most 16),
// more when that makes its node tables an eighth smaller or more: every edge looks up two
// nodes at random in them, and a table grows in powers of two, so a part count a little above
// the threads can halve every table (100k nodes take two thirds of the room in 8 parts that
// they take in 6).
unsigned source_count_parts(std::uint64_t nodes, unsigned threads);
unsigned source_count_threads(std::uint64_t edges);
// The ranges the threads count `edges` stored edges in, taking the next range as they finish:
// the last round leaves threads idle for up to a range's time, a sixteenth of the work in 16
// ranges (16 on 6 threads take 3 rounds where 2.67 would do), a sixty-fourth in the 64 that a
// graph of 2^18 edges or more takes. A range costs a seek or a few, nothing beside the 4096
// edges or more it then holds, but a good part of a small graph's time.
unsigned source_count_ranges(std::uint64_t edges);
// The slots of a part's node table for `nodes` stored nodes read in `parts` parts.
std::uint64_t source_count_table_slots(std::uint64_t nodes, unsigned parts);

}  // namespace vetchdb::query::vtql::executor
