// ELReasoner: the incremental CR1/CR2/CR3 passes, the rule kept with each derived pair, and
// classification to the fixpoint over told and derived premises.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>

#include "rdf_owl/el_reasoner.hpp"
#include "reasoner_test_ids.hpp"

namespace vetchdb {
namespace {

Uuid id(std::uint8_t n) {
    Uuid u;
    u.bytes[15] = n;
    return u;
}
const Uuid A = id(1), B = id(2), C = id(3), D = id(4), E = id(5), F = id(6);

using reasoner_test::Inferences;
using reasoner_test::sorted;
using reasoner_test::uid;

ELReasoner with_classes(std::initializer_list<Uuid> ids) {
    ELReasoner r;
    for (const Uuid& c : ids) r.register_class(c, c.to_string());
    return r;
}

TEST(ELReasoner, ConjunctionReportsOnceAndKeepsItsRule) {
    ELReasoner r = with_classes({A, B, C, D});
    ASSERT_TRUE(r.assert_subclass(A, B));
    ASSERT_TRUE(r.assert_subclass(A, C));
    EXPECT_EQ(r.assert_conjunction(B, C, D), (Inferences{{A, D, CompletionRule::CR2}}));
    EXPECT_TRUE(r.assert_conjunction(B, C, D).empty());
    EXPECT_TRUE(r.classify().empty());
    EXPECT_EQ(r.collect_inferences(), (Inferences{{A, D, CompletionRule::CR2}}));
    EXPECT_EQ(completion_rule_name(r.collect_inferences()[0].rule), "CR2");
    EXPECT_TRUE(r.is_subclass_of(A, D));
    EXPECT_EQ(r.taxonomy.ancestors(A).size(), 2u);  // the told hierarchy does not gain D
}

TEST(ELReasoner, ConjunctionCandidates) {
    // B itself below C qualifies; a class that is B and C at once qualifies.
    ELReasoner r = with_classes({B, C, D, E});
    ASSERT_TRUE(r.assert_subclass(B, C));
    EXPECT_EQ(r.assert_conjunction(B, C, D), (Inferences{{B, D, CompletionRule::CR2}}));
    EXPECT_EQ(r.assert_conjunction(E, E, D), (Inferences{{E, D, CompletionRule::CR2}}));
    // An unregistered class linked below both is never a candidate, not even at the fixpoint.
    ASSERT_TRUE(r.assert_subclass(A, B));
    r.derived.clear();
    EXPECT_EQ(r.assert_conjunction(B, C, F), (Inferences{{B, F, CompletionRule::CR2}}));
    r.classify();
    // A still gets F, by transitivity through B, never by CR2.
    EXPECT_EQ(r.derived.rule_of(SubsumptionPair{A, F}), CompletionRule::CR1);
}

TEST(ELReasoner, ToldDirectSuperclassIsNeverReported) {
    ELReasoner r = with_classes({A, B, C, D});
    ASSERT_TRUE(r.assert_subclass(A, B));
    ASSERT_TRUE(r.assert_subclass(A, C));
    ASSERT_TRUE(r.assert_subclass(A, D));
    EXPECT_TRUE(r.assert_conjunction(B, C, D).empty());
    ASSERT_TRUE(r.assert_existential(A, "r", B));
    EXPECT_TRUE(r.assert_existential_domain("r", B, D).empty());
    EXPECT_TRUE(r.classify().empty());
    EXPECT_TRUE(r.derived.empty());
}

TEST(ELReasoner, ExistentialCases) {
    {  // the restriction first, then the domain
        ELReasoner r = with_classes({A, B, D});
        EXPECT_TRUE(r.assert_existential(A, "r", B)->empty());
        EXPECT_EQ(r.assert_existential_domain("r", B, D), (Inferences{{A, D, CompletionRule::CR3}}));
    }
    {  // the domain first, through a told B ⊑ C
        ELReasoner r = with_classes({A, B, C, D});
        ASSERT_TRUE(r.assert_subclass(B, C));
        EXPECT_TRUE(r.assert_existential_domain("r", C, D).empty());
        EXPECT_EQ(*r.assert_existential(A, "r", B), (Inferences{{A, D, CompletionRule::CR3}}));
    }
    {  // roles differ in case: nothing
        ELReasoner r = with_classes({A, B, D});
        ASSERT_TRUE(r.assert_existential(A, "r", B));
        EXPECT_TRUE(r.assert_existential_domain("R", B, D).empty());
        EXPECT_TRUE(r.classify().empty());
    }
    {  // a domain whose result is A itself is skipped
        ELReasoner r = with_classes({A, B});
        ASSERT_TRUE(r.assert_existential(A, "r", B));
        EXPECT_TRUE(r.assert_existential_domain("r", B, A).empty());
        EXPECT_TRUE(r.classify().empty());
    }
    {  // B ⊑ C known only as a derived pair
        ELReasoner r = with_classes({A, B, C, D, E, F});
        ASSERT_TRUE(r.assert_subclass(B, E));
        ASSERT_TRUE(r.assert_subclass(B, F));
        ASSERT_EQ(r.assert_conjunction(E, F, C).size(), 1u);  // B ⊑ C by CR2
        ASSERT_TRUE(r.assert_existential_domain("r", C, D).empty());
        EXPECT_EQ(*r.assert_existential(A, "r", B), (Inferences{{A, D, CompletionRule::CR3}}));
        EXPECT_EQ(r.derived.rule_of(SubsumptionPair{A, D}), CompletionRule::CR3);
    }
    {  // sub == filler is refused and stores nothing
        ELReasoner r = with_classes({A});
        auto res = r.assert_existential(A, "r", A);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().to_string(), "assert_existential: sub == filler is not meaningful");
        EXPECT_TRUE(r.existentials.empty());
    }
}

TEST(ELReasoner, IncrementalSubclassChainAndSelfLoop) {
    ELReasoner r = with_classes({A, B, C});
    EXPECT_TRUE(r.assert_subclass(B, A)->empty());
    EXPECT_EQ(*r.assert_subclass(C, B), (Inferences{{C, A, CompletionRule::CR1}}));
    EXPECT_TRUE(r.assert_subclass(C, B)->empty());
    EXPECT_TRUE(r.classify().empty());
    EXPECT_TRUE(r.is_subclass_of(C, A));
    EXPECT_FALSE(r.is_subclass_of(A, A));
    auto loop = r.assert_subclass(A, A);
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().to_string(), "assert_subclass: self-loops are not allowed (sub == super_class)");
}

// Ids that differ only in their last bytes (as uid gives them) spread over the derived pairs'
// table like random ones: a chain of 2,000 such classes linked one by one took 13 s when each
// lookup walked one long probe run (the work grew with the cube of the length). The probes stay
// a few per pair derived.
TEST(ELReasoner, IncrementalChainOfNumberedIdsTakesWorkLinearInItsPairs) {
    constexpr int kChain = 2500;
    ELReasoner r;
    const std::uint64_t probes_before = DerivedPairs::probes_on_this_thread();
    std::size_t reported = 0;
    for (int i = 0; i + 1 < kChain; ++i) {
        auto out = r.assert_subclass(uid(i), uid(i + 1));
        ASSERT_TRUE(out.has_value());
        reported += out->size();
    }
    const std::uint64_t probes = DerivedPairs::probes_on_this_thread() - probes_before;
    constexpr std::size_t kPairs = std::size_t{kChain - 1} * (kChain - 2) / 2;  // all but the told links
    EXPECT_EQ(reported, kPairs);
    EXPECT_EQ(r.derived.size(), kPairs);
    EXPECT_TRUE(r.is_subclass_of(uid(0), uid(kChain - 1)));
    EXPECT_LT(probes, 4 * kPairs) << probes << " probes for " << kPairs << " pairs";
}

// With many axioms of one role, an existential or a domain reads only the axioms of the fillers
// it can meet: those below or above it, told or derived, in the order the axioms were stated.
TEST(ELReasoner, ExistentialsAmongManyOfOneRoleFindTheirsInOrder) {
    const Uuid b = uid(1), told_above = uid(2), derived_above = uid(3), e = uid(4), f = uid(5), a = uid(6);
    ELReasoner r = with_classes({b, e, f});
    ASSERT_TRUE(r.assert_subclass(b, told_above));
    ASSERT_TRUE(r.assert_subclass(b, e));
    ASSERT_TRUE(r.assert_subclass(b, f));
    ASSERT_EQ(r.assert_conjunction(e, f, derived_above).size(), 1u);  // b ⊑ derived_above by CR2
    std::vector<Uuid> results;
    for (int i = 0; i < 12; ++i) {
        results.push_back(uid(100 + i));
        // Fillers in turn: unrelated, derived_above, told_above, b itself.
        const Uuid filler = std::array{uid(200 + i), derived_above, told_above, b}[i % 4];
        ASSERT_TRUE(r.assert_existential_domain("r", filler, results.back()).empty());
    }
    ASSERT_TRUE(r.assert_existential_domain("s", b, uid(300)).empty());
    Inferences expected;
    for (int i = 0; i < 12; ++i)
        if (i % 4 != 0) expected.push_back({a, results[i], CompletionRule::CR3});
    EXPECT_EQ(*r.assert_existential(a, "r", b), expected);

    // The other way: restrictions of many fillers, then a domain of told_above.
    std::vector<Uuid> subs;
    for (int i = 0; i < 12; ++i) {
        subs.push_back(uid(400 + i));
        const Uuid filler = std::array{uid(500 + i), b, told_above, uid(600 + i)}[i % 4];
        ASSERT_TRUE(r.assert_existential(subs.back(), "r", filler));
    }
    expected.clear();
    expected.push_back({a, uid(700), CompletionRule::CR3});  // a ⊑ ∃r.b, stated first
    for (int i = 0; i < 12; ++i)
        if (i % 4 == 1 || i % 4 == 2) expected.push_back({subs[i], uid(700), CompletionRule::CR3});
    EXPECT_EQ(r.assert_existential_domain("r", told_above, uid(700)), expected);
}

// A chain of existentials stated one by one (A_i ⊑ ∃r.F_i, ∃r.F_i ⊑ A_i+1) takes work linear in
// its length: each statement once read every axiom of the role (20,000 links took 10 s).
TEST(ELReasoner, AChainOfExistentialsStatedOneByOneTakesLinearWork) {
    constexpr int kLinks = 30'000;
    ELReasoner r;
    std::size_t reported = 0;
    for (int i = 0; i < kLinks; ++i) {
        reported += r.assert_existential(uid(i), "r", uid(32'768 + i))->size();
        reported += r.assert_existential_domain("r", uid(32'768 + i), uid(i + 1)).size();
    }
    EXPECT_EQ(reported, std::size_t{kLinks});
    EXPECT_TRUE(r.is_subclass_of(uid(kLinks - 1), uid(kLinks)));
    EXPECT_LE(r.axioms_read, std::uint64_t{4} * kLinks) << r.axioms_read << " axioms read for " << kLinks << " links";
}

TEST(ELReasoner, CycleNeverDerivesAClassBelowItself) {
    ELReasoner r = with_classes({A, B, C});
    ASSERT_TRUE(r.assert_subclass(A, B));
    ASSERT_TRUE(r.assert_subclass(B, C));
    const auto closing = *r.assert_subclass(C, A);
    r.assert_conjunction(A, A, C);
    r.classify();
    for (const auto& [pair, rule] : r.derived) EXPECT_NE(pair.sub, pair.super_class);
    EXPECT_FALSE(r.is_subclass_of(B, B));
    // Everything on the cycle is below everything else on it.
    for (const Uuid& x : {A, B, C})
        for (const Uuid& y : {A, B, C}) {
            if (x != y) {
                EXPECT_TRUE(r.is_subclass_of(x, y));
            }
        }
    EXPECT_FALSE(closing.empty());
}

TEST(ELReasoner, ClassifyReachesEntailmentsThatOnePassMisses) {
    // A ⊑ B derived (by CR3), A ⊑ C told, B ⊓ C ⊑ D: the conjunction pass run before the CR3
    // conclusion cannot see A ⊑ B; classification finds A ⊑ D, then E above D by transitivity.
    ELReasoner r = with_classes({A, B, C, D, E, F});
    ASSERT_TRUE(r.assert_subclass(A, C));
    ASSERT_TRUE(r.assert_subclass(D, E));
    EXPECT_TRUE(r.assert_conjunction(B, C, D).empty());
    ASSERT_TRUE(r.assert_existential(A, "has", F));
    EXPECT_TRUE(r.assert_existential_domain("has", F, B).size() == 1u);  // A ⊑ B by CR3
    EXPECT_EQ(sorted(r.classify()), sorted(Inferences{{A, D, CompletionRule::CR2}, {A, E, CompletionRule::CR1}}));
    EXPECT_TRUE(r.classify().empty());
    // The conjunction pass itself also reads derived premises now.
    ELReasoner s = with_classes({A, B, C, D, F});
    ASSERT_TRUE(s.assert_subclass(A, C));
    ASSERT_TRUE(s.assert_existential(A, "has", F));
    ASSERT_EQ(s.assert_existential_domain("has", F, B).size(), 1u);
    EXPECT_EQ(s.assert_conjunction(B, C, D), (Inferences{{A, D, CompletionRule::CR2}}));
}

TEST(ELReasoner, ClassifyKeepsRulesOfEarlierPairsAndReturnsOnlyNewOnes) {
    ELReasoner r = with_classes({A, B, C, D, E});
    ASSERT_TRUE(r.assert_subclass(A, B));
    ASSERT_TRUE(r.assert_subclass(A, C));
    ASSERT_EQ(r.assert_conjunction(B, C, D).size(), 1u);
    ASSERT_TRUE(r.assert_subclass(E, A));  // E ⊑ B, E ⊑ C by CR1; E ⊑ D not yet
    const auto first = r.classify();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].sub, E);
    EXPECT_EQ(first[0].super_class, D);
    EXPECT_NE(first[0].rule, CompletionRule::CR3);  // CR2 in E's own context or CR1 through A
    EXPECT_EQ(r.derived.rule_of(SubsumptionPair{A, D}), CompletionRule::CR2);
    const auto all = r.collect_inferences();
    EXPECT_EQ(all.size(), r.derived.size());
    EXPECT_EQ(all.size(), 4u);  // (E,B), (E,C), (A,D), (E,D)
}

TEST(ELReasoner, ClassifyLongChainExactClosure) {
    // A told chain c0 ⊑ c1 ⊑ … ⊑ c599 below five told tops, P1 ⊓ P2 ⊑ D and c0 ⊑ ∃r.F,
    // ∃r.F ⊑ E: some 180k derived pairs, which fill the saturation's logs past their first three
    // blocks (blocks that double), sets of hundreds of classes, and a class (c599) with more told
    // superclasses than its record holds inline. The closure is known exactly.
    constexpr int kChain = 600;
    std::vector<Uuid> chain, tops;
    for (int i = 0; i < kChain; ++i) chain.push_back(uid(i));
    for (int k = 0; k < 5; ++k) tops.push_back(uid(1000 + k));
    const Uuid d = uid(2000), e = uid(2001), f = uid(2002);
    ELReasoner r;
    for (const auto* group : {&chain, &tops})
        for (const Uuid& c : *group) r.register_class(c, c.to_string());
    for (const Uuid& c : {d, e, f}) r.register_class(c, c.to_string());
    // The told links straight into the taxonomy: classify derives everything below.
    for (int i = 0; i + 1 < kChain; ++i) ASSERT_TRUE(r.taxonomy.add_subclass(chain[i + 1], chain[i]));
    for (const Uuid& t : tops) ASSERT_TRUE(r.taxonomy.add_subclass(t, chain.back()));
    r.conjunctions.push_back({tops[0], tops[1], d});
    r.existentials.push_back({"r", chain[0], f});
    r.existential_domains.push_back({"r", f, e});

    const auto returned = r.classify();
    std::set<std::pair<Uuid, Uuid>> expected;
    for (int i = 0; i < kChain; ++i) {
        for (int j = i + 2; j < kChain; ++j) expected.emplace(chain[i], chain[j]);
        if (i + 1 < kChain)
            for (const Uuid& t : tops) expected.emplace(chain[i], t);
        expected.emplace(chain[i], d);
    }
    expected.emplace(chain[0], e);
    std::set<std::pair<Uuid, Uuid>> got;
    std::size_t by_cr2 = 0;
    for (const Inference& inf : returned) {
        EXPECT_TRUE(got.emplace(inf.sub, inf.super_class).second);
        EXPECT_EQ(r.derived.rule_of(SubsumptionPair{inf.sub, inf.super_class}), inf.rule);
        // Only D and E are concluded; every other pair comes by transitivity.
        if (inf.super_class == e) {
            EXPECT_EQ(inf.rule, CompletionRule::CR3);
        } else if (inf.super_class == d) by_cr2 += inf.rule == CompletionRule::CR2;
        else EXPECT_EQ(inf.rule, CompletionRule::CR1);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r.derived.size(), expected.size());
    EXPECT_GE(by_cr2, 1u);
    EXPECT_TRUE(r.classify().empty());
}

TEST(DerivedPairs, MatchesAMapModelThroughGrowthReservesAndClears) {
    // Random inserts (by id and by number) over 300 classes, a few subs taking hundreds of
    // pairs (their tables move and the pool is rebuilt), reserves with random room and two
    // clears; every answer and the full walk are checked against an ordered map.
    std::mt19937_64 rng(7);
    constexpr int kClasses = 300;
    DerivedPairs set;
    std::map<std::pair<Uuid, Uuid>, CompletionRule> model;
    auto check_all = [&] {
        ASSERT_EQ(set.size(), model.size());
        EXPECT_EQ(set.empty(), model.empty());
        std::map<std::pair<Uuid, Uuid>, CompletionRule> walked;
        for (const auto [pair, rule] : set) EXPECT_TRUE(walked.emplace(std::pair{pair.sub, pair.super_class}, rule).second);
        EXPECT_EQ(walked, model);
    };
    for (int step = 0; step < 40000; ++step) {
        const int sub = rng() % 4 == 0 ? static_cast<int>(rng() % 3) : static_cast<int>(rng() % kClasses);
        const int super_class = static_cast<int>(rng() % kClasses);
        const auto rule = static_cast<CompletionRule>(1 + rng() % 3);
        const SubsumptionPair pair{uid(sub), uid(super_class)};
        const auto it = model.find({pair.sub, pair.super_class});
        switch (rng() % 8) {
            case 0: {  // by number, as the classification adds its pairs
                const std::uint32_t s = set.class_number(pair.sub), t = set.class_number(pair.super_class);
                EXPECT_EQ(set.class_id(s), pair.sub);
                EXPECT_EQ(set.insert(s, t, rule), it == model.end());
                model.try_emplace({pair.sub, pair.super_class}, rule);
                break;
            }
            case 1: {  // a query, also for a class never named
                const SubsumptionPair probe{pair.sub, uid(kClasses + super_class)};
                EXPECT_EQ(set.rule_of(probe), std::nullopt);
                EXPECT_FALSE(set.contains(probe));
                if (it == model.end()) {
                    EXPECT_EQ(set.rule_of(pair), std::nullopt);
                } else EXPECT_EQ(set.rule_of(pair), it->second);
                break;
            }
            default:
                EXPECT_EQ(set.insert(pair, rule), it == model.end());
                model.try_emplace({pair.sub, pair.super_class}, rule);
        }
        if (step % 5000 == 4999) {
            std::vector<std::uint32_t> more(set.class_count());
            for (auto& m : more) m = static_cast<std::uint32_t>(rng() % 5);
            set.reserve(more);
            check_all();
        }
        if (step == 15000 || step == 30000) {
            set.clear();
            model.clear();
            check_all();
        }
    }
    check_all();
    // The first rule stays.
    const SubsumptionPair fresh{uid(kClasses + 1), uid(kClasses + 2)};
    EXPECT_TRUE(set.insert(fresh, CompletionRule::CR3));
    EXPECT_FALSE(set.insert(fresh, CompletionRule::CR1));
    EXPECT_EQ(set.rule_of(fresh), CompletionRule::CR3);
}

}  // namespace
}  // namespace vetchdb
