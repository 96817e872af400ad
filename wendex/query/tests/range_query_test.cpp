// Range queries over fast fields of every kind and over a term dictionary, against brute force
// over the source values; bounds at the edges, errors, window and cost rules.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "wendex/query/range_query.hpp"
#include "wendex/query/term_query.hpp"
#include "wendex/tests/segment_test_util.hpp"

namespace wendex {
namespace {

// Size of the single segment. Document ids run from 0 to kDocs - 1 in the order in which
// make_fixture fills its vector, and the brute force uses them as indexes into the source values.
constexpr std::uint32_t kDocs = 1000;
// The values serve as field ids, so their order must equal the order of the add_field and
// add_text_field calls in make_fixture: U is 0 because "u" is added first, T is 9 because "t" is
// added last. A field inserted in one place only would shift the ids after it.
enum F : std::uint32_t { U, I, Fl, D, S, By, Ip, J, B, T };

// The vectors are parallel and indexed by document id. Only `u` can hold several values or none
// for a document, hence its nested vector; the bool field has no copy here because no range over
// it is compared with the source.
struct Fixture {
    Schema schema;
    std::shared_ptr<SegmentReader> reader;
    std::vector<std::vector<std::uint64_t>> u;
    std::vector<std::int64_t> i;
    std::vector<double> f;
    std::vector<std::int64_t> d;
    std::vector<std::string> s, t;
    std::vector<std::vector<std::uint8_t>> by;
    std::vector<Ipv6Addr> ip;
    std::vector<std::optional<std::int64_t>> jn;  // json "n" (i64, or absent)
    std::vector<double> jf;                        // json "x" (f64)
};

// Each value goes both into the document and into the matching source vector, so the expected
// answers never pass through the index. The columns are fast and not indexed, while "t" is indexed
// and not fast, which makes its ranges run over the term dictionary.
Fixture make_fixture() {
    SchemaBuilder builder;
    const NumericOptions fast{.indexed = false, .fieldnorms = false, .fast = true};
    builder.add_field({"u", FieldType::u64(fast)});
    builder.add_field({"i", FieldType::i64(fast)});
    builder.add_field({"f", FieldType::f64(fast)});
    builder.add_field({"d", FieldType::date({.fast = true, .precision = DatePrecision::Nanoseconds})});
    builder.add_text_field("s", TextOptions{std::nullopt, false, FastFieldTextOptions::is_enabled(true), false});
    builder.add_field({"by", FieldType::bytes({.fast = true})});
    builder.add_field({"ip", FieldType::ip_addr({.fast = true})});
    JsonObjectOptions json;
    json.fast = FastFieldTextOptions::is_enabled(true);
    builder.add_field({"j", FieldType::json_object(json)});
    builder.add_field({"b", FieldType::boolean(fast)});
    builder.add_text_field("t", TextOptions{TextFieldIndexing{RecordOption::Basic, true, TokenizerName::raw()}, false, {}, false});
    Fixture fx{std::move(builder).build()};
    WendexIndex index = testing::ram_index(fx.schema);
    // The fixed seed makes each run build the same data. All fields share this generator, so one
    // added or removed draw changes every value after it, including how many values document 7
    // gets, which a later test relies on.
    std::mt19937_64 rng(31);
    std::vector<Document> docs(kDocs);
    for (std::uint32_t doc = 0; doc < kDocs; ++doc) {
        Document& dd = docs[doc];
        fx.u.emplace_back();
        // The limit is drawn again at each check, so the loop ends at k = 2 at the latest, since 2
        // < rng() % 3 cannot hold. Documents get no value in 1/3 of the cases, one in 4/9 and two
        // in 2/9. Document 7 gets UINT64_MAX for whatever values it has; the others stay within 0
        // to 49.
        for (int k = 0; k < static_cast<int>(rng() % 3); ++k) {
            const std::uint64_t v = doc == 7 ? UINT64_MAX : rng() % 50;
            fx.u.back().push_back(v);
            dd.add_entry(Field(U), ValueView::u64(v));
        }
        // The cast to a signed type comes before the subtraction, otherwise small draws would wrap
        // to huge unsigned numbers. The values run from -100 to 99.
        fx.i.push_back(static_cast<std::int64_t>(rng() % 200) - 100);
        dd.add_entry(Field(I), ValueView::i64(fx.i.back()));
        // Quarters from -10.0 to 14.75 are exact in binary, so the brute force and the column
        // compare equal values without rounding.
        fx.f.push_back(static_cast<double>(rng() % 100) / 4.0 - 10.0);
        dd.add_entry(Field(Fl), ValueView::f64(fx.f.back()));
        // Whole milliseconds from -300 to 699, held in nanoseconds, so that dates before the epoch
        // are covered too.
        fx.d.push_back(static_cast<std::int64_t>(rng() % 1000) * 1'000'000 - 300'000'000);
        dd.add_entry(Field(D), ValueView::date(DateTime::from_timestamp_nanos(fx.d.back())));
        fx.s.push_back("k" + std::to_string(rng() % 40));
        dd.add_entry(Field(S), ValueView::str(fx.s.back()));
        // The second byte is 0 in every stored value. Bounds with a second byte of 1 therefore
        // fall strictly between two stored values.
        fx.by.push_back({static_cast<std::uint8_t>(rng() % 30), 0});
        dd.add_entry(Field(By), ValueView::bytes(fx.by.back()));
        Ipv6Addr a{};
        // In byte order a[14] outweighs a[15]: an address ending in 0, 59 sorts before one ending
        // in 1, 0. A comparison of the last byte alone would give wrong ranges.
        a[15] = static_cast<std::uint8_t>(rng() % 60);
        a[14] = static_cast<std::uint8_t>(rng() % 2);
        fx.ip.push_back(a);
        dd.add_entry(Field(Ip), ValueView::ip_addr(a));
        OwnedValue::ObjectItems items;
        // About one document in three has no "n" at all. Such a document must stay out of every
        // range over "n", also when one side is unbounded.
        if (rng() % 3) {
            fx.jn.push_back(static_cast<std::int64_t>(rng() % 40) - 20);
            items.emplace_back("n", OwnedValue::i64(*fx.jn.back()));
        } else {
            fx.jn.push_back(std::nullopt);
        }
        fx.jf.push_back(static_cast<double>(rng() % 80) / 8.0);
        items.emplace_back("x", OwnedValue::f64(fx.jf.back()));
        dd.add_entry(Field(J), OwnedValue::object(std::move(items)).view());
        dd.add_entry(Field(B), ValueView::boolean(rng() % 2));
        fx.t.push_back("t" + std::to_string(rng() % 9));
        dd.add_entry(Field(T), ValueView::str(fx.t.back()));
    }
    fx.reader = testing::open_reader(testing::write_segment(index, std::move(docs)));
    return fx;
}

// Runs the query unscored and returns the matching ids. It uses EXPECT and not ASSERT because a
// fatal gtest assertion needs a function returning void; the early return keeps a failed weight
// from being dereferenced.
std::set<DocId> run(const Fixture& fx, const RangeQuery& query) {
    auto weight = query.weight(ScoringMode::unscored(fx.schema));
    EXPECT_TRUE(weight.has_value()) << (weight ? "" : weight.error().to_string());
    std::set<DocId> out;
    if (!weight) return out;
    auto done = (*weight)->for_each(*fx.reader, [&](DocId d, Score s) {
        EXPECT_EQ(s, 1.0f);
        out.insert(d);
    });
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
    return out;
}

// `incl`: 1 included, 0 excluded, 2 unbounded.
template <class V>
bool cmp_in(const V& v, const V& a, const V& b, int a_incl, int b_incl) {
    // Only operator< is used, so one template serves numbers, strings, byte vectors and addresses.
    // For v = 5 and a = 5 the included bound gives !(5 < 5), a match, and the excluded one 5 < 5,
    // no match.
    const bool lo = a_incl == 2 || (a_incl ? !(v < a) : a < v);
    const bool hi = b_incl == 2 || (b_incl ? !(b < v) : v < b);
    return lo && hi;
}

// Reads the same codes as cmp_in. The two must agree, or the query and the brute force would
// answer different questions.
TermBound make_bound(int incl, Term term) {
    if (incl == 2) return TermBound::unbounded();
    return incl ? TermBound::included(std::move(term)) : TermBound::excluded(std::move(term));
}

// Random ranges over `domain` (bounds drawn from it) against brute force over `values(doc)`.
template <class V>
void check_ranges(const Fixture& fx, std::mt19937_64& rng, const std::vector<V>& domain,
                  const std::function<Term(const V&)>& make, const std::function<std::vector<V>(DocId)>& values,
                  const char* what) {
    for (int round = 0; round < 60; ++round) {
        V a = domain[rng() % domain.size()], b = domain[rng() % domain.size()];
        // Ordered bounds keep most ranges non-empty. Equal draws stay possible and test the
        // one-value range, which is empty as soon as either side is excluded.
        if (b < a) std::swap(a, b);
        int ai = static_cast<int>(rng() % 2), bi = static_cast<int>(rng() % 2);
        // The else keeps both sides from being unbounded at once: the query receives nothing but
        // its bounds, so no term would be left to name the field.
        if (rng() % 6 == 0) ai = 2;
        else if (rng() % 6 == 0) bi = 2;
        std::set<DocId> want;
        for (DocId d = 0; d < kDocs; ++d) {
            // One value inside the range is enough, as a document with several values matches
            // once; a document without values adds nothing.
            for (const V& v : values(d)) {
                if (cmp_in(v, a, b, ai, bi)) {
                    want.insert(d);
                    break;
                }
            }
        }
        EXPECT_EQ(run(fx, RangeQuery(make_bound(ai, make(a)), make_bound(bi, make(b)))), want)
            << what << " round " << round << " incl " << ai << bi;
    }
}

// Wraps the value of a single-valued field in the vector form that check_ranges expects from
// `values`.
template <class V>
std::vector<V> one(const V& v) {
    return {v};
}

TEST(RangeQuery, FastFieldsOfEveryKindEqualBruteForce) {
    // The calls below name V explicitly because a lambda does not deduce to a std::function
    // parameter. They also share one generator, so the order of the calls decides which ranges
    // each field gets.
    const Fixture fx = make_fixture();
    std::mt19937_64 rng(5);
    // 50 and 51 lie above the ordinary values and UINT64_MAX is held by document 7 only, so bounds
    // fall inside, between and beyond the stored values.
    std::vector<std::uint64_t> u_domain;
    for (std::uint64_t v = 0; v < 52; ++v) u_domain.push_back(v);
    u_domain.push_back(UINT64_MAX);
    check_ranges<std::uint64_t>(fx, rng, u_domain, [](const std::uint64_t& v) { return Term::from_field_u64(Field(U), v); },
                                [&](DocId d) { return fx.u[d]; }, "u64");
    std::vector<std::int64_t> i_domain;
    for (std::int64_t v = -102; v < 102; v += 3) i_domain.push_back(v);
    check_ranges<std::int64_t>(fx, rng, i_domain, [](const std::int64_t& v) { return Term::from_field_i64(Field(I), v); },
                               [&](DocId d) { return one(fx.i[d]); }, "i64");
    // Steps of 0.75 from -11 stay on quarters, so a bound can equal a stored value, where included
    // and excluded differ, and both ends reach past the data.
    std::vector<double> f_domain;
    for (double v = -11; v < 16; v += 0.75) f_domain.push_back(v);
    check_ranges<double>(fx, rng, f_domain, [](const double& v) { return Term::from_field_f64(Field(Fl), v); },
                         [&](DocId d) { return one(fx.f[d]); }, "f64");
    std::vector<std::int64_t> d_domain;
    for (std::int64_t v = -400'000'000; v < 800'000'000; v += 7'000'000) d_domain.push_back(v);
    check_ranges<std::int64_t>(fx, rng, d_domain,
                               [](const std::int64_t& v) { return Term::from_field_date_exact(Field(D), DateTime::from_timestamp_nanos(v)); },
                               [&](DocId d) { return one(fx.d[d]); }, "date");
    // Strings are ordered bytewise, "k10" before "k2", and std::string compares the same way, so
    // the brute force needs no order of its own. "k40" to "k44" are never stored.
    std::vector<std::string> s_domain;
    for (int v = 0; v < 45; ++v) s_domain.push_back("k" + std::to_string(v));  // some absent from the dictionary
    check_ranges<std::string>(fx, rng, s_domain, [](const std::string& v) { return Term::from_field_text(Field(S), v); },
                              [&](DocId d) { return one(fx.s[d]); }, "str");
    std::vector<std::string> t_domain;
    for (int v = 0; v < 11; ++v) t_domain.push_back("t" + std::to_string(v));  // t9 < t10 bytewise: fine
    check_ranges<std::string>(fx, rng, t_domain, [](const std::string& v) { return Term::from_field_text(Field(T), v); },
                              [&](DocId d) { return one(fx.t[d]); }, "term dictionary");
    // Odd v gives a bound such as {3, 1}, which lies between the stored {3, 0} and {4, 0}; even v
    // gives one that can be stored. Both exact and missing dictionary keys are thus used as
    // bounds.
    std::vector<std::vector<std::uint8_t>> by_domain;
    for (std::uint8_t v = 0; v < 32; ++v) by_domain.push_back({v, static_cast<std::uint8_t>(v % 2)});
    check_ranges<std::vector<std::uint8_t>>(fx, rng, by_domain,
                                            [](const std::vector<std::uint8_t>& v) { return Term::from_field_bytes(Field(By), v); },
                                            [&](DocId d) { return one(fx.by[d]); }, "bytes");
    std::vector<Ipv6Addr> ip_domain;
    for (int v = 0; v < 64; v += 3) {
        Ipv6Addr a{};
        a[15] = static_cast<std::uint8_t>(v);
        a[14] = static_cast<std::uint8_t>(v % 2);
        ip_domain.push_back(a);
    }
    check_ranges<Ipv6Addr>(fx, rng, ip_domain, [](const Ipv6Addr& v) { return Term::from_field_ip_addr(Field(Ip), v); },
                           [&](DocId d) { return one(fx.ip[d]); }, "ip");
    // Starting at -22.5 in steps of 1.25, every fourth bound from -20 on is integral. For a lower
    // bound of -18.75 the first match is -18 whether it is included or excluded; at -20 the
    // difference matters.
    std::vector<double> jn_domain;  // fractional and integral bounds over an i64 column
    for (double v = -22.5; v < 22; v += 1.25) jn_domain.push_back(v);
    check_ranges<double>(fx, rng, jn_domain,
                         [](const double& v) { return Term::from_json_leaf(Field(J), "n", Term::from_field_f64(Field(J), v)); },
                         [&](DocId d) { return fx.jn[d] ? std::vector<double>{static_cast<double>(*fx.jn[d])} : std::vector<double>{}; },
                         "json i64 column, f64 bounds");
    // The domain holds whole numbers only, so the cast to i64 in the term loses nothing. The
    // stored values are eighths from 0 to 9.875 and can equal a bound or lie between two.
    std::vector<double> jx_domain;  // integer bounds over an f64 column
    for (double v = -1; v < 12; ++v) jx_domain.push_back(v);
    check_ranges<double>(fx, rng, jx_domain,
                         [](const double& v) {
                             return Term::from_json_leaf(Field(J), "x", Term::from_field_i64(Field(J), static_cast<std::int64_t>(v)));
                         },
                         [&](DocId d) { return one(fx.jf[d]); }, "json f64 column, i64 bounds");
}

TEST(RangeQuery, EdgesErrorsAndDocSetRules) {
    const Fixture fx = make_fixture();
    const auto u = [](std::uint64_t v) { return Term::from_field_u64(Field(U), v); };
    std::set<DocId> fives;
    for (DocId d = 0; d < kDocs; ++d) {
        if (std::count(fx.u[d].begin(), fx.u[d].end(), 5u)) fives.insert(d);
    }
    // The ends of the u64 domain are where an excluded bound is easily mishandled: stepping below
    // 0 or above UINT64_MAX would wrap and turn an empty range into a full one.
    EXPECT_EQ(run(fx, RangeQuery(TermBound::included(u(5)), TermBound::included(u(5)))), fives);
    EXPECT_TRUE(run(fx, RangeQuery(TermBound::excluded(u(5)), TermBound::excluded(u(5)))).empty());
    EXPECT_TRUE(run(fx, RangeQuery(TermBound::unbounded(), TermBound::excluded(u(0)))).empty());
    EXPECT_TRUE(run(fx, RangeQuery(TermBound::excluded(u(UINT64_MAX)), TermBound::unbounded())).empty());
    EXPECT_EQ(run(fx, RangeQuery(TermBound::included(u(UINT64_MAX)), TermBound::unbounded())), std::set<DocId>{7});

    // Every value of a full column: all documents, scored with the boost.
    auto all = RangeQuery(TermBound::included(Term::from_field_i64(Field(I), -1000)), TermBound::unbounded())
                   .weight(ScoringMode::unscored(fx.schema));
    // The lower bound -1000 is below the smallest stored value, -100, and every document has
    // exactly one value in "i", so the count must be kDocs.
    auto scorer = (*all)->scorer(*fx.reader, 2.5f);
    ASSERT_TRUE(scorer.has_value());
    EXPECT_EQ((*scorer)->count_including_deleted(), kDocs);

    // A bool field cannot be ranged.
    auto bool_weight = RangeQuery(TermBound::included(Term::from_field_bool(Field(B), false)), TermBound::unbounded())
                           .weight(ScoringMode::unscored(fx.schema));
    // The weight is still created for a bool term; the refusal comes from scorer(), when the
    // segment is at hand.
    auto refused = (*bool_weight)->scorer(*fx.reader, 1.0f);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "An invalid argument was passed: 'Expected term with u64, i64, f64 or date, but got " +
                                               Term::from_field_bool(Field(B), false).debug() + "'");

    // size_hint and cost from the column's document count; windows reset only on far seeks.
    auto handles = fx.reader->fast_fields().columnar().read_columns("i");
    auto column = (*handles)[0].open_as_u64();
    // The bounds 0 and UINT64_MAX take in the whole u64 form of the column, so advance() steps
    // through every document. For 1000 documents the size hint is a tenth, 100, and the cost eight
    // tenths, 800.
    ColumnRangeDocSet<std::uint64_t> docs(*column, 0, UINT64_MAX, kDocs, false);
    EXPECT_EQ(docs.size_hint(), 100u);
    EXPECT_EQ(docs.cost(), 800u);
    docs.seek(300);
    while (docs.doc() < 800) docs.advance();  // windows grow while advancing
    const std::uint32_t grown = docs.scan_window();
    EXPECT_GT(grown, 128u);
    // The set already stands at 800, behind which 400 lies: the distance is taken between seek
    // targets, 300 to 400, and not from the current document. The next seek is then measured from
    // 400.
    docs.seek(400);  // 100 beyond the previous seek's target: the grown window stays
    EXPECT_EQ(docs.scan_window(), grown);
    docs.seek(600);  // 200 beyond: back to 128
    EXPECT_EQ(docs.scan_window(), 128u);

    // The term dictionary road with a term limit: 2 of the 5 keys in range.
    const auto t = [](const char* v) { return std::vector<std::uint8_t>(v, v + 2); };
    // This weight takes raw value bytes, not a Term, and the helper above copies exactly two
    // bytes, which suits keys such as "t2". With limit 2 the walk takes the first two keys in
    // dictionary order, t2 and t3, and leaves t4 to t6 out.
    TermRangeWeight limited(Field(T), RangeBound<std::vector<std::uint8_t>>::included(t("t2")),
                            RangeBound<std::vector<std::uint8_t>>::included(t("t6")), 2);
    std::set<DocId> got, want;
    ASSERT_TRUE(limited.for_each(*fx.reader, [&](DocId d, Score) { got.insert(d); }).has_value());
    for (DocId d = 0; d < kDocs; ++d) {
        if (fx.t[d] == "t2" || fx.t[d] == "t3") want.insert(d);
    }
    EXPECT_EQ(got, want);

    // A term query on the fast, non-indexed field, unscored, is the range [5, 5].
    auto as_range = TermQuery(u(5), RecordOption::Basic).weight(ScoringMode::unscored(fx.schema));
    ASSERT_TRUE(as_range.has_value());
    std::set<DocId> by_term;
    ASSERT_TRUE((*as_range)->for_each(*fx.reader, [&](DocId d, Score) { by_term.insert(d); }).has_value());
    EXPECT_EQ(by_term, fives);

    EXPECT_EQ(RangeQuery(TermBound::included(u(3)), TermBound::unbounded()).debug(),
              "RangeQuery { bounds: BoundsRange { lower_bound: Included(" + u(3).debug() + "), upper_bound: Unbounded } }");
}

}  // namespace
}  // namespace wendex
