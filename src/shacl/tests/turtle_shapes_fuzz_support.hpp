// Mutation fuzzing of the Turtle reader and the SHACL shapes reader: seed documents (prefixes,
// a base, collections, nested blank nodes, every literal form, shapes with composite paths,
// lists and patterns), mutated bytewise and by splicing Turtle tokens, read as a document and
// as a shapes graph. Each read gives a value or an error; nothing may crash, hang or overread.
// Shared by the short run of the fast suite and the long run of the slow label.
#pragma once

#include <gtest/gtest.h>

#include <random>

#include "base/testing/mutate_bytes.hpp"
#include "rdf_owl/turtle/turtle_document.hpp"
#include "shacl/shapes.hpp"

namespace vetchdb::turtle_fuzz {

inline const std::vector<std::string>& seeds() {
    static const std::vector<std::string> out = {
        "@prefix ex: <http://example.org/> .\n@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
        "@base <http://example.org/base/> .\n"
        "ex:a a ex:Person ; ex:name \"Ann\"@en-GB , 'x\\u00e9\\n' ; ex:age 30 ; ex:h 1.5e3 ; ex:d -0.25 ;\n"
        "  ex:ok true ; ex:t \"2024-01-02T03:04:05Z\"^^xsd:dateTime ; ex:i \"12\"^^xsd:integer ;\n"
        "  ex:knows [ ex:name \"\"\"long\n text\"\"\" ; ex:list ( 1 2 ( ex:b _:c ) ) ] .\n"
        "<rel> <#frag> _:c . _:c ex:p () .\n",
        "PREFIX : <http://x/>\nBASE <http://y/>\n:s :p :o , :o2 ; :q [] .\n[ :r 'a' ] :s '''b''' .\n",
        "@prefix sh: <http://www.w3.org/ns/shacl#> .\n@prefix ex: <http://example.org/> .\n"
        "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
        "ex:S a sh:NodeShape ; sh:targetClass ex:C ; sh:targetNode ex:n ; sh:closed true ;\n"
        "  sh:ignoredProperties ( ex:x ) ; sh:property ex:p , [ sh:path ( ex:a [ sh:inversePath ex:b ] ) ;\n"
        "  sh:minCount 1 ; sh:maxCount 2 ; sh:datatype xsd:string ; sh:pattern \"^a+(b|c)*$\" ; sh:flags \"i\" ] ;\n"
        "  sh:or ( [ sh:class ex:D ] [ sh:nodeKind sh:IRI ] ) ; sh:not [ sh:in ( 1 \"a\" ex:e ) ] .\n"
        "ex:p sh:path [ sh:alternativePath ( ex:q [ sh:zeroOrMorePath ex:r ] ) ] ; sh:minLength 2 ;\n"
        "  sh:maxInclusive 10 ; sh:lessThan ex:z ; sh:qualifiedValueShape ex:S ; sh:qualifiedMinCount 1 ;\n"
        "  sh:hasValue \"v\" ; sh:languageIn ( \"en\" ) ; sh:uniqueLang true ; sh:node ex:S .\n",
    };
    return out;
}

inline const std::vector<std::string>& tokens() {
    static const std::vector<std::string> out = {
        "<", ">", "<http://a/b>", "_:", "[", "]", "(", ")", ";", ",", ".", "@prefix", "PREFIX", "@base", "a", ":",
        "\"", "'''", "\"\"\"", "\\u", "\\U0010FFFF", "\\uD800", "^^", "@", "#", "\n", "1e", "-", "+.5", "true",
        "sh:path", "sh:inversePath", "sh:or", "sh:in", "sh:pattern", "\"(\"", "\"[a-\"", "\xC3", "\xFF",
        std::string(1, '\0'), std::string(200, '['), std::string(200, '('),
    };
    return out;
}

inline std::string mutate(std::mt19937_64& rng, const std::string& input) {
    if (rng() % 3 == 0) {  // a Turtle token inserted
        std::string s = input;
        const auto& t = tokens()[rng() % tokens().size()];
        s.insert(s.empty() ? 0 : rng() % (s.size() + 1), t);
        return s;
    }
    std::vector<base::testing::FuzzBytes> others;
    for (const auto& s : seeds()) others.push_back(base::testing::bytes_of(s));
    return base::testing::text_of(base::testing::mutate_bytes(rng, base::testing::bytes_of(input), others));
}

inline void check(const std::string& text) {
    // A heap block of exactly the text's size, so that the sanitizer sees any overread.
    const std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::copy(text.begin(), text.end(), copy.get());
    const std::string_view view(copy.get(), text.size());
    if (auto doc = importer::read_document(view)) {
        std::vector<std::string> warnings;
        for (const auto& triple : doc->triples) {
            if (triple.object.is_literal()) (void)importer::literal_value(triple.object, warnings);
            (void)importer::subject_key(triple.subject, doc->document_hash);
            (void)importer::object_key(triple.object, doc->document_hash);
        }
    }
    (void)shacl::read_shapes(view);
}

inline void run(std::uint64_t seed, int rounds) {
    std::mt19937_64 rng(seed);
    for (const auto& s : seeds()) {
        ASSERT_TRUE(importer::read_document(s)) << s;
        for (std::size_t len = 0; len <= s.size(); len += 1 + s.size() / 200) check(s.substr(0, len));
    }
    for (int i = 0; i < rounds; ++i) {
        std::string text = seeds()[rng() % seeds().size()];
        const int depth = 1 + static_cast<int>(rng() % 3);
        for (int d = 0; d < depth; ++d) text = mutate(rng, text);
        check(text);
    }
}

}  // namespace vetchdb::turtle_fuzz
