// Growing an absl hash table so that running out of memory leaves it as it was.
//
// absl's tables are not exception-safe: when the allocation of a growing table throws, the
// table keeps its new capacity over its old slots, and its destructor then reads and frees
// past them (destroying elements that were never built; a table whose first allocation failed
// frees absl's static empty group). So even a table that is only destroyed while the error
// unwinds may abort the process, unless it had storage before and its elements need no
// destruction. A table that may grow large (the graph's own maps, a text-keyed index, a
// temporary sized from the input) must therefore never grow inside absl: `make_table_room`
// grows it through a fresh table, which is abandoned (it holds nothing) when its allocation
// fails, and leaves the table with room for the insertions that follow, so that absl never has
// to grow it itself.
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
constexpr bool is_map_table() {
    return requires { typename Table::mapped_type; };
}

template <class Table>
constexpr bool table_elements_move_without_throwing() {
    if constexpr (is_map_table<Table>())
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
// does. Each insertion here therefore builds in the table only what cannot throw: a text key
// comes in built (moved in, or built from its view by `find_or_emplace`), and an element given
// by reference whose copy may throw is copied outside the table first and moved in. An
// insertion that would build a text in the table (a try_emplace from a string_view) does not
// compile.
//
// A table that has never held anything takes room for 32 elements at its first insertion:
// meant for tables that may grow large, not for many tiny ones.
template <class Table>
class GrowthSafe : public Table {
public:
    using typename Table::const_iterator;
    using typename Table::iterator;
    using typename Table::key_type;
    using typename Table::value_type;

    // absl's own constructors size a table for what they are given before filling it (those
    // that copy elements in are only safe for elements whose copy cannot throw).
    using Table::Table;

    GrowthSafe() = default;
    GrowthSafe(GrowthSafe&&) noexcept = default;
    GrowthSafe& operator=(GrowthSafe&&) noexcept = default;
    GrowthSafe(const GrowthSafe& other)
        requires std::is_copy_constructible_v<value_type>
        : Table(std::size_t{0}, other.hash_function(), other.key_eq(), other.get_allocator()) {
        make_table_room(table(), other.size());
        for (const auto& element : other) insert(element);
    }
    GrowthSafe& operator=(const GrowthSafe& other)
        requires std::is_copy_constructible_v<value_type>
    {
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
    std::pair<iterator, bool> insert(value_type&& value) {
        if constexpr (std::is_nothrow_move_constructible_v<value_type>) {
            room(1);
            return Table::insert(std::move(value));
        } else {
            return insert_built(std::move(value));  // a map's key is const: it is copied
        }
    }
    std::pair<iterator, bool> insert(const value_type& value) {
        if constexpr (std::is_nothrow_copy_constructible_v<value_type>) {
            room(1);
            return Table::insert(value);
        } else {
            return insert_built(value);
        }
    }
    template <class Iterator>
    void insert(Iterator first, Iterator last) {
        for (; first != last; ++first) insert(*first);
    }
    void insert(std::initializer_list<value_type> values) {
        room(values.size());
        for (const value_type& value : values) insert(value);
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

    // The element whose key `key` views (a text key found by a string_view, say), inserted when
    // there is none: its key built from the view outside the table, once, and a map's value
    // from `args` (outside as well where that may throw: an absl table, say). As try_emplace:
    // the element and whether it was inserted. Building the key may throw (the table is not yet
    // touched), so this is the insertion by view of a text.
    template <class View, class... Args>
        requires std::is_constructible_v<key_type, const View&> && (detail::is_map_table<Table>() || sizeof...(Args) == 0)
    std::pair<iterator, bool> find_or_emplace(const View& key, Args&&... args) {
        if (const auto it = this->find(key); it != this->end()) return {it, false};
        key_type built(key);
        room(1);
        if constexpr (!detail::is_map_table<Table>()) {
            return Table::insert(std::move(built));
        } else if constexpr (std::is_nothrow_constructible_v<typename Table::mapped_type, Args&&...>) {
            return Table::try_emplace(std::move(built), std::forward<Args>(args)...);
        } else {
            typename Table::mapped_type value(std::forward<Args>(args)...);
            return Table::try_emplace(std::move(built), std::move(value));
        }
    }

private:
    Table& table() { return *this; }
    void room(std::size_t more) { make_table_room(table(), this->size() + more); }
    // Inserts `value`, whose copy may throw: its key (and a map's value, moved from an rvalue)
    // are copied outside the table, then moved in (a move of either cannot throw:
    // make_table_room asks as much).
    template <class Element>
    std::pair<iterator, bool> insert_built(Element&& value) {
        if constexpr (detail::is_map_table<Table>()) {
            key_type key(value.first);
            typename Table::mapped_type mapped(std::forward<Element>(value).second);
            room(1);
            return Table::try_emplace(std::move(key), std::move(mapped));
        } else {
            key_type key(value);
            room(1);
            return Table::insert(std::move(key));
        }
    }
};

}  // namespace base
