// Growing the graph's hash tables outside absl: a growth that runs out of memory leaves the table
// whole, and the insertions it made room for allocate nothing (so absl never grows the table
// itself, which would leave it broken if that allocation failed).
#include <gtest/gtest.h>

#include <absl/container/flat_hash_map.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/table_growth.hpp"

namespace {

// Counts allocations and fails every one while `fail` is set, and every one past the first
// `limit`.
struct Budget {
    std::size_t allocations = 0;
    bool fail = false;
    std::size_t limit = SIZE_MAX;
};

template <class T>
struct FailingAllocator {
    using value_type = T;
    Budget* budget;
    explicit FailingAllocator(Budget* b) : budget(b) {}
    template <class U>
    FailingAllocator(const FailingAllocator<U>& other) : budget(other.budget) {}
    T* allocate(std::size_t n) {
        if (budget->fail || budget->allocations >= budget->limit) throw std::bad_alloc();
        ++budget->allocations;
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) { std::allocator<T>{}.deallocate(p, n); }
    template <class U>
    bool operator==(const FailingAllocator<U>& other) const { return budget == other.budget; }
};

using Table = absl::flat_hash_map<std::uint64_t, std::uint64_t, absl::Hash<std::uint64_t>, std::equal_to<>,
                                  FailingAllocator<std::pair<const std::uint64_t, std::uint64_t>>>;

TEST(TableGrowth, AFailedGrowthLeavesTheTableWholeAndTheRoomMadeTakesInsertionsWithoutAllocating) {
    Budget budget;
    Table table(std::size_t{0}, absl::Hash<std::uint64_t>{}, std::equal_to<>{},
                FailingAllocator<std::pair<const std::uint64_t, std::uint64_t>>(&budget));
    std::uint64_t next = 0;
    for (const std::size_t batch : {1, 7, 100, 1000, 5000}) {
        // A batch that needs more room than the table has: the growth fails and nothing changes.
        const std::size_t wanted = table.size() + batch;
        if (!base::table_has_room(table, wanted)) {
            const std::size_t size = table.size();
            const std::size_t capacity = table.capacity();
            budget.fail = true;
            EXPECT_THROW(base::make_table_room(table, wanted), std::bad_alloc);
            budget.fail = false;
            ASSERT_EQ(table.size(), size);
            ASSERT_EQ(table.capacity(), capacity);
            for (std::uint64_t k = 0; k < next; ++k) ASSERT_EQ(table.at(k), 3 * k) << k;
        }
        base::make_table_room(table, wanted);
        EXPECT_TRUE(base::table_has_room(table, wanted));
        // Inserting what room was made for, with erasures in between (tombstones), allocates
        // nothing.
        const std::size_t before = budget.allocations;
        for (std::size_t i = 0; i < batch; ++i, ++next) {
            table.emplace(next, 3 * next);
            if (i % 3 == 2) {
                table.erase(next);
                table.emplace(next, 3 * next);
            }
        }
        EXPECT_EQ(budget.allocations, before) << "batch " << batch;
    }
    ASSERT_EQ(table.size(), next);
    for (std::uint64_t k = 0; k < next; ++k) ASSERT_EQ(table.at(k), 3 * k) << k;
}

using SafeTable = base::GrowthSafe<Table>;

// Texts whose own buffers come from a budget of their own (the table's elements come from
// another), so that building a key and growing the table can be made to fail apart.
Budget text_budget;

template <class T>
struct TextAllocator : FailingAllocator<T> {
    TextAllocator() noexcept : FailingAllocator<T>(&text_budget) {}
    template <class U>
    TextAllocator(const TextAllocator<U>&) noexcept : TextAllocator() {}
};

using Text = std::basic_string<char, std::char_traits<char>, TextAllocator<char>>;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};

using TextElement = std::pair<const Text, Text>;
using SafeTextTable = base::GrowthSafe<
    absl::flat_hash_map<Text, Text, TextHash, std::equal_to<>, FailingAllocator<TextElement>>>;

// Longer than a text kept inside its own object, so that building one allocates.
Text text_key(std::uint64_t k) { return Text("a key longer than a short text, number " + std::to_string(k)); }
Text text_value(std::uint64_t k) { return Text("the value, longer than a short text, of " + std::to_string(k)); }

void expect_text_table_holds(const SafeTextTable& table, std::uint64_t count, const char* name) {
    ASSERT_EQ(table.size(), count) << name;
    for (std::uint64_t k = 0; k < count; ++k) {
        const auto it = table.find(std::string_view(text_key(k)));
        ASSERT_NE(it, table.end()) << name << " " << k;
        ASSERT_EQ(it->second, text_value(k)) << name << " " << k;
    }
}

// Every way of putting an element into a growth-safe table: once the table is full, running out
// of memory throws and leaves it whole (absl's own growth would leave it with a capacity over
// slots it never got), and the same insertion succeeds once memory is back.
TEST(TableGrowth, EveryInsertionIntoAGrowthSafeTableSurvivesRunningOutOfMemory) {
    using Insert = std::function<void(SafeTable&, std::uint64_t)>;
    const std::vector<std::pair<const char*, Insert>> forms = {
        {"insert", [](SafeTable& t, std::uint64_t k) { t.insert({k, 3 * k}); }},
        {"insert pair", [](SafeTable& t, std::uint64_t k) { t.insert(std::pair<const std::uint64_t, std::uint64_t>(k, 3 * k)); }},
        {"insert range",
         [](SafeTable& t, std::uint64_t k) {
             const std::vector<std::pair<std::uint64_t, std::uint64_t>> one = {{k, 3 * k}};
             t.insert(one.begin(), one.end());
         }},
        {"insert list", [](SafeTable& t, std::uint64_t k) { t.insert({{k, 3 * k}}); }},
        {"emplace", [](SafeTable& t, std::uint64_t k) { t.emplace(k, 3 * k); }},
        {"emplace_hint", [](SafeTable& t, std::uint64_t k) { t.emplace_hint(t.end(), k, 3 * k); }},
        {"try_emplace", [](SafeTable& t, std::uint64_t k) { t.try_emplace(k, 3 * k); }},
        {"insert_or_assign", [](SafeTable& t, std::uint64_t k) { t.insert_or_assign(k, 3 * k); }},
        {"operator[]", [](SafeTable& t, std::uint64_t k) { t[k] = 3 * k; }},
        {"reserve", [](SafeTable& t, std::uint64_t k) {
             t.reserve(t.size() + 1);
             t.emplace(k, 3 * k);
         }},
    };
    for (const auto& [name, insert] : forms) {
        Budget budget;
        SafeTable table(std::size_t{0}, absl::Hash<std::uint64_t>{}, std::equal_to<>{},
                        FailingAllocator<std::pair<const std::uint64_t, std::uint64_t>>(&budget));
        std::uint64_t next = 0;
        for (int failures = 0; failures < 3; ++next) {
            if (!base::table_has_room(table, table.size() + 1)) {
                const std::size_t capacity = table.capacity();
                budget.fail = true;
                EXPECT_THROW(insert(table, next), std::bad_alloc) << name;
                budget.fail = false;
                ++failures;
                ASSERT_EQ(table.size(), next) << name;
                ASSERT_EQ(table.capacity(), capacity) << name;
            }
            insert(table, next);
        }
        ASSERT_EQ(table.size(), next) << name;
        for (std::uint64_t k = 0; k < next; ++k) ASSERT_EQ(table.at(k), 3 * k) << name << " " << k;
    }
}

// A copy that runs out of memory throws and leaves nothing broken behind (absl's own copy is
// destroyed with a capacity it never got); the table copied from and the one assigned to keep
// what they held.
TEST(TableGrowth, AGrowthSafeCopyThatRunsOutOfMemoryLeavesBothTablesWhole) {
    Budget budget;
    const FailingAllocator<std::pair<const std::uint64_t, std::uint64_t>> allocator(&budget);
    SafeTable from(std::size_t{0}, absl::Hash<std::uint64_t>{}, std::equal_to<>{}, allocator);
    for (std::uint64_t k = 0; k < 500; ++k) from.emplace(k, 3 * k);
    SafeTable to(std::size_t{0}, absl::Hash<std::uint64_t>{}, std::equal_to<>{}, allocator);
    to.emplace(7777, 1);
    budget.fail = true;
    EXPECT_THROW(SafeTable copy(from), std::bad_alloc);
    EXPECT_THROW(to = from, std::bad_alloc);
    budget.fail = false;
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to.at(7777), 1u);
    to = from;
    ASSERT_EQ(to.size(), 500u);
    for (std::uint64_t k = 0; k < 500; ++k) ASSERT_EQ(to.at(k), 3 * k) << k;
}

// Every way of putting an element whose key is a text into a growth-safe table, the key built
// before the insertion: a growth that runs out of memory throws and leaves the table whole, and
// so does the building of a text the insertion makes itself (a copy of an element given by
// reference, a key built from its view); the same insertion succeeds once memory is back.
TEST(TableGrowth, EveryInsertionOfATextKeyIntoAGrowthSafeTableSurvivesRunningOutOfMemory) {
    using Insert = std::function<void(SafeTextTable&, Text, Text)>;
    struct Form {
        const char* name;
        bool builds_text;  // copies or builds a text itself
        Insert insert;
    };
    const std::vector<Form> forms = {
        {"insert copy", true, [](SafeTextTable& t, Text k, Text v) {
             const TextElement element(std::move(k), std::move(v));
             t.insert(element);
         }},
        {"insert moved", true, [](SafeTextTable& t, Text k, Text v) { t.insert(TextElement(std::move(k), std::move(v))); }},
        {"insert range", true,
         [](SafeTextTable& t, Text k, Text v) {
             std::vector<TextElement> one;
             one.emplace_back(std::move(k), std::move(v));
             t.insert(one.begin(), one.end());
         }},
        {"insert list", true, [](SafeTextTable& t, Text k, Text v) { t.insert({TextElement(std::move(k), std::move(v))}); }},
        {"emplace", false, [](SafeTextTable& t, Text k, Text v) { t.emplace(std::move(k), std::move(v)); }},
        {"emplace_hint", false, [](SafeTextTable& t, Text k, Text v) { t.emplace_hint(t.end(), std::move(k), std::move(v)); }},
        {"try_emplace", false, [](SafeTextTable& t, Text k, Text v) { t.try_emplace(std::move(k), std::move(v)); }},
        {"insert_or_assign", false, [](SafeTextTable& t, Text k, Text v) { t.insert_or_assign(std::move(k), std::move(v)); }},
        {"operator[]", false, [](SafeTextTable& t, Text k, Text v) { t[std::move(k)] = std::move(v); }},
        {"reserve", false, [](SafeTextTable& t, Text k, Text v) {
             t.reserve(t.size() + 1);
             t.emplace(std::move(k), std::move(v));
         }},
        {"find_or_emplace", true, [](SafeTextTable& t, Text k, Text v) {
             t.find_or_emplace(std::string_view(k), std::move(v));
         }},
    };
    for (const auto& [name, builds_text, insert] : forms) {
        Budget budget;
        SafeTextTable table(std::size_t{0}, TextHash{}, std::equal_to<>{}, FailingAllocator<TextElement>(&budget));
        std::uint64_t next = 0;
        for (int failures = 0; failures < 3; ++next) {
            if (!base::table_has_room(table, table.size() + 1)) {
                const std::size_t capacity = table.capacity();
                budget.fail = true;
                EXPECT_THROW(insert(table, text_key(next), text_value(next)), std::bad_alloc) << name;
                budget.fail = false;
                ++failures;
                ASSERT_EQ(table.capacity(), capacity) << name;
                expect_text_table_holds(table, next, name);
            }
            if (builds_text) {
                Text key = text_key(next), value = text_value(next);
                text_budget.fail = true;
                EXPECT_THROW(insert(table, std::move(key), std::move(value)), std::bad_alloc) << name;
                text_budget.fail = false;
                ASSERT_EQ(table.size(), next) << name;
            }
            insert(table, text_key(next), text_value(next));
        }
        expect_text_table_holds(table, next, name);
    }
}

// A copy of a table of texts that runs out of memory in the middle, while copying a text,
// leaves nothing broken behind (absl's own copy would leave a slot marked full whose text was
// never built, and destroy it), and the table copied from keeps what it held.
TEST(TableGrowth, ACopyOfATableOfTextsThatRunsOutOfMemoryMidwayLeavesNothingBroken) {
    Budget budget;
    SafeTextTable from(std::size_t{0}, TextHash{}, std::equal_to<>{}, FailingAllocator<TextElement>(&budget));
    for (std::uint64_t k = 0; k < 200; ++k) from.emplace(text_key(k), text_value(k));
    for (const std::size_t texts : {0, 1, 2, 101, 399}) {
        text_budget.limit = text_budget.allocations + texts;
        EXPECT_THROW(SafeTextTable copy(from), std::bad_alloc) << texts;
        text_budget.limit = SIZE_MAX;
    }
    const SafeTextTable copy(from);
    expect_text_table_holds(from, 200, "from");
    expect_text_table_holds(copy, 200, "copy");
}

// A table of text keys grows by moving its elements over in node handles (a move of the element
// itself would copy its const key), and a failed growth leaves it whole.
TEST(TableGrowth, ATableOfTextKeysGrowsWithoutCopyingAndSurvivesAFailedGrowth) {
    using Allocator = FailingAllocator<std::pair<const std::string, std::string>>;
    Budget budget;
    absl::flat_hash_map<std::string, std::string, absl::Hash<std::string>, std::equal_to<>, Allocator> table(
        std::size_t{0}, absl::Hash<std::string>{}, std::equal_to<>{}, Allocator(&budget));
    auto value_of = [](int i) { return std::string(40, static_cast<char>('a' + i % 26)); };
    for (int i = 0; i < 3000; ++i) {
        if (!base::table_has_room(table, table.size() + 1)) {
            const std::size_t capacity = table.capacity();
            budget.fail = true;
            EXPECT_THROW(base::make_table_room(table, table.size() + 1), std::bad_alloc);
            budget.fail = false;
            ASSERT_EQ(table.capacity(), capacity);
            ASSERT_EQ(table.size(), static_cast<std::size_t>(i));
            base::make_table_room(table, table.size() + 1);
        }
        table.emplace("key " + std::to_string(i), value_of(i));
    }
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(table.at("key " + std::to_string(i)), value_of(i)) << i;
}

}  // namespace
