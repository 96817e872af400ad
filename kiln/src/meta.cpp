// Opening trees by name through the META page.
#include "meta.hpp"

#include "base/log.hpp"
#include "fatal.hpp"

namespace kiln::meta {

namespace {
constexpr const char* kTarget = "kiln::meta";

// The index starts with one key, a default IVec, and one child, so the child's id must be known
// before the root is built.
TreeNode new_root(PageId child) {
    TreeNode root;
    root.data = Index{{IVec()}, {child}};
    return root;
}
}  // namespace

Result<PageId> pid_for_name(PageCache& pc, const IVec& name, const EpochGuard& guard) {
    PageView view = TRY(pc.get_meta(guard));
    // Checked before std::get, which would throw on another kind of page.
    if (!view.read->update->is_meta()) fatal("called as_meta on a page that is not META");
    const Meta& meta = std::get<Meta>(view.read->update->v);
    auto it = meta.inner.find(name);
    if (it == meta.inner.end()) return base::fail(Error::collection_not_found(name));
    return it->second;
}

Result<std::shared_ptr<TreeRecord>> open_tree(const std::shared_ptr<Context>& context, const IVec& name,
                                              const EpochGuard& guard) {
    PageCache& pc = context->pagecache();
    // Each pass looks the name up afresh, so after a lost race the next one normally finds the
    // winner's root.
    for (;;) {
        auto found = pid_for_name(pc, name, guard);
        if (found) return std::make_shared<TreeRecord>(name, context, *found);
        // Only a missing name leads to creation; a failed read of META must not pass for an absent
        // tree.
        if (found.error().kind() != Error::Kind::CollectionNotFound) return base::fail(found.error());

        // Both pages are allocated before the name is entered, so whoever finds the name finds a
        // root with its leaf.
        auto [leaf_pid, leaf_view] = TRY(pc.allocate(Update{TreeNode{}}, guard));
        VLOG_TRACE(kTarget, "allocated pid {} for leaf in new_tree for namespace {}", leaf_pid, name.debug());
        auto [root_pid, root_view] = TRY(pc.allocate(Update{new_root(leaf_pid)}, guard));
        VLOG_DEBUG(kTarget, "allocated pid {} for root of new_tree {}", root_pid, name.debug());
        // The nullopt is the expected old entry: the root is recorded only if the name still has
        // none.
        auto mismatch = TRY(pc.replace_meta(name, std::nullopt, root_pid, guard));
        if (!mismatch) return std::make_shared<TreeRecord>(name, context, root_pid);
        // META never named these pages, so a refused free is treated as a broken invariant, not a
        // race to retry.
        auto freed_root = TRY(pc.free(root_pid, root_view, guard));
        if (!freed_root.ok) fatal("could not free allocated page");
        auto freed_leaf = TRY(pc.free(leaf_pid, leaf_view, guard));
        if (!freed_leaf.ok) fatal("could not free allocated page");
    }
}

}  // namespace kiln::meta
