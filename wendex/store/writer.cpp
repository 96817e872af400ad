// The store writer and its dedicated compressor thread with the bounded channel between them.
#include "wendex/store/writer.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "wendex/schema/stored_document.hpp"
#include "wendex/store/compressor.hpp"

namespace wendex::store {

namespace {

constexpr std::size_t kChannelCapacity = 3;

struct CompressBlock {
    std::vector<std::uint8_t> block;
    std::uint32_t num_docs;
};
using CompressorMessage = std::variant<CompressBlock, StoreReader>;

IoError other(const char* message) { return IoError::custom(IoErrorKind::Other, message); }

}  // namespace

// The sending side, the thread handle and the state they share. The channel holds at most
// kChannelCapacity messages; `receiver_gone` is set when the thread stops receiving (after an
// error or when it finished), `sender_closed` when the writer dropped its side.
class CompressorThread {
public:
    static base::Result<std::unique_ptr<CompressorThread>, IoError> start(std::unique_ptr<StoreCompressor> compressor) {
        auto self = std::unique_ptr<CompressorThread>(new CompressorThread());
        auto shared = self->shared_;
        try {
            self->thread_.emplace(base::start_thread([shared, compressor = std::move(compressor)]() mutable {
                base::set_current_thread_name("docstore-compressor-thread");
                run(*shared, std::move(compressor));
            }));
        } catch (const std::system_error& e) {
            return base::fail(IoError::from_errno(e.code().value()));
        }
        return self;
    }

    // A writer destroyed without close: the thread drops what is queued and stops without
    // writing the skip index or the footer, so an abandoned store never looks complete.
    ~CompressorThread() {
        if (!thread_) return;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->abandoned = true;
            shared_->sender_closed = true;
            shared_->not_empty.notify_all();
        }
        thread_->join();
    }

    // Sends one message, waiting while the channel is full.
    base::Result<void, IoError> send(CompressorMessage message) {
        {
            std::unique_lock lock(shared_->mutex);
            shared_->not_full.wait(lock, [&] {
                return shared_->queue.size() < kChannelCapacity || shared_->receiver_gone;
            });
            if (!shared_->receiver_gone) {
                shared_->queue.push_back(std::move(message));
                shared_->not_empty.notify_one();
                return {};
            }
        }
        // The thread ended: the message is dropped and its result tells why.
        TRY(collect());
        return base::fail(other("Unidentified error."));
    }

    // Closes the sending side and returns the thread's result.
    base::Result<void, IoError> close() {
        close_channel();
        return collect();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable not_empty;
        std::condition_variable not_full;
        std::deque<CompressorMessage> queue;
        bool sender_closed = false;
        bool abandoned = false;
        bool receiver_gone = false;
        bool panicked = false;
        std::optional<IoError> error;
    };

    CompressorThread() : shared_(std::make_shared<Shared>()) {}

    static void run(Shared& shared, std::unique_ptr<StoreCompressor> compressor) {
        base::Result<void, IoError> result;
        try {
            result = receive_loop(shared, *compressor);
        } catch (...) {
            std::lock_guard lock(shared.mutex);
            shared.panicked = true;
        }
        std::lock_guard lock(shared.mutex);
        shared.receiver_gone = true;
        shared.queue.clear();  // messages still queued after an error are dropped
        if (!result) shared.error = result.error();
        shared.not_full.notify_all();
    }

    static base::Result<void, IoError> receive_loop(Shared& shared, StoreCompressor& compressor) {
        while (true) {
            std::optional<CompressorMessage> message;
            {
                std::unique_lock lock(shared.mutex);
                shared.not_empty.wait(lock, [&] { return !shared.queue.empty() || shared.sender_closed; });
                if (shared.abandoned) return {};
                if (shared.queue.empty()) break;  // closed and drained
                message.emplace(std::move(shared.queue.front()));
                shared.queue.pop_front();
                shared.not_full.notify_one();
            }
            if (auto* block = std::get_if<CompressBlock>(&*message)) {
                const auto r = compressor.compress_block(block->block, block->num_docs);
                if (!r) {
                    VLOG_DEBUG("wendex::store::writer", "doc store compressor thread stops: {}", r.error().to_string());
                    return r;
                }
            } else {
                TRY(compressor.append_store(std::move(std::get<StoreReader>(*message))));
            }
        }
        return std::move(compressor).finish();
    }

    void close_channel() {
        std::lock_guard lock(shared_->mutex);
        shared_->sender_closed = true;
        shared_->not_empty.notify_all();
    }

    base::Result<void, IoError> collect() {
        if (!thread_) return base::fail(other("Thread already joined."));
        thread_->join();
        thread_.reset();
        std::lock_guard lock(shared_->mutex);
        if (shared_->panicked) return base::fail(other("Compressing thread panicked."));
        if (shared_->error) return base::fail(*shared_->error);
        return {};
    }

    std::shared_ptr<Shared> shared_;
    std::optional<std::thread> thread_;
};

StoreWriter::StoreWriter(Compressor compressor, std::uint64_t block_size)
    : compressor_(compressor), block_size_(block_size) {}

StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;
StoreWriter::~StoreWriter() = default;

base::Result<StoreWriter, IoError> StoreWriter::create(std::unique_ptr<TerminatingWrite> output,
                                                       Compressor compressor, std::uint64_t block_size,
                                                       bool dedicated_thread) {
    StoreWriter writer(compressor, block_size);
    writer.inline_ = std::make_unique<StoreCompressor>(std::move(output), compressor);
    writer.dedicated_ = dedicated_thread;
    return writer;
}

base::Result<void, IoError> StoreWriter::start_thread_when_dedicated() {
    // The thread starts with the first block finished before close: a store that fits in its
    // open block (a segment of a few documents) is compressed at close on this thread and never
    // pays for starting one.
    if (dedicated_ && !thread_) thread_ = TRY(CompressorThread::start(std::move(inline_)));
    return {};
}

base::Result<void, IoError> StoreWriter::after_document_added() {
    ++docs_in_block_;
    if (block_.size() + 8 * doc_offsets_.size() > block_size_) return finish_block();
    return {};
}

base::Result<void, IoError> StoreWriter::add_document(const Document& doc, const Schema& schema) {
    if (block_.size() > UINT32_MAX) {
        return base::fail(IoError::custom(IoErrorKind::InvalidInput, "doc store block reached 4 GiB"));
    }
    doc_offsets_.push_back(static_cast<std::uint32_t>(block_.size()));
    TRY(document::se::serialize_document(doc, schema, block_));
    return after_document_added();
}

base::Result<void, IoError> StoreWriter::add_document_bytes(std::span<const std::uint8_t> bytes) {
    if (block_.size() > UINT32_MAX) {
        return base::fail(IoError::custom(IoErrorKind::InvalidInput, "doc store block reached 4 GiB"));
    }
    doc_offsets_.push_back(static_cast<std::uint32_t>(block_.size()));
    block_.insert(block_.end(), bytes.begin(), bytes.end());
    return after_document_added();
}

base::Result<void, IoError> StoreWriter::finish_block(bool closing) {
    if (block_.empty()) return {};
    // Offsets are u32: a block (documents, table and count) must stay below 4 GiB.
    if (block_.size() + 4 * doc_offsets_.size() + 4 > UINT32_MAX) {
        return base::fail(IoError::custom(IoErrorKind::InvalidInput, "doc store block reached 4 GiB"));
    }
    const std::size_t documents_end = block_.size();
    for (const std::uint32_t offset : doc_offsets_) {
        for (int i = 0; i < 4; ++i) block_.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
    }
    const auto count = static_cast<std::uint32_t>(doc_offsets_.size());
    for (int i = 0; i < 4; ++i) block_.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    base::Result<void, IoError> handed;
    if (!closing) handed = start_thread_when_dedicated();
    if (handed) {
        handed = thread_ ? thread_->send(CompressBlock{block_, docs_in_block_})
                         : inline_->compress_block(block_, docs_in_block_);
    }
    if (!handed) {
        // The block keeps its documents; the table just appended is taken off again so that the
        // writer's state stays what it was before the attempt.
        block_.resize(documents_end);
        return handed;
    }
    block_.clear();
    doc_offsets_.clear();
    docs_in_block_ = 0;
    return {};
}

base::Result<void, IoError> StoreWriter::stack_store(StoreReader reader) {
    TRY(finish_block());
    TRY(start_thread_when_dedicated());
    if (thread_) return thread_->send(std::move(reader));
    return inline_->append_store(std::move(reader));
}

base::Result<void, IoError> StoreWriter::close() && {
    TRY(finish_block(/*closing=*/true));
    if (!thread_) {
        auto compressor = std::move(inline_);
        return std::move(*compressor).finish();
    }
    return thread_->close();
}

}  // namespace wendex::store
