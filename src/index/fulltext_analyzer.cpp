// The full-text analyzer's checks, tokenizer name and analyzer.json.
#include "index/fulltext_analyzer.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/durable_dirs.hpp"
#include "index/durable_file.hpp"
#include "types/json.hpp"
#include "wendex/tokenizer/language.hpp"
#include "wendex/tokenizer/stop_words.hpp"

namespace vetchdb {

namespace wt = wendex::tokenizer;

// The parts are appended in a fixed order, so equal options give equal names: language "spanish"
// alone gives "vetch_spanish", and stemming then adds "_stem". FullTextIndex writes this name into
// its schema and registers the token chain under it, so a changed spelling would no longer match
// the schema of an existing index.
std::string FullTextAnalyzer::tokenizer_name() const {
    if (!language && !stemming && !stopwords && !ascii_folding) return "default";
    std::string name = "vetch";
    if (language) name += "_" + *language;
    if (stemming) name += "_stem";
    if (stopwords) name += "_stop";
    if (ascii_folding) name += "_fold";
    return name;
}

namespace index {
namespace {

// Builds the comma-separated names quoted in check_analyzer's errors, in the order of
// `kAllLanguages`; with the flag set, languages without a stop-word list are left out.
std::string language_list(bool with_stop_words_only) {
    std::string out;
    for (wt::Language l : wt::kAllLanguages) {
        if (with_stop_words_only && !wt::stop_words(l)) continue;
        if (!out.empty()) out += ", ";
        out += wt::language_name(l);
    }
    return out;
}

// Quotes `text` as a JSON string. Only quotes, backslashes and control characters are escaped;
// other bytes, UTF-8 sequences included, are copied unchanged.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where `char` is signed, a byte such as 0xC3 is negative and would pass the `< 0x20` test
        // below, so the comparison uses the unsigned value.
        auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string os_error(int err) { return IoError::from_errno(err).to_string(); }

// Sets one option by its position: 0 language, 1 stemming, 2 stopwords, 3 ascii_folding. Both
// forms parse_analyzer accepts end here, so they share the same type checks. `field` must be below
// 4, the length of `kNames`; the callers keep to that.
base::Result<void, std::string> assign(FullTextAnalyzer& out, std::size_t field, const json::Value& v) {
    using K = json::Value::Kind;
    if (field == 0) {
        if (v.kind == K::Null) out.language.reset();
        else if (v.kind == K::String) out.language = v.str;
        else return base::fail(std::string("\"language\" must be a string or null"));
        return {};
    }
    static constexpr const char* kNames[] = {"language", "stemming", "stopwords", "ascii_folding"};
    if (v.kind != K::Bool) return base::fail(fmt::format("\"{}\" must be true or false", kNames[field]));
    (field == 1 ? out.stemming : field == 2 ? out.stopwords : out.ascii_folding) = v.b;
    return {};
}

}  // namespace

// ASCII folding is the one option that passes without a language. An unknown language is refused
// even when stemming and stop words are both off.
base::Result<void, DbError> check_analyzer(const FullTextAnalyzer& a) {
    if (!a.language) {
        if (a.stemming)
            return base::fail(DbError::index("full-text analyzer: stemming needs a language (e.g. language = \"spanish\")"));
        if (a.stopwords)
            return base::fail(DbError::index("full-text analyzer: stopwords need a language (e.g. language = \"spanish\")"));
        return {};
    }
    auto language = wt::parse_language(*a.language);
    if (!language)
        return base::fail(DbError::index(
            fmt::format("full-text analyzer: unknown language `{}`; wendex knows {}", *a.language, language_list(false))));
    if (a.stopwords && !wt::stop_words(*language))
        return base::fail(DbError::index(fmt::format(
            "full-text analyzer: wendex has no stop-word list for `{}` (it has {}); set stopwords = false", *a.language,
            language_list(true))));
    return {};
}

// The doubled braces are fmt's escape for literal ones. The arguments follow the order of the keys
// in the format text, so a new option must be added at the same place in both.
std::string analyzer_json(const FullTextAnalyzer& a) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return fmt::format("{{\n  \"language\": {},\n  \"stemming\": {},\n  \"stopwords\": {},\n  \"ascii_folding\": {}\n}}",
                       a.language ? json_string(*a.language) : "null", flag(a.stemming), flag(a.stopwords),
                       flag(a.ascii_folding));
}

// Checks syntax and value types only: {"stemming": true} parses although check_analyzer would
// refuse it for lack of a language. Options not named in the text keep their defaults, so an empty
// object or array gives the default analyzer.
base::Result<FullTextAnalyzer, std::string> parse_analyzer(std::string_view text) {
    json::Reader reader(text);
    auto value = reader.parse_value();
    if (!value) return base::fail(reader.render(value.error()));
    // Anything but the end of the text after the first value is an error, so a file with trailing
    // content is refused.
    if (auto end = reader.end(); !end) return base::fail(reader.render(end.error()));
    FullTextAnalyzer out;
    using K = json::Value::Kind;
    if (value->kind == K::Array) {
        // This limit also keeps the index passed to `assign` within its four fields.
        if (value->items.size() > 4)
            return base::fail(fmt::format("expected at most 4 values, found {}", value->items.size()));
        // The position selects the option: ["spanish", true] sets the language and stemming and
        // leaves the other two false. The first wrong type ends the parse with its message.
        for (std::size_t i = 0; i < value->items.size(); ++i) TRY(assign(out, i, value->items[i]));
        return out;
    }
    if (value->kind != K::Object) return base::fail(std::string("expected an object or an array"));
    // The order must match the field numbers in `assign`, since the index found here is passed on
    // as `field`.
    static constexpr std::string_view kKeys[] = {"language", "stemming", "stopwords", "ascii_folding"};
    bool seen[4] = {};
    for (const auto& [key, member] : value->members) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (key != kKeys[i]) continue;
            // Tested before assigning, so a repeated key fails even when both values are the same.
            if (seen[i]) return base::fail(fmt::format("duplicate field `{}`", key));
            seen[i] = true;
            TRY(assign(out, i, member));
        }
    }
    return out;
}

// The directory comes first because the temporary file is created inside it. The options are
// written as given, without a call to check_analyzer.
base::Result<void, DbError> write_analyzer_file(const std::filesystem::path& dir, const FullTextAnalyzer& analyzer) {
    // The index directory itself is not made again: when it is gone, the database was moved or
    // removed while open, and a new tree under the old name would hold this index alone.
    if (int err = base::create_directory_durably(dir); err != 0)
        return base::fail(DbError::index(fmt::format("Failed to create index directory: {}", os_error(err))));
    const std::string text = analyzer_json(analyzer);
    // `text` stays alive until the write returns, as the span only points into it; its length
    // leaves out the terminating NUL.
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto written = replace_file_durably(dir, kAnalyzerFileName, {data, text.size()}); !written)
        return base::fail(DbError::index(
            fmt::format("Failed to write {}: {}", (dir / kAnalyzerFileName).string(), os_error(written.error()))));
    return {};
}

base::Result<FullTextAnalyzer, DbError> read_analyzer_file(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / kAnalyzerFileName;
    auto bytes = read_whole_file(path);
    // Only a missing file means default options. Other read errors are reported below, so that an
    // unreadable file is not mistaken for the default analyzer.
    if (!bytes && bytes.error() == ENOENT) return FullTextAnalyzer{};
    if (!bytes)
        return base::fail(DbError::index(fmt::format("Failed to read {}: {}", path.string(), os_error(bytes.error()))));
    const std::string text(bytes->begin(), bytes->end());
    auto parsed = parse_analyzer(text);
    if (!parsed) return base::fail(DbError::index(fmt::format("{} is not a valid analyzer: {}", path.string(), parsed.error())));
    return *parsed;
}

}  // namespace index
}  // namespace vetchdb
