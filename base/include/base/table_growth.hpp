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
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace base {

// Whether `table` takes `count` elements in all without allocating: absl grows a table once
// its load would pass 7/8 of its capacity, unless tombstones fill it and at most 25/32 of it is
// live, when it drops them in place (without allocating) instead.
template <class Table>
bool table_has_room(const Table& table, std::size_t count) {
    const std::size_t capacity = table.capacity();
    return capacity > 16 && count * 32 <= capacity * 25;
}

namespace detail {

template <class Table>
constexpr bool table_elements_move_without_throwing() {
    if constexpr (requires { typename Table::mapped_type; })
        return std::is_nothrow_move_constructible_v<typename Table::key_type> &&
               std::is_nothrow_move_constructible_v<typename Table::mapped_type>;
    else
        return std::is_nothrow_move_constructible_v<typename Table::key_type>;
}

}  // namespace detail

// Makes room in `table` (a flat table: a node table would allocate its elements anew) for
// `count` elements in all (at least doubling it when it must grow). Throws std::bad_alloc with
// `table` unchanged when memory runs out.
template <class Table>
void make_table_room(Table& table, std::size_t count) {
    static_assert(detail::table_elements_move_without_throwing<Table>(),
                  "moving the elements to the grown table must not fail");
    if (table_has_room(table, count)) return;
    const std::size_t wanted = std::max({count, 2 * table.size(), std::size_t{32}});
    alignas(Table) std::byte room[sizeof(Table)];
    Table* fresh = ::new (room) Table(std::size_t{0}, table.hash_function(), table.key_eq(), table.get_allocator());
    // An allocation that throws here leaves `fresh` without storage of its own: it is left as it
    // is, never destroyed (its destructor would read the capacity the failed growth set).
    fresh->reserve(wanted + wanted / 8 + 1);
    if constexpr (std::is_nothrow_move_constructible_v<typename Table::value_type>) {
        // One move each (a const key that cannot throw, such as an id, is copied).
        for (auto& element : table) fresh->insert(std::move(element));
    } else {
        // A map's element holds its key const, so moving the element would copy a key that may
        // throw (a text): the elements move over in node handles instead, which move the key
        // itself. Taking one out of the table leaves the others where they are.
        for (auto it = table.begin(), end = table.end(); it != end;) {
            auto next = std::next(it);
            fresh->insert(table.extract(it));
            it = next;
        }
    }
    table.swap(*fresh);
    fresh->~Table();
}

// An absl flat table (flat_hash_map or flat_hash_set) that never grows inside absl: every
// insertion first makes room through make_table_room, and a copy is built into a table sized
// beforehand. A failed allocation then throws std::bad_alloc and leaves the table whole, so it
// can be used again or destroyed while the error unwinds. The check before an insertion that
// needs no room is a capacity load and a multiplication.
//
// absl marks a slot full before it builds the element there, so an element whose building
// throws (a text key copied in, a node of a node table) breaks the table as a failed growth
// does: each insertion here only compiles where building its element cannot throw.
//
// A table that has never held anything takes room for 32 elements at its first insertion:
// meant for tables that may grow large, not for many tiny ones.
template <class Table>
class GrowthSafe : public Table {
public:
    using typename Table::const_iterator;
    using typename Table::key_type;
    using typename Table::value_type;
    static_assert(std::is_nothrow_copy_constructible_v<value_type>,
                  "a copy of the table must not fail halfway through building an element");

    // absl's own constructors size a table for what they are given before filling it.
    using Table::Table;

    GrowthSafe() = default;
    GrowthSafe(GrowthSafe&&) noexcept = default;
    GrowthSafe& operator=(GrowthSafe&&) noexcept = default;
    GrowthSafe(const GrowthSafe& other)
        : Table(std::size_t{0}, other.hash_function(), other.key_eq(), other.get_allocator()) {
        make_table_room(table(), other.size());
        for (const auto& element : other) Table::insert(element);
    }
    GrowthSafe& operator=(const GrowthSafe& other) {
        if (this != &other) {
            GrowthSafe copy(other);
            this->swap(copy);
        }
        return *this;
    }
    ~GrowthSafe() = default;

    template <class... Args>
        requires std::is_nothrow_constructible_v<value_type, Args&&...>
    decltype(auto) insert(Args&&... args) {
        room(1);
        return Table::insert(std::forward<Args>(args)...);
    }
    decltype(auto) insert(value_type&& value) {
        room(1);
        return Table::insert(std::move(value));
    }
    decltype(auto) insert(const value_type& value) {
        room(1);
        return Table::insert(value);
    }
    template <class Iterator>
    void insert(Iterator first, Iterator last) {
        for (; first != last; ++first) insert(*first);
    }
    void insert(std::initializer_list<value_type> values) {
        room(values.size());
        for (const value_type& value : values) Table::insert(value);
    }
    template <class... Args>
        requires std::is_nothrow_constructible_v<value_type, Args&&...>
    decltype(auto) emplace(Args&&... args) {
        room(1);
        return Table::emplace(std::forward<Args>(args)...);
    }
    template <class... Args>
        requires std::is_nothrow_constructible_v<value_type, Args&&...>
    decltype(auto) emplace_hint(const_iterator hint, Args&&... args) {
        room(1);
        return Table::emplace_hint(hint, std::forward<Args>(args)...);
    }
    template <class Key, class... Args>
        requires std::is_nothrow_constructible_v<key_type, Key&&> &&
                 std::is_nothrow_constructible_v<typename Table::mapped_type, Args&&...>
    decltype(auto) try_emplace(Key&& key, Args&&... args) {
        room(1);
        return Table::try_emplace(std::forward<Key>(key), std::forward<Args>(args)...);
    }
    template <class Key, class Mapped>
        requires std::is_nothrow_constructible_v<key_type, Key&&> &&
                 std::is_nothrow_constructible_v<typename Table::mapped_type, Mapped&&>
    decltype(auto) insert_or_assign(Key&& key, Mapped&& mapped) {
        room(1);
        return Table::insert_or_assign(std::forward<Key>(key), std::forward<Mapped>(mapped));
    }
    template <class Key>
        requires std::is_nothrow_constructible_v<key_type, Key&&> &&
                 std::is_nothrow_default_constructible_v<typename Table::mapped_type>
    decltype(auto) operator[](Key&& key) {
        room(1);
        return Table::operator[](std::forward<Key>(key));
    }
    void reserve(std::size_t count) { make_table_room(table(), count); }

private:
    Table& table() { return *this; }
    void room(std::size_t more) { make_table_room(table(), this->size() + more); }
};

}  // namespace base
