// Explanation: the tree that tells how a document's score was made up: a value, a description,
// children (absent until the first is added) and context lines (absent until the first). Copies
// are deep. A plain value.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wendex {

class Explanation {
public:
    Explanation(std::string description, float value)
        : value_(value), description_(std::move(description)) {}

    float value() const { return value_; }
    const std::string& description() const { return description_; }
    const std::optional<std::vector<Explanation>>& details() const { return details_; }
    const std::optional<std::vector<std::string>>& context() const { return context_; }

    void push_detail(Explanation child) {
        if (!details_) details_.emplace();
        details_->push_back(std::move(child));
    }
    void push_context(std::string line) {
        if (!context_) context_.emplace();
        context_->push_back(std::move(line));
    }

private:
    float value_;
    std::string description_;
    std::optional<std::vector<Explanation>> details_;
    std::optional<std::vector<std::string>> context_;
};

}  // namespace wendex
