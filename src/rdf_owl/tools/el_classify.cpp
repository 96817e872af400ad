// el-classify: runs ELReasoner operations read from standard input, one a line, and prints what
// each returns. A test-support tool for the Python model of the completion rules.
//
// Input lines (ids in any UUID text form, roles without spaces):
//   class ID LABEL       register_class
//   sub SUB SUPER        assert_subclass
//   conj LEFT RIGHT RES  assert_conjunction
//   exist SUB ROLE FILL  assert_existential
//   domain ROLE FILL RES assert_existential_domain
//   classify             classify
//   end                  prints collect_inferences as "derived SUB SUPER RULE", then "done",
//                        and starts a new, empty reasoner
// Each inference an operation returns is printed as "inf SUB SUPER RULE"; a refused operation
// prints "error TEXT". Ids are printed hyphenated in lower case.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "rdf_owl/el_reasoner.hpp"

using namespace vetchdb;

namespace {

void print(const std::vector<Inference>& list, const char* tag) {
    for (const auto& inf : list)
        std::printf("%s %s %s %s\n", tag, inf.sub.to_string().c_str(), inf.super_class.to_string().c_str(),
                    std::string(completion_rule_name(inf.rule)).c_str());
}

}  // namespace

int main() {
    auto reasoner = std::make_unique<ELReasoner>();
    std::string line;
    std::size_t line_number = 0;
    while (std::getline(std::cin, line)) {
        ++line_number;
        std::istringstream in(line);
        std::string op;
        in >> op;
        if (op.empty()) continue;
        std::string a, b, c;
        in >> a >> b >> c;
        auto id = [&](const std::string& text) -> Uuid {
            auto parsed = Uuid::parse(text);
            if (!parsed) {
                std::fprintf(stderr, "line %zu: invalid id '%s': %s\n", line_number, text.c_str(), parsed.error().c_str());
                std::exit(2);
            }
            return *parsed;
        };
        auto report = [](const base::Result<std::vector<Inference>, DbError>& r) {
            if (r) print(*r, "inf");
            else std::printf("error %s\n", r.error().to_string().c_str());
        };
        if (op == "class") {
            reasoner->register_class(id(a), b);
        } else if (op == "sub") {
            report(reasoner->assert_subclass(id(a), id(b)));
        } else if (op == "conj") {
            print(reasoner->assert_conjunction(id(a), id(b), id(c)), "inf");
        } else if (op == "exist") {
            report(reasoner->assert_existential(id(a), b, id(c)));
        } else if (op == "domain") {
            print(reasoner->assert_existential_domain(a, id(b), id(c)), "inf");
        } else if (op == "classify") {
            print(reasoner->classify(), "inf");
        } else if (op == "end") {
            print(reasoner->collect_inferences(), "derived");
            std::printf("done\n");
            std::fflush(stdout);
            reasoner = std::make_unique<ELReasoner>();
        } else {
            std::fprintf(stderr, "line %zu: unknown operation '%s'\n", line_number, op.c_str());
            return 2;
        }
    }
    return 0;
}
