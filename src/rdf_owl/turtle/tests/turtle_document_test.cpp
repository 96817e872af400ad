// Turtle reading: pre-scan notes, document hash and blank-node keys, syntax errors with their
// positions, prefix maps, IRI resolution, and the term conversions (local names, compact IRIs,
// the literal table).
#include <gtest/gtest.h>

#include <cmath>

#include "rdf_owl/turtle/iri.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"

namespace vetchdb::importer {
namespace {

using namespace std::string_literals;

const std::string kPrefixNote = fmt::format("el documento no declara `@prefix :` — se asumió `{}`", kDefaultPrefixIri);
const std::string kBaseNote =
    fmt::format("el documento usa IRIs relativos sin `@base` — se resolvieron contra `{}`", kDefaultBaseIri);

TurtleDocument read_ok(std::string_view text) {
    auto r = read_document(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : TurtleDocument{};
}

std::string read_error(std::string_view text) {
    auto r = read_document(text);
    EXPECT_FALSE(r.has_value());
    if (r) return {};
    EXPECT_EQ(r.error().kind(), DbErrorKind::RdfParse);
    return r.error().message();
}

TEST(TurtleHash, Fnv1aGoldenValuesAndBlankKeys) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(blank_key(0x1a, "b0"), "_:000000000000001a-b0");

    const std::string text = "_:x <http://e/p> _:y .";
    const auto a = read_ok(text), b = read_ok(text), c = read_ok(text + "\n");
    EXPECT_EQ(a.document_hash, fnv1a64(text));
    EXPECT_EQ(a.document_hash, b.document_hash);
    EXPECT_NE(a.document_hash, c.document_hash);
    ASSERT_EQ(a.triples.size(), 1u);
    const auto key = subject_key(a.triples[0].subject, a.document_hash);
    EXPECT_EQ(key, blank_key(a.document_hash, a.triples[0].subject.value));
    EXPECT_EQ(subject_key(b.triples[0].subject, b.document_hash), key);
    EXPECT_NE(subject_key(c.triples[0].subject, c.document_hash), key);
    EXPECT_EQ(local_name(key), a.triples[0].subject.value);
    EXPECT_EQ(*object_key(a.triples[0].object, a.document_hash), blank_key(a.document_hash, a.triples[0].object.value));
}

TEST(TurtleRead, DefaultPrefixPreScan) {
    struct Case {
        std::string text;
        bool note;
    };
    const Case cases[] = {
        {"@prefix : <http://e/> .\n:a :b :c .", false},
        {"  PREFIX : <http://e/>\n:a :b :c .", false},
        {"\tpReFiX : <http://e/>\n:a :b :c .", false},
        {"@prefix ex: <http://e/> .\nex:a ex:b ex:c .", true},
        {"@prefix  : <http://e/> .\n:a :b :c .", true},
        {"", true},
    };
    for (const auto& c : cases) {
        const auto doc = read_ok(c.text);
        const bool has = !doc.warnings.empty() && doc.warnings[0] == kPrefixNote;
        EXPECT_EQ(has, c.note) << c.text;
    }
}

TEST(TurtleRead, BasePreScanAndDefaultBaseResolution) {
    const auto doc = read_ok("@prefix : <http://e/> .\n<#x> :p <#y> . # <rel> again\n");
    ASSERT_EQ(doc.warnings, std::vector<std::string>{kBaseNote});
    EXPECT_EQ(doc.triples[0].subject.value, std::string(kDefaultBaseIri) + "#x");

    // White space inside the brackets is no IRI; an absolute reference is not relative; a base
    // line turns the scan off.
    EXPECT_TRUE(read_ok("@prefix : <http://e/> .\n:a :b \"< a b >\" .").warnings.empty());
    EXPECT_TRUE(read_ok("@prefix : <http://e/> .\n:a :b <urn:x> .").warnings.empty());
    EXPECT_TRUE(read_ok("@prefix : <http://e/> .\n:a :b \"<x\xc2\xa0y>\" .").warnings.empty());  // U+00A0
    EXPECT_TRUE(read_ok("@prefix : <http://e/> .\nBASE <http://b/>\n<x> :b <y> .").warnings.empty());
    const auto both = read_ok("<x> <y> <z> .");
    EXPECT_EQ(both.warnings, (std::vector<std::string>{kPrefixNote, kBaseNote}));
}

TEST(TurtleRead, PrefixMapIsFinalBindingsPlusPresetEmptyPrefix) {
    const auto doc = read_ok("@prefix b: <http://one/> .\n@prefix a: <http://a/> .\n@prefix b: <http://two/> .\nb:x a:y b:z .");
    const std::map<std::string, std::string> want = {
        {"", std::string(kDefaultPrefixIri)}, {"a", "http://a/"}, {"b", "http://two/"}};
    EXPECT_EQ(doc.prefixes, want);
    EXPECT_EQ(doc.triples[0].subject.value, "http://two/x");
    const auto own = read_ok("@prefix : <http://mine#> .\n:x :y :z .");
    EXPECT_EQ(own.prefixes.at(""), "http://mine#");
    // A declaration takes effect where it stands.
    const auto moved = read_ok("@prefix p: <http://1/> .\np:a p:b p:c .\n@prefix p: <http://2/> .\np:a p:b p:c .");
    EXPECT_EQ(moved.triples[0].subject.value, "http://1/a");
    EXPECT_EQ(moved.triples[1].subject.value, "http://2/a");
}

TEST(TurtleRead, SyntaxErrorsGiveLineColumnAndNoTriples) {
    const auto first = read_error("!");
    EXPECT_TRUE(first.starts_with("Turtle syntax error at line 1 column 1: ")) << first;

    const auto third = read_error("@prefix : <http://e/> .\n:a :b :c .\n:ñé :b ;; .\n");
    EXPECT_TRUE(third.starts_with("Turtle syntax error at line 3 column ")) << third;

    // Undefined prefix, a NUL byte inside the text, an unterminated statement.
    EXPECT_EQ(read_error("<http://e/a> <http://e/b> <http://e/c> .\n<http://e/a> <http://e/b> nope:c ."),
              "Turtle syntax error at line 2 column 27: undefined namespace prefix `nope:`");
    const auto nul = read_error("<http://e/a> <http://e/b> <http://e/c> .\n\0<http://e/a> <http://e/b> <http://e/c> ."s);
    EXPECT_TRUE(nul.starts_with("Turtle syntax error at line 2 column 1: ")) << nul;
    EXPECT_TRUE(read_error("<http://e/a> <http://e/b>").starts_with("Turtle syntax error at line 1 column "));
}

// serd decodes an escape of a surrogate code point to bytes that are not UTF-8; such a term could
// be neither stored nor exported, so the escape is a syntax error placed where it stands.
TEST(TurtleRead, SurrogateEscapesAreSyntaxErrors) {
    const std::string message = "a \\u or \\U escape names a surrogate code point (U+D800 to U+DFFF), which is not a character";
    const std::pair<std::string, std::string> cases[] = {
        {"<http://e/a> <http://e/b> \"x\\uD800\" .", "line 1 column 29"},
        {"<http://e/a> <http://e/b> 'ok' .\n<http://e/a> <http://e/b> \"\\uD83D\\uDE00\" .", "line 2 column 34"},
        {"<http://e/a> <http://e/b> <http://e/\\uDFFF> .", "line 1 column 37"},
        {"<http://e/a> <http://e/b> \"\"\"\\U0000DC00\"\"\" .", "line 1 column 30"},
        {"<http://e/a> <http://e/b> \"1\"^^<http://e/\\uD800> .", "line 1 column 42"},
    };
    for (const auto& [text, place] : cases) {
        EXPECT_EQ(read_error(text), fmt::format("Turtle syntax error at {}: {}", place, message)) << text;
    }
    // The characters on either side of the range still read.
    const auto doc = read_ok("<http://e/a> <http://e/b> \"\\uD7FF\\uE000\\U0010FFFF\" .");
    EXPECT_EQ(doc.triples.at(0).object.value, "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF");
}

// The reader takes the text a page at a time and reads a failing text again byte by byte: an
// error far into a text is still placed exactly, and terms that straddle pages come out whole.
TEST(TurtleRead, LongTextsReadWholeAndFailWhereTheErrorStands) {
    std::string head = "@prefix : <http://e/> .\n";
    for (int k = 0; k < 500; ++k) head += fmt::format(":s{} :p \"v{}\" , <http://e/o{}> .\n", k, k, k);
    const std::size_t line = 502;  // the line after `head`
    const std::string long_text(10000, 'x');
    const auto doc = read_ok(head + ":z :p \"\"\"" + long_text + "\"\"\" , :end .\n");
    ASSERT_EQ(doc.triples.size(), 1002u);
    EXPECT_EQ(doc.triples[999].object.value, "http://e/o499");
    EXPECT_EQ(doc.triples[1000].object.value, long_text);
    EXPECT_EQ(doc.triples[1001].object.value, "http://e/end");

    // Each failing line read after `head` fails as it does right after the prefix line (one
    // page), with the line number moved on; the column and message are the same.
    const std::string tails[] = {":a :b ;; .", ":a :b nope:c .", ":a :b\0 :c ."s,
                                 ":a :b " + std::string(300, '(') + "1" + std::string(300, ')') + " ."};
    for (const auto& tail : tails) {
        const auto short_error = read_error("@prefix : <http://e/> .\n" + tail + "\n");
        const std::string short_at = "Turtle syntax error at line 2 column ";
        ASSERT_TRUE(short_error.starts_with(short_at)) << short_error;
        const auto error = read_error(head + tail + "\n");
        EXPECT_EQ(error, fmt::format("Turtle syntax error at line {} column {}", line,
                                     short_error.substr(short_at.size())));
    }
    EXPECT_NE(read_error(head + tails[3] + "\n").find("nested deeper than 256 levels"), std::string::npos);
}

TEST(TurtleRead, DeepNestingIsASyntaxErrorNotACrash) {
    auto nested = [](std::size_t n, std::string open, std::string close) {
        std::string t = "<http://e/a> <http://e/p> ";
        for (std::size_t k = 0; k < n; ++k) t += open;
        t += "1";
        for (std::size_t k = 0; k < n; ++k) t += close;
        return t + " .\n";
    };
    // 256 levels read; the 257th bracket is refused where it stands. Brackets inside strings,
    // IRIs, comments and escaped local names do not count.
    EXPECT_EQ(read_ok(nested(256, "[ <http://e/p> ", " ]")).triples.size(), 257u);
    EXPECT_EQ(read_error(nested(200000, "[ <http://e/p> ", " ]")),
              fmt::format("Turtle syntax error at line 1 column {}: blank nodes and collections nested deeper than "
                          "256 levels",
                          26 + 256 * 15 + 1));
    EXPECT_NE(read_error(nested(200000, "( ", " )")).find("nested deeper than 256 levels"), std::string::npos);
    // A string that ends in an escaped backslash ends at its quote: the brackets after it count
    // (they once went uncounted, and serd's recursion overflowed the stack).
    for (const std::string string : {R"("\\")", R"('a\\')", R"("""\\""")", R"('''a\\''')"}) {
        const auto deep = "<http://e/a> <http://e/p> " + string + " .\n" + nested(200000, "[ <http://e/p> ", " ]");
        EXPECT_NE(read_error(deep).find("nested deeper than 256 levels"), std::string::npos) << string;
    }
    const std::string noise =
        R"(@prefix p: <http://e/> .
# [[[[((((
p:a\( p:b "[[((" , '''[("""''' , """a""b(""" , <http://e/[> .
)";
    std::string many;
    for (int k = 0; k < 300; ++k) many += noise;
    EXPECT_EQ(read_ok(many).triples.size(), 1200u);
}

TEST(TurtleRead, CollectionsLiteralsAndTags) {
    const auto doc = read_ok(
        "@prefix : <http://e/> .\n:s :p ( 1 \"x\"@en-GB ) ; :q [ :r 2.5 ] ; :t \"d\"^^<http://e/dt> , true .");
    int lists = 0;
    bool tagged = false, typed = false;
    for (const auto& t : doc.triples) {
        if (t.predicate.value.ends_with("#first")) ++lists;
        if (t.object.is_literal() && t.object.language == "en-GB") tagged = true;
        if (t.object.is_literal() && t.object.datatype == "http://e/dt") typed = t.object.value == "d";
    }
    EXPECT_EQ(lists, 2);
    EXPECT_TRUE(tagged);
    EXPECT_TRUE(typed);
    EXPECT_EQ(doc.triples.size(), 9u);  // 2 list cells x 2, :p, :q, :r, :t x 2
}

// A bare integer right before the dot that ends its statement keeps its datatype, also when the
// dot is the last byte of a read; a dot that continues a decimal or a name is no statement's end.
TEST(TurtleRead, BareIntegerBeforeTheStatementDotIsAnInteger) {
    const std::string xsd_integer = "http://www.w3.org/2001/XMLSchema#integer";
    // Reads of 4096 bytes: the blank before the first dot is the last byte of a read, the one
    // before the second the first byte of one (each blank handed over shifts the later reads).
    std::string padded = "@prefix : <http://e/> .\n";
    for (const std::size_t dot : {std::size_t{4095}, std::size_t{8191}, std::size_t{12283}}) {
        const std::string statement = ":s :p 5.";
        padded += "#" + std::string(dot - padded.size() - statement.size(), 'x') + "\n" + statement;
    }
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> objects;  // lexical form, datatype
    };
    const Case cases[] = {
        {"@prefix : <http://e/> .\n:s :p 5.\n:s :q -1.:s :r +2.", {{"5", xsd_integer}, {"-1", xsd_integer}, {"+2", xsd_integer}}},
        {"@prefix : <http://e/> .\n:s :p 4,5.:s :q 9;:r 10.", {{"4", xsd_integer}, {"5", xsd_integer}, {"9", xsd_integer}, {"10", xsd_integer}}},
        {"@prefix : <http://e/> .\n<http://e/s> <http://e/p>7.", {{"7", xsd_integer}}},
        {"@prefix : <http://e/> .\n:s :p 2.5.\n:s :p 1.e3.\n:s :p :a1.\n:s :p \"x.\"@en-1.",
         {{"2.5", "http://www.w3.org/2001/XMLSchema#decimal"}, {"1.e3", "http://www.w3.org/2001/XMLSchema#double"},
          {"x.", ""}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> objects;
        for (const auto& t : read_ok(c.text).triples) {
            if (t.object.is_literal()) objects.emplace_back(t.object.value, t.object.datatype);
        }
        EXPECT_EQ(objects, c.objects) << c.text;
    }
    const auto doc = read_ok(padded);
    ASSERT_EQ(doc.triples.size(), 3u);
    for (const auto& t : doc.triples) EXPECT_EQ(t.object.datatype, xsd_integer);
    // The blank handed to serd moves no error place.
    const auto failed = read_document("@prefix : <http://e/> .\n:s :p 1..");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find("line 2 column 10"), std::string::npos) << failed.error().message();
}

// A sink is handed, in document order, the triples that the list holds, and the result has the
// same notes, prefixes and hash (a text of a mebibyte or more is hashed while it is read); a
// failing text gives the same error.
TEST(TurtleRead, SinkSeesTheTriplesOfTheList) {
    struct Recorder final : TripleSink {
        std::vector<Triple> seen;
        void triple(const TermView& s, const TermView& p, const TermView& o) override {
            seen.push_back(Triple{s.to_term(), p.to_term(), o.to_term()});
        }
    };
    std::string big = "@prefix : <http://e/> .\n";
    while (big.size() < (std::size_t{1} << 20) + 100) {
        big += fmt::format("_:b{} :p ( :x \"y\"@en ) ; :q <rel{}> , [ :r 1.5 ] .\n", big.size() % 97, big.size());
    }
    const std::string texts[] = {
        "@prefix : <http://e/> .\n:s :p ( 1 \"x\"@en-GB ) ; :q [ :r 2.5 ] ; :t \"d\"^^<http://e/dt> , true .",
        "PREFIX e: <http://e/ns#>\n<a> e:p <../b#c> . _:x e:q _:x , \"t\"^^e:dt .",
        big,
    };
    for (const auto& text : texts) {
        const auto listed = read_ok(text);
        Recorder sink;
        const auto streamed = read_document(text, sink);
        ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
        EXPECT_TRUE(streamed->triples.empty());
        ASSERT_EQ(sink.seen.size(), listed.triples.size());
        for (std::size_t k = 0; k < sink.seen.size(); ++k) {
            EXPECT_EQ(sink.seen[k].subject, listed.triples[k].subject);
            EXPECT_EQ(sink.seen[k].predicate, listed.triples[k].predicate);
            EXPECT_EQ(sink.seen[k].object, listed.triples[k].object);
        }
        EXPECT_EQ(streamed->warnings, listed.warnings);
        EXPECT_EQ(streamed->prefixes, listed.prefixes);
        EXPECT_EQ(streamed->document_hash, fnv1a64(text));
        EXPECT_EQ(listed.document_hash, fnv1a64(text));
    }
    const std::string bad = "@prefix : <http://e/> .\n:a :b :c .\n:a :b nope:c .\n";
    Recorder sink;
    const auto failed = read_document(bad, sink);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), read_error(bad));
}

TEST(TurtleIri, ResolutionFollowsRfc3986Examples) {
    const std::string base = "http://a/b/c/d;p?q";
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
        {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // abnormal examples
        {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
        {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
    };
    for (const auto& [ref, want] : cases) EXPECT_EQ(rdf_iri::resolve(base, ref), want) << ref;
    // The same through the reader, with the document's own base.
    const auto doc = read_ok("@base <http://a/b/c/d;p?q> .\n<../g> <g;x=1/../y> <?y> .");
    EXPECT_EQ(doc.triples[0].subject.value, "http://a/b/g");
    EXPECT_EQ(doc.triples[0].predicate.value, "http://a/b/c/y");
    EXPECT_EQ(doc.triples[0].object.value, "http://a/b/c/d;p?y");
}

TEST(TurtleIri, AbsoluteIriCheck) {
    for (const char* ok : {"http://e.org/a#b", "urn:isbn:123", "http://ex.org/ñ/ü?q=ü#f", "http://[::1]:80/x",
                           "mailto:a@b", "http://e/%20x", "file:///tmp/a"}) {
        EXPECT_TRUE(rdf_iri::is_absolute_iri(ok)) << ok;
    }
    for (const char* bad : {"", "a", "#x", ":x", "1http://e/", "http://e/a b", "http://e/%2", "http://e/<x>",
                            "http://e:8x/", "http://e/a#b#c", "http://e/{x}", "http://[::1/x", "\xff:x"}) {
        EXPECT_FALSE(rdf_iri::is_absolute_iri(bad)) << bad;
    }
}

TEST(TurtleTerms, LocalNameAndCompactForm) {
    EXPECT_EQ(local_name("http://e/a#b/c"), "b/c");
    EXPECT_EQ(local_name("http://e/a#"), "");
    EXPECT_EQ(local_name("http://e/a/"), "");
    EXPECT_EQ(local_name("urn:isbn:123"), "urn:isbn:123");
    EXPECT_EQ(local_name("_:00000000000000ab-x-y"), "x-y");
    EXPECT_EQ(local_name("_:plain"), "plain");

    const std::map<std::string, std::string> prefixes = {
        {"a", "http://n/"}, {"b", "http://n/x/"}, {"z", "http://n/x/"}, {"", "http://d#"}, {"e", ""}};
    EXPECT_EQ(compact_iri("http://n/x/y", prefixes), "z:y");
    EXPECT_EQ(compact_iri("http://n/q", prefixes), "a:q");
    EXPECT_EQ(compact_iri("http://d#k", prefixes), ":k");
    EXPECT_EQ(compact_iri("http://other/k", prefixes), "http://other/k");
}

TEST(TurtleTerms, LiteralTable) {
    const std::string xsd(kXsd);
    auto lit = [&](std::string text, std::string type) {
        return Term{Term::Kind::Literal, std::move(text), type.empty() ? "" : xsd + type, ""};
    };
    struct Case {
        Term term;
        PropertyValue want;
        std::string note;  // empty: no note
    };
    const std::string int_note = "literal ` 42` tipado " + xsd + "int no es un entero de 64 bits — se guardó como texto";
    const Case cases[] = {
        {lit("42", "int"), PropertyValue::integer(42), ""},
        {lit("+42", "int"), PropertyValue::integer(42), ""},
        {lit(" 42", "int"), PropertyValue::string(" 42"), int_note},
        {lit("4.0", "integer"),
         PropertyValue::string("4.0"),
         "literal `4.0` tipado " + xsd + "integer no es un entero de 64 bits — se guardó como texto"},
        {lit("300", "byte"), PropertyValue::integer(300), ""},
        {lit("-1", "unsignedInt"), PropertyValue::integer(-1), ""},
        {lit("-9223372036854775808", "long"), PropertyValue::integer(INT64_MIN), ""},
        {lit("9223372036854775808", "long"),
         PropertyValue::string("9223372036854775808"),
         "literal `9223372036854775808` tipado " + xsd + "long no es un entero de 64 bits — se guardó como texto"},
        {lit("1e3", "decimal"), PropertyValue::floating(1000), ""},
        {lit("-.5", "double"), PropertyValue::floating(-0.5), ""},
        {lit("1e400", "double"), PropertyValue::floating(INFINITY), ""},
        // Below the smallest subnormal: the nearest double is a zero of the numeral's sign.
        {lit("1e-400", "double"), PropertyValue::floating(0.0), ""},
        {lit("-2.4e-324", "double"), PropertyValue::floating(-0.0), ""},
        {lit("123.5e-400", "decimal"), PropertyValue::floating(0.0), ""},
        {lit("0.0001e-400", "float"), PropertyValue::floating(0.0), ""},
        {lit("0.000001e310", "double"), PropertyValue::floating(1e304), ""},
        {lit("0.00001e400", "double"), PropertyValue::floating(INFINITY), ""},
        {lit("0." + std::string(600, '0') + "1e200", "double"), PropertyValue::floating(0.0), ""},
        {lit("INF", "float"), PropertyValue::floating(INFINITY), ""},
        {lit("-Infinity", "float"), PropertyValue::floating(-INFINITY), ""},
        {lit("1e", "double"), PropertyValue::string("1e"),
         "literal `1e` tipado " + xsd + "double no es un número — se guardó como texto"},
        {lit("0x10", "double"), PropertyValue::string("0x10"),
         "literal `0x10` tipado " + xsd + "double no es un número — se guardó como texto"},
        {lit("true", "boolean"), PropertyValue::boolean(true), ""},
        {lit("0", "boolean"), PropertyValue::boolean(false), ""},
        {lit("TRUE", "boolean"), PropertyValue::string("TRUE"),
         "literal `TRUE` tipado xsd:boolean no es true/false — se guardó como texto"},
        {lit("2024-01-01", "date"), PropertyValue::string("2024-01-01"), ""},
        {lit("x", "string"), PropertyValue::string("x"), ""},
        {Term{Term::Kind::Literal, "hola", "", "es"}, PropertyValue::string("hola"), ""},
        {Term{Term::Kind::Literal, "5", "http://other/int", ""}, PropertyValue::string("5"), ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        const auto v = literal_value(c.term, warnings);
        EXPECT_EQ(v, c.want) << c.term.value << " " << c.term.datatype;
        EXPECT_EQ(warnings, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note})
            << c.term.value;
    }
    std::vector<std::string> warnings;
    const auto nan = literal_value(lit("NaN", "double"), warnings);
    EXPECT_TRUE(nan.tag() == ValueTag::Float && std::isnan(nan.as_float()));
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace vetchdb::importer
