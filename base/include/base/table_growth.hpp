// Growing an absl hash table so that running out of memory leaves it as it was.
//
// absl's tables are not exception-safe: when the allocation of a growing table throws, the
// table keeps its new capacity over its old slots, and its destructor then reads and frees
// past them. A table that outlives a failed write (the graph's own maps, destroyed when the
// database closes) must therefore never grow inside absl: `make_table_room` grows it through a
// fresh table, which is abandoned (it holds nothing) when its allocation fails, and leaves the
// table with room for the insertions that follow, so that absl never has to grow it itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

namespace base {

// Whether `table` takes `count` elements in all without allocating: absl grows a table once
// its load would pass 7/8 of its capacity, unless tombstones fill it and at most 25/32 of it is
// live, when it drops them in place (without allocating) instead.
template <class Table>
bool table_has_room(const Table& table, std::size_t count) {
    const std::size_t capacity = table.capacity();
    return capacity > 16 && count * 32 <= capacity * 25;
}

// Makes room in `table` for `count` elements in all (at least doubling it when it must grow).
// Throws std::bad_alloc with `table` unchanged when memory runs out.
template <class Table>
void make_table_room(Table& table, std::size_t count) {
    static_assert(std::is_nothrow_move_constructible_v<typename Table::value_type> ||
                      std::is_nothrow_copy_constructible_v<typename Table::value_type>,
                  "moving the elements to the grown table must not fail");
    if (table_has_room(table, count)) return;
    const std::size_t wanted = std::max({count, 2 * table.size(), std::size_t{32}});
    alignas(Table) std::byte room[sizeof(Table)];
    Table* fresh = ::new (room) Table(std::size_t{0}, table.hash_function(), table.key_eq(), table.get_allocator());
    // An allocation that throws here leaves `fresh` without storage of its own: it is left as it
    // is, never destroyed (its destructor would read the capacity the failed growth set).
    fresh->reserve(wanted + wanted / 8 + 1);
    for (auto& element : table) fresh->insert(std::move(element));
    table.swap(*fresh);
    fresh->~Table();
}

}  // namespace base
