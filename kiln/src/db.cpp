// The database handle: start over a running configuration, the default tree and the map of
// named trees (the tenants).
#include "kiln/db.hpp"

#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "concurrency_control.hpp"
#include "fatal.hpp"
#include "meta.hpp"

namespace kiln {

class DbInner {
public:
    std::shared_ptr<Context> context;
    // Empty until Db::open() has the tree's record. It is set before a Db is handed out, so
    // default_tree() dereferences it without a test.
    std::optional<Tree> default_tree;
    mutable std::shared_mutex tenants_mu;
    std::unordered_map<IVec, Tree, IVecHash, IVecEq> tenants;  // guarded by tenants_mu
};

Result<Db> Db::open(const Config& config) {
    std::shared_ptr<Context> context(TRY(Context::open(config)).release());
    auto inner = std::make_shared<DbInner>();
    inner->context = context;
    {
        EpochGuard guard;
        auto record = TRY(meta::open_tree(context, IVec(meta::DEFAULT_TREE_NAME), guard));
        inner->default_tree.emplace(std::move(record));
    }
    std::unique_lock lock(inner->tenants_mu);
    EpochGuard guard;
    // Read after the default tree is opened, so the map is filled from the page as it stands after
    // that step.
    PageView view = TRY(context->pagecache().get_meta(guard));
    if (!view.read->update->is_meta()) fatal("called as_meta on a page that is not META");
    for (const auto& [name, root] : std::get<Meta>(view.read->update->v).inner) {
        auto [it, inserted] = inner->tenants.emplace(name, Tree(std::make_shared<TreeRecord>(name, context, root)));
        if (!inserted) fatal("tenants.insert(id, tree).is_none()");
    }
    return Db(std::move(inner));
}

const Tree& Db::default_tree() const { return *inner_->default_tree; }

Result<Tree> Db::open_tree(ByteView name_view) const {
    IVec name = name_view.to_ivec();
    {
        std::shared_lock lock(inner_->tenants_mu);
        if (auto it = inner_->tenants.find(name); it != inner_->tenants.end()) return it->second;
    }
    // Declared before the lock so that it is destroyed after it: dropping the outermost guard can
    // run deferred actions, and these then do not run under tenants_mu.
    EpochGuard guard;
    std::unique_lock lock(inner_->tenants_mu);
    // Another thread may have added the name between the two locks; without this second look the
    // emplace below would find it taken and end in fatal(). The lock stays held across
    // meta::open_tree(), so one caller at a time opens a missing tree.
    if (auto it = inner_->tenants.find(name); it != inner_->tenants.end()) return it->second;
    auto record = TRY(meta::open_tree(inner_->context, name, guard));
    Tree tree(std::move(record));
    auto [it, inserted] = inner_->tenants.emplace(name, tree);
    if (!inserted) fatal("tenants.insert(name_ref.into(), tree.clone()).is_none()");
    return tree;
}

std::vector<IVec> Db::tree_names() const {
    std::shared_lock lock(inner_->tenants_mu);
    std::vector<IVec> names;
    for (const auto& [name, tree] : inner_->tenants) names.push_back(name);
    // The map has no order of its own, so sorting gives callers a repeatable one.
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::int64_t> Db::flush() const {
    // Held until the return, so this flush does not overlap an exclusive entry of another thread.
    auto entry = ConcurrencyControl::global().read();
    // A recorded engine-wide error fails every flush, also one with nothing left to write.
    TRY(inner_->context->pagecache().config()->check_global_error());
    return inner_->context->pagecache().log().flush();
}

const Config& Db::config() const { return inner_->context->config().config; }

}  // namespace kiln
