#include "storage/kv/kiln/kiln_engine.hpp"

#include <array>

#include "kiln/transaction.hpp"

namespace vetchdb::storage {

namespace {

Bytes copy_out(const kiln::IVec& v) {
    auto bytes = v.bytes();
    return Bytes(bytes.begin(), bytes.end());
}

kiln::ByteView view(ByteView bytes) { return kiln::ByteView(bytes); }

template <class T>
DbResult<T> lift(kiln::Result<T> result) {
    if (!result) return base::fail(from_kiln_error(result.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

class KilnIter final : public KvIter {
public:
    explicit KilnIter(kiln::TreeIter iter) : iter_(std::move(iter)) {}

    std::optional<DbResult<KvPair>> next() override {
        return step<KvPair>([this] { return iter_.next(); },
                            [](const auto& e) { return KvPair{copy_out(e.first), copy_out(e.second)}; });
    }
    // Views into the leaf the iterator holds, lent as they are (valid until its next step).
    std::optional<DbResult<KvPairView>> next_view() override {
        return step<KvPairView>([this] { return iter_.next_view(); },
                                [](const auto& e) { return KvPairView{e.first, e.second}; });
    }
    std::optional<DbResult<ByteView>> next_value() override {
        return step<ByteView>([this] { return iter_.next_value(); }, [](const auto& value) { return ByteView(value); });
    }

    // The rest of the leaf the iterator reaches, up to a run's room, as views of its stored
    // handles.
    std::optional<DbResult<KvRun>> next_run() override {
        return step<KvRun>([this] { return iter_.next_run(kRun); },
                           [this](const kiln::TreeIter::Run& run) {
                               const std::size_t n = lend(run.values, values_);
                               lend(run.keys, keys_);
                               return KvRun{run.prefix, std::span<const ByteView>(keys_.data(), n),
                                            std::span<const ByteView>(values_.data(), n)};
                           });
    }
    std::optional<DbResult<std::span<const ByteView>>> next_values() override {
        return step<std::span<const ByteView>>([this] { return iter_.next_run(kRun, kiln::TreeIter::RunOf::Values); },
                                               [this](const kiln::TreeIter::Run& run) {
                                                   return std::span<const ByteView>(values_.data(), lend(run.values, values_));
                                               });
    }

private:
    // The entries of one run at most: a run's share of the lines the iterator fetches ahead is
    // asked for at once, so a longer run would ask for too many together.
    static constexpr std::size_t kRun = 16;
    static std::size_t lend(std::span<const kiln::IVec> stored, std::array<ByteView, kRun>& into) {
        for (std::size_t i = 0; i < stored.size(); ++i) into[i] = stored[i].bytes();
        return stored.size();
    }

    // One step of the engine's iterator as our callers take it: an error item ends the scan.
    template <class T, class Step, class Convert>
    std::optional<DbResult<T>> step(Step next, Convert convert) {
        if (done_) return std::nullopt;
        auto item = next();
        if (!item) return std::nullopt;
        if (!*item) {
            done_ = true;
            return DbResult<T>(base::fail(from_kiln_error(item->error())));
        }
        return DbResult<T>(convert(**item));
    }

    kiln::TreeIter iter_;
    bool done_ = false;
    std::array<ByteView, kRun> keys_, values_;
};

class KilnTree final : public KvTree {
public:
    explicit KilnTree(kiln::Tree tree) : tree_(std::move(tree)) {}

    DbResult<std::optional<Bytes>> get(ByteView key) override {
        auto value = TRY(lift(tree_.get(view(key))));
        if (!value) return std::optional<Bytes>{};
        return std::optional<Bytes>{copy_out(*value)};
    }
    DbResult<void> insert(ByteView key, ByteView value) override {
        TRY(lift(tree_.insert(view(key), view(value))));
        return {};
    }
    DbResult<void> remove(ByteView key) override {
        TRY(lift(tree_.remove(view(key))));
        return {};
    }
    DbResult<bool> contains_key(ByteView key) override {
        auto value = TRY(lift(tree_.get(view(key))));
        return value.has_value();
    }
    std::unique_ptr<KvIter> iter() override { return std::make_unique<KilnIter>(tree_.iter_all()); }
    std::unique_ptr<KvIter> scan_prefix(ByteView prefix) override {
        auto upper = prefix_upper_bound(prefix);
        auto hi = upper ? kiln::Bound::excluded(kiln::ByteView(*upper)) : kiln::Bound::unbounded();
        return std::make_unique<KilnIter>(tree_.range(kiln::Bound::included(view(prefix)), std::move(hi)));
    }
    std::unique_ptr<KvIter> range(ByteView start) override {
        return std::make_unique<KilnIter>(tree_.range(kiln::Bound::included(view(start)), kiln::Bound::unbounded()));
    }
    DbResult<void> apply_batch(std::vector<KvWrite> writes) override {
        kiln::Batch batch;
        for (auto& w : writes) {
            if (w.value) batch.insert(w.key, *w.value);
            else batch.remove(w.key);
        }
        return lift(tree_.apply_batch(batch));
    }
    DbResult<void> update(ByteView key, const UpdateFn& fn) override {
        auto adapted = [&fn](const std::optional<kiln::IVec>& current) -> std::optional<kiln::IVec> {
            std::optional<Bytes> now;
            if (current) now = copy_out(*current);
            auto next = fn(now);
            if (!next) return std::nullopt;
            return kiln::IVec(next->data(), next->size());
        };
        TRY(lift(tree_.update_value(view(key), adapted)));
        return {};
    }
    DbResult<void> clear() override { return lift(tree_.clear()); }

private:
    kiln::Tree tree_;
};

}  // namespace

DbError from_kiln_error(const kiln::Error& error) {
    KvErrorKind kind = KvErrorKind::General;
    switch (error.kind()) {
        case kiln::Error::Kind::CollectionNotFound: kind = KvErrorKind::General; break;
        case kiln::Error::Kind::Unsupported: kind = KvErrorKind::Unsupported; break;
        case kiln::Error::Kind::ReportableBug: kind = KvErrorKind::Internal; break;
        case kiln::Error::Kind::Io: kind = KvErrorKind::Io; break;
        case kiln::Error::Kind::Corruption: kind = KvErrorKind::Corruption; break;
    }
    return DbError::storage({error.to_string(), kind});
}

DbResult<kiln::Tree> KilnEngine::resolve(std::string_view name) const {
    if (name == "default") return db_.default_tree();
    return lift(db_.open_tree(kiln::ByteView(name)));
}

DbResult<KvTreeHandle> KilnEngine::open_tree(std::string_view name) {
    auto tree = TRY(resolve(name));
    return KvTreeHandle(std::make_shared<KilnTree>(std::move(tree)));
}

namespace {

// A unit's per-tree lists as the engine reads them.
class UnitLists final : public kiln::WriteSource {
public:
    explicit UnitLists(const std::vector<KvTreeWrites>& trees) : trees_(trees) {}
    std::size_t lists() const override { return trees_.size(); }
    std::size_t count(std::size_t list) const override { return trees_[list].writes.size(); }
    kiln::WriteView at(std::size_t list, std::size_t k) const override {
        const KvWriteView w = trees_[list].writes[k];
        return {w.key, w.value};
    }

private:
    const std::vector<KvTreeWrites>& trees_;
};

}  // namespace

DbResult<void> KilnEngine::transaction(std::vector<KvTreeWrites>&& trees) {
    if (trees.empty()) return {};
    // One transaction tree per distinct name, in order of first mention; the writes of a name
    // named again are appended to its first entry in list order, so a later write of a key still
    // replaces an earlier one. Distinct names (the usual case) keep their vectors as given.
    std::vector<kiln::Tree> resolved;
    resolved.reserve(trees.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < trees.size(); ++i) {
        std::size_t first = 0;
        while (first < kept && trees[first].tree != trees[i].tree) ++first;
        if (first < kept) {
            auto& target = trees[first].writes;
            for (const KvWriteView w : trees[i].writes) target.add(w.key, w.value);
            continue;
        }
        resolved.push_back(TRY(resolve(trees[i].tree)));
        if (kept != i) trees[kept] = std::move(trees[i]);
        ++kept;
    }
    trees.resize(kept);
    // Nothing here needs the values the writes replace or reads inside the unit: the engine
    // reads the lists where they are, as views of the lists' bytes (no per-tree map, no key
    // copies, no list of views).
    return lift(kiln::TxTreeSet::apply_writes(resolved, UnitLists(trees)));
}

DbResult<void> KilnEngine::flush() {
    TRY(lift(db_.flush()));
    return {};
}

namespace {
class KilnReadHold final : public KvReadHold {
    kiln::ReadScope scope_;
};
}  // namespace

std::unique_ptr<KvReadHold> KilnEngine::hold_reads() const { return std::make_unique<KilnReadHold>(); }

}  // namespace vetchdb::storage
