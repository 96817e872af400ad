// TaxonomyIndex: links and their cached walks, removal, class resolution, membership tests,
// copies with their shared maps, and the GraphIndex adapter with its error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "rdf_owl/taxonomy.hpp"

namespace vetchdb {
namespace {

using PV = PropertyValue;

// The id whose last eight bytes hold n, big-endian.
Uuid id(std::uint64_t n) {
    Uuid u;
    for (int i = 0; i < 8; ++i) u.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return u;
}
const Uuid A = id(1), B = id(2), C = id(3), D = id(4), E = id(5), N = id(9);

std::vector<Uuid> sorted(std::vector<Uuid> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Taxonomy, CycleIsItsOwnDescendantButNeverItsOwnSubclass) {
    TaxonomyIndex t;
    t.register_class(A, "A");
    t.register_class(B, "B");
    ASSERT_TRUE(t.add_subclass(A, B));
    ASSERT_TRUE(t.add_subclass(B, A));
    EXPECT_EQ(sorted(t.descendants(A)), (std::vector<Uuid>{A, B}));
    EXPECT_EQ(sorted(t.ancestors(A)), (std::vector<Uuid>{A, B}));
    EXPECT_FALSE(t.is_subclass_of(A, "A", A));
    EXPECT_TRUE(t.is_subclass_of(B, "B", A));
}

TEST(Taxonomy, LinkBelowACachedChainReachesTheTop) {
    TaxonomyIndex t;
    ASSERT_TRUE(t.add_subclass(A, B));
    ASSERT_TRUE(t.add_subclass(B, C));
    EXPECT_EQ(sorted(t.descendants(A)), (std::vector<Uuid>{B, C}));
    ASSERT_TRUE(t.descendant_cache().at(A).has_value());
    ASSERT_TRUE(t.add_subclass(C, D));
    EXPECT_FALSE(t.descendant_cache().at(A).has_value());
    EXPECT_EQ(sorted(t.descendants(A)), (std::vector<Uuid>{B, C, D}));
    // Again after the cache was refilled, and after a cached class was removed.
    ASSERT_TRUE(t.add_subclass(D, E));
    EXPECT_EQ(sorted(t.descendants(A)), (std::vector<Uuid>{B, C, D, E}));
    EXPECT_EQ(sorted(t.descendants(D)), (std::vector<Uuid>{E}));
    ASSERT_TRUE(t.remove(PV::null(), E));
    ASSERT_TRUE(t.add_subclass(D, N));
    EXPECT_EQ(sorted(t.descendants(A)), (std::vector<Uuid>{B, C, D, N}));
    EXPECT_EQ(sorted(t.descendants(D)), (std::vector<Uuid>{N}));
    // Linking twice leaves one entry each way.
    ASSERT_TRUE(t.add_subclass(C, D));
    EXPECT_EQ(t.children().at(C), std::vector<Uuid>{D});
    EXPECT_EQ(t.parents().at(D), std::vector<Uuid>{C});
}

// A class with very many subclasses (a flat vocabulary under one root), or very many
// superclasses, is linked with work that grows with the links, not with their square: each link
// is checked against the shorter of its two lists. Repeated links stay one link each way.
TEST(Taxonomy, ManyLinksOnOneClassCostLinearWork) {
    // The others: ids from 1000 on, apart from the hub's.
    const auto nth = [](std::uint64_t n) { return id(1000 + n); };
    constexpr std::uint64_t kLinks = 150000;
    const Uuid hub = id(200);
    struct Case {
        const char* what;
        bool hub_above;  // the others are the hub's subclasses, else its superclasses
    };
    for (const Case& c : {Case{"subclasses of one class", true}, Case{"superclasses of one class", false}}) {
        SCOPED_TRACE(c.what);
        TaxonomyIndex t;
        auto link = [&](const Uuid& other) { return c.hub_above ? t.add_subclass(hub, other) : t.add_subclass(other, hub); };
        for (std::uint64_t i = 0; i < kLinks; ++i) {
            ASSERT_TRUE(link(nth(i)));
            if (i % 1000 == 999) ASSERT_TRUE(link(nth(i / 3)));  // linked already
        }
        const std::vector<Uuid>& many = c.hub_above ? t.children().at(hub) : t.parents().at(hub);
        ASSERT_EQ(many.size(), kLinks);
        for (std::uint64_t i = 0; i < kLinks; ++i) ASSERT_EQ(many[i], nth(i));
        for (std::uint64_t i = 0; i < kLinks; i += 997) {
            const std::vector<Uuid>& few = c.hub_above ? t.parents().at(nth(i)) : t.children().at(nth(i));
            ASSERT_EQ(few, std::vector<Uuid>{hub});
        }
        // Each new link reads an empty list, each repeated one a list of one.
        EXPECT_LE(t.link_entries_read(), kLinks / 1000);
    }
}

TEST(Taxonomy, SelfLoopFailsAndChangesNothing) {
    TaxonomyIndex t;
    t.register_class(A, "A");
    auto r = t.add_subclass(A, A);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "add_subclass: self-loops are not allowed in a class hierarchy");
    EXPECT_EQ(r.error().kind(), DbErrorKind::Other);
    EXPECT_TRUE(t.children().at(A).empty());
    EXPECT_TRUE(t.parents().at(A).empty());
    GraphIndex& index = t;
    EXPECT_EQ(index.add_subclass(B, B).error().to_string(), "add_subclass: self-loops are not allowed in a class hierarchy");
    EXPECT_FALSE(t.children().contains(B));
}

TEST(Taxonomy, RemovingTheMiddleClassUnlinksBothSides) {
    TaxonomyIndex t;
    for (auto [c, l] : {std::pair{A, "A"}, {B, "B"}, {C, "C"}}) t.register_class(c, l);
    t.set_class_iri(B, "http://x/B");
    ASSERT_TRUE(t.add_subclass(A, B));
    ASSERT_TRUE(t.add_subclass(B, C));
    t.add_instance(N, B);
    EXPECT_EQ(sorted(t.descendants(A)), (std::vector<Uuid>{B, C}));
    ASSERT_TRUE(t.remove(PV::integer(0), B));
    EXPECT_TRUE(t.children().at(A).empty());
    EXPECT_TRUE(t.parents().at(C).empty());
    EXPECT_FALSE(t.children().contains(B));
    EXPECT_FALSE(t.parents().contains(B));
    EXPECT_TRUE(t.descendants(A).empty());
    EXPECT_FALSE(t.class_by_label().contains("B"));
    EXPECT_FALSE(t.class_by_iri().contains("http://x/B"));
    EXPECT_EQ(t.len(), 2u);
    EXPECT_EQ(t.instance_of().at(N), std::vector<Uuid>{B});  // instance records stay
    // An id the index never held changes nothing.
    ASSERT_TRUE(t.remove(PV::null(), E));
    EXPECT_EQ(t.len(), 2u);
}

TEST(Taxonomy, ResolveClassByIriPrefixAndLabel) {
    TaxonomyIndex t;
    t.register_class(A, "ex:Dog");
    t.register_class(B, "Dog");
    t.register_class(C, "_:b0 label");
    t.set_class_iri(B, "http://example.org/Dog");
    t.set_class_iri(D, "_:b1");
    t.set_prefixes({{"ex", "http://example.org/"}, {"", "http://default.org/"}});
    struct Case {
        const char* text;
        std::optional<Uuid> expected;
    };
    const Case cases[] = {
        {"http://example.org/Dog", B},       // rule 1: an IRI
        {"http://example.org/Cat", std::nullopt},
        {"_:b1", D},                         // rule 1: a blank-node label
        {"_:b0 label", std::nullopt},        // never through a label
        {"ex:Dog", B},                       // rule 2: the expansion names a class
        {"ex:Cat", std::nullopt},            // rule 3: no expansion, no label
        {"zz:Dog", std::nullopt},
        {":Dog", std::nullopt},
        {"Dog", B},                          // rule 3: the label
    };
    for (const auto& c : cases) EXPECT_EQ(t.resolve_class(c.text), c.expected) << c.text;
    // An unknown prefix or an expansion that names no class falls back to the label.
    t.register_class(E, "zz:Dog");
    EXPECT_EQ(t.resolve_class("zz:Dog"), E);
    t.set_class_iri(B, "http://example.org/Hound");
    EXPECT_EQ(t.resolve_class("ex:Dog"), A);
}

TEST(Taxonomy, InstanceAndSubclassTests) {
    TaxonomyIndex t;
    for (auto [c, l] : {std::pair{A, "Animal"}, {B, "Dog"}, {C, "Plant"}}) t.register_class(c, l);
    ASSERT_TRUE(t.add_subclass(A, B));
    const Uuid rex = id(20), fido = id(21);
    EXPECT_TRUE(t.is_instance_of(rex, "Dog", A));  // through its label
    EXPECT_TRUE(t.is_instance_of(rex, "Dog", B));
    t.add_instance(fido, C);
    EXPECT_FALSE(t.is_instance_of(fido, "Dog", A));  // recorded classes win over the label
    EXPECT_TRUE(t.is_instance_of(fido, "Dog", C));
    EXPECT_FALSE(t.is_instance_of(rex, "Nothing", A));
    EXPECT_TRUE(t.is_subclass_of(B, "ignored", A));
    EXPECT_FALSE(t.is_subclass_of(A, "Animal", A));
    EXPECT_TRUE(t.is_subclass_of(id(30), "Dog", A));
    EXPECT_FALSE(t.is_subclass_of(id(30), "Animal", A));
    // An unknown class has no descendants and leaves an empty cached set.
    EXPECT_TRUE(t.descendants(E).empty());
    ASSERT_TRUE(t.descendant_cache().contains(E));
    EXPECT_TRUE(t.descendant_cache().at(E)->empty());
}

TEST(Taxonomy, CopiesShareInstancesUntilAWrite) {
    TaxonomyIndex source;
    source.register_class(A, "A");
    source.add_instance(N, A);
    source.set_prefixes({{"ex", "http://e/"}});
    TaxonomyIndex copy = source;
    EXPECT_TRUE(copy.shares_instances_with(source));
    copy.add_instance(N, B);
    copy.add_instance(E, A);
    EXPECT_FALSE(copy.shares_instances_with(source));
    EXPECT_EQ(source.instance_of().at(N), std::vector<Uuid>{A});
    EXPECT_FALSE(source.instance_of().contains(E));
    EXPECT_EQ(copy.instance_of().at(N), (std::vector<Uuid>{A, B}));
    copy.set_prefixes({});
    EXPECT_EQ(source.prefixes().at("ex"), "http://e/");
    // The seven maps are the copy's own.
    copy.register_class(B, "B");
    EXPECT_EQ(source.len(), 1u);
}

// The labels and parents maps are laid out afresh after each rehash and keep their nodes in
// pools (freed nodes reused). Through many rehashes, removals and re-registrations, their contents
// and their iteration order (which decides a classification's numbering, so the order of its
// results) must stay those of plain maps given the same operations; copies and a map moved from
// stay usable on their own.
TEST(Taxonomy, PooledMapsKeepContentsAndOrderOfPlainMaps) {
    auto big = [](std::uint32_t n) {
        Uuid u;
        for (int b = 0; b < 4; ++b) u.bytes[12 + b] = static_cast<std::uint8_t>(n >> (8 * b));
        u.bytes[0] = static_cast<std::uint8_t>(n * 37);
        return u;
    };
    TaxonomyIndex t;
    std::unordered_map<Uuid, std::string> labels;
    std::unordered_map<Uuid, std::vector<Uuid>> parents;
    auto reg = [&](std::uint32_t n) {
        t.register_class(big(n), "C" + std::to_string(n));
        labels.insert_or_assign(big(n), "C" + std::to_string(n));
        parents.try_emplace(big(n));
    };
    auto link = [&](std::uint32_t p, std::uint32_t c) {
        ASSERT_TRUE(t.add_subclass(big(p), big(c)));
        auto& list = parents[big(c)];
        if (std::find(list.begin(), list.end(), big(p)) == list.end()) list.push_back(big(p));
        parents.try_emplace(big(p));
    };
    auto drop = [&](std::uint32_t n) {
        ASSERT_TRUE(t.remove(PV::null(), big(n)));
        labels.erase(big(n));
        parents.erase(big(n));
        for (auto& [c, list] : parents) std::erase(list, big(n));
    };
    auto same = [&](const TaxonomyIndex& x) {
        ASSERT_EQ(x.labels().size(), labels.size());
        ASSERT_EQ(x.parents().size(), parents.size());
        EXPECT_TRUE(std::equal(x.labels().begin(), x.labels().end(), labels.begin()));
        EXPECT_TRUE(std::ranges::equal(x.parents(), parents, [](const auto& a, const auto& b) {
            return a.first == b.first && a.second == b.second;
        }));
    };
    for (std::uint32_t n = 0; n < 3000; ++n) {
        reg(n);
        if (n > 0) link(n / 2, n);
        if (n > 2 && n % 3 == 0) link(n / 3, n);
    }
    // Links to classes registered only later come from the link (parents entries first).
    for (std::uint32_t n = 3000; n < 3200; ++n) link(n, n - 3000);
    same(t);
    for (std::uint32_t n = 0; n < 3200; n += 7) drop(n);
    same(t);
    for (std::uint32_t n = 3200; n < 6000; ++n) {
        reg(n);
        link(n - 3199, n);
    }
    same(t);
    TaxonomyIndex copy = t;
    TaxonomyIndex moved = std::move(t);
    same(copy);
    same(moved);
    // The map moved from and the copy go on independently of the others.
    ASSERT_TRUE(t.clear());
    t.register_class(A, "A");
    ASSERT_TRUE(t.add_subclass(A, B));
    EXPECT_EQ(t.parents().at(B), std::vector<Uuid>{A});
    copy.register_class(A, "A");
    EXPECT_FALSE(moved.labels().contains(A));
    same(moved);
}

TEST(TaxonomyAdapter, InsertRegistersStringsOnly) {
    TaxonomyIndex t;
    GraphIndex& index = t;
    ASSERT_TRUE(index.insert(PV::integer(5), A));
    EXPECT_EQ(index.len(), 0u);
    ASSERT_TRUE(index.insert(PV::string("Person"), A));
    ASSERT_TRUE(index.insert(PV::string("Agent"), A));
    EXPECT_EQ(t.labels().at(A), "Agent");
    EXPECT_FALSE(t.class_by_label().contains("Person"));
    EXPECT_EQ(index.len(), 1u);
    ASSERT_TRUE(index.insert(PV::string("Agent"), B));
    EXPECT_EQ(index.len(), 2u);
    EXPECT_EQ(index.lookup(IndexQuery::equals(PV::string("Agent"))).value(), IdList{B});
    EXPECT_EQ(index.lookup(IndexQuery::equals(PV::string("Nobody"))).value(), IdList{});
    EXPECT_EQ(index.lookup_scored(IndexQuery::equals(PV::string("Agent"))).value(), (ScoredList{{B, std::nullopt}}));
    // Re-registering A under a new label drops "Agent" even though B holds it now.
    t.register_class(A, "Other");
    EXPECT_FALSE(t.class_by_label().contains("Agent"));
    EXPECT_EQ(index.as_taxonomy(), &t);
    EXPECT_EQ(index.analyzer(), nullptr);
}

TEST(TaxonomyAdapter, OnlyStringEqualityIsAnswered) {
    TaxonomyIndex t;
    const IndexQuery refused[] = {IndexQuery::equals(PV::integer(1)), IndexQuery::range(PV::string("a"), PV::string("b")),
                                  IndexQuery::greater_than(PV::string("a")), IndexQuery::full_text("a")};
    for (const auto& q : refused) {
        auto r = t.lookup(q);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "TaxonomyIndex only supports IndexQuery::Equals(String(label))");
        EXPECT_EQ(r.error().kind(), DbErrorKind::Other);
    }
}

TEST(TaxonomyAdapter, ClearLeavesEarlierCopiesTheirSharedMaps) {
    TaxonomyIndex t;
    t.register_class(A, "A");
    t.add_instance(N, A);
    t.set_prefixes({{"p", "http://p/"}});
    const TaxonomyIndex before = t;
    ASSERT_TRUE(t.clear());
    EXPECT_EQ(t.len(), 0u);
    EXPECT_TRUE(t.instance_of().empty());
    EXPECT_TRUE(t.prefixes().empty());
    EXPECT_EQ(before.instance_of().at(N), std::vector<Uuid>{A});
    EXPECT_EQ(before.prefixes().at("p"), "http://p/");
    EXPECT_EQ(before.len(), 1u);
}

}  // namespace
}  // namespace vetchdb
