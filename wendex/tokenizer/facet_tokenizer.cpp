// The facet tokenizer's stream: a three-state machine over the encoded path. The token's text is
// never cleared inside one stream, so each token extends the previous one.
#include "wendex/tokenizer/facet_tokenizer.hpp"

namespace wendex::tokenizer {

bool FacetTokenStream::advance() {
    switch (state_) {
        case State::RootPending:
            if (path_.empty()) {
                state_ = State::Terminated;
            } else {
                state_ = State::EmittedUpTo;
                cursor_ = 0;
            }
            return true;
        case State::EmittedUpTo: {
            // Search strictly after the cursor: the cursor stands on the separator that joins
            // the next segment to the prefix already in the token (or at 0), so every step
            // moves forward, even over empty segments.
            const std::size_t separator = path_.find('\0', cursor_ + 1);
            if (separator != std::string_view::npos) {
                token_->text.append(path_.substr(cursor_, separator - cursor_));
                cursor_ = separator;
            } else {
                token_->text.append(path_.substr(cursor_));
                state_ = State::Terminated;
            }
            return true;
        }
        case State::Terminated:
            return false;
    }
    return false;
}

}  // namespace wendex::tokenizer
