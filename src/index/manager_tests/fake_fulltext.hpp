// Test support: a stand-in full-text index that takes string values only and keeps its analyzer,
// and an opener that makes one.
#pragma once

#include "index/index_manager.hpp"

namespace vetchdb {

// Stands in for a real full-text index under the registry. An insert refuses any value that is not
// a string with an index error and otherwise only counts it; lookups come back empty, and the
// analyzer given at construction is handed back for inspection. The opener ignores its directory
// argument, so the fake itself puts nothing on disk.
class FakeFullText final : public GraphIndex {
public:
    explicit FakeFullText(FullTextAnalyzer a) : analyzer_(std::move(a)) {}
    base::Result<void, DbError> insert(PropertyValue v, const Uuid&) override {
        if (v.tag() != ValueTag::String) return base::fail(DbError::index("Full-text index only supports string values"));
        // Counted after the tag check, so a refused value leaves len() unchanged.
        ++count_;
        return {};
    }
    base::Result<void, DbError> remove(const PropertyValue&, const Uuid&) override { return {}; }
    base::Result<IdList, DbError> lookup(const IndexQuery&) const override { return IdList{}; }
    base::Result<void, DbError> clear() override { return {}; }
    std::uint64_t len() const override { return count_; }
    const FullTextAnalyzer* analyzer() const override { return &analyzer_; }

private:
    FullTextAnalyzer analyzer_;
    std::uint64_t count_ = 0;
};

inline FullTextOpener fake_fulltext_opener() {
    return [](const std::optional<std::filesystem::path>&, const FullTextAnalyzer& a) -> DbResult<std::unique_ptr<GraphIndex>> {
        return std::unique_ptr<GraphIndex>(std::make_unique<FakeFullText>(a));
    };
}

}  // namespace vetchdb
