// turtle-read: reads Turtle files with importer::read_document and writes each one's triples as
// N-Triples to "<file>.nt" (blank nodes under their parser identifiers), or the error text to
// "<file>.err". Test support for the rdflib comparison in tests/turtle_rdflib_oracle.py.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "rdf_owl/turtle/turtle_document.hpp"

namespace {

using vetchdb::importer::Term;

// Escapes just the four characters that N-Triples forbids raw inside a quoted string. Other bytes
// pass through unchanged, so UTF-8 sequences stay whole: a"b becomes a\"b, and ñ stays as it is.
void write_escaped(std::string& out, const std::string& s) {
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

// Appends to `out` without clearing it, so main can build a whole line from three calls. IRIs go
// out unescaped.
void write_term(std::string& out, const Term& t) {
    if (t.is_iri()) {
        out += '<';
        out += t.value;
        out += '>';
    } else if (t.is_blank()) {
        out += "_:";
        out += t.value;
    } else {
        out += '"';
        write_escaped(out, t.value);
        out += '"';
        // The language is tested first because N-Triples allows a tag or a datatype on a literal,
        // not both; with neither, the quoted text stands alone.
        if (!t.language.empty()) {
            out += '@';
            out += t.language;
        } else if (!t.datatype.empty()) {
            out += "^^<";
            out += t.datatype;
            out += '>';
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        const auto doc = vetchdb::importer::read_document(buf.str());
        const std::string path = argv[i];
        // A failed file yields no triples, only its message, and the loop goes on to the next
        // argument.
        if (!doc) {
            std::ofstream(path + ".err") << doc.error().message();
            continue;
        }
        std::string out;
        for (const auto& t : doc->triples) {
            write_term(out, t.subject);
            out += ' ';
            write_term(out, t.predicate);
            out += ' ';
            write_term(out, t.object);
            out += " .\n";
        }
        std::ofstream(path + ".nt", std::ios::binary) << out;
    }
    // Parse failures leave the exit status at zero; the ".err" files report them.
    return 0;
}
