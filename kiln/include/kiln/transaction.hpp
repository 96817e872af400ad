// Multi-tree transactions of one database: TxTreeSet::transaction runs the caller's function
// with one TxTree per tree while it holds the process-wide gate exclusively, then applies every
// write set as one unit (all of it or, after an error or a crash, none of it).
//
// Inside the function, reads go through the transaction (its own writes are seen, a pending
// removal reads as absent, and a key read once reads the same until the transaction writes
// it); writes are buffered and touch no tree before the commit. No other tree operation of the
// process runs while the function runs, so the function must not call Tree operations itself
// (they would wait for the gate it holds).
//
// Errors: trees of different databases give Unsupported "cannot use trees from multiple
// databases in the same transaction" before anything is locked; the function's own abort is
// returned as such and nothing is written; engine errors of reads or of the commit are returned
// as storage errors.
#pragma once

#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kiln/tree.hpp"

namespace kiln {

// The error of a transaction: the caller's abort value, or an engine error.
template <class E>
class TransactionError {
public:
    struct Abort {
        E value;
    };

    TransactionError(Error storage) : v_(std::move(storage)) {}  // NOLINT(implicit): lets TRY pass engine errors
    static TransactionError abort(E value) { return TransactionError(Abort{std::move(value)}); }

    bool is_abort() const { return std::holds_alternative<Abort>(v_); }
    const E& abort_value() const { return std::get<Abort>(v_).value; }
    const Error& storage_error() const { return std::get<Error>(v_); }

private:
    explicit TransactionError(Abort a) : v_(std::move(a)) {}
    std::variant<Abort, Error> v_;
};

// Returns `TransactionError<E>::abort(value)` as an unexpected value, for `return abort(...)`.
template <class E>
auto abort(E value) {
    return base::fail(TransactionError<E>::abort(std::move(value)));
}

// One tree inside a transaction. Single-threaded: used only by the transaction's function.
class TxTree {
public:
    explicit TxTree(Tree tree) : tree_(std::move(tree)) {}

    Result<std::optional<IVec>> get(ByteView key);
    // Buffers key -> value; returns the previous value as the transaction sees it.
    Result<std::optional<IVec>> insert(ByteView key, ByteView value);
    // Buffers the removal; returns the previous value as the transaction sees it.
    Result<std::optional<IVec>> remove(ByteView key);
    // Buffers key -> value like `insert`, for callers that do not need the previous value: it
    // neither reads the tree nor returns anything. Later reads of the key in this transaction
    // see the value.
    void put(ByteView key, ByteView value) { set(key, value.to_ivec()); }
    // Buffers the removal like `remove`, without reading the tree or returning the old value.
    void erase(ByteView key) { set(key, std::nullopt); }
    // Asks for a flush of the database after a successful commit.
    void request_flush() { flush_requested_ = true; }

    const Tree& tree() const { return tree_; }
    const Batch::Writes& write_set() const { return writes_; }
    bool flush_requested() const { return flush_requested_; }

private:
    // Buffers key -> value (absent: removal); the previous value as the transaction sees it.
    Result<std::optional<IVec>> write(ByteView key, std::optional<IVec> value);
    // Buffers key -> value (absent: removal) without looking at the tree.
    void set(ByteView key, std::optional<IVec> value);

    Batch::Writes writes_;
    Batch::Writes read_cache_;
    bool flush_requested_ = false;
    Tree tree_;
};

// One write of a prepared unit (TxTreeSet::apply_writes), over bytes the caller keeps alive for
// the call: a value to store, or none to remove the key.
struct WriteView {
    std::span<const std::uint8_t> key;
    std::optional<std::span<const std::uint8_t>> value;
};

// The writes of a prepared unit where the caller keeps them: `lists()` lists, the i-th of
// `count(i)` writes, `at(i, k)` the k-th of them (views of bytes alive for the call). `at` is
// called twice per write (for its key, then for its value), from several threads at once.
class WriteSource {
public:
    virtual std::size_t lists() const = 0;
    virtual std::size_t count(std::size_t list) const = 0;
    virtual WriteView at(std::size_t list, std::size_t k) const = 0;

protected:
    ~WriteSource() = default;
};

class TxTreeSet {
public:
    // Applies `writes[i]` to `trees[i]` for every i as one unit, as a transaction whose function
    // only writes them would: under the gate held exclusively, all of them or, after an error or
    // a crash, none. Within one list a later write of a key replaces an earlier one; the lists
    // may be in any order. The writes go to the trees as listed, without being gathered into
    // per-tree maps first (no hashing, no copy of the keys). Trees of different databases, or a
    // count of lists other than the count of trees, give Unsupported and write nothing.
    static Result<void> apply_writes(const std::vector<Tree>& trees,
                                     const std::vector<std::vector<WriteView>>& writes);
    // The same, the i-th list of `writes` going to `trees[i]`.
    static Result<void> apply_writes(const std::vector<Tree>& trees, const WriteSource& writes);

    // Runs `f(std::vector<TxTree>&)`, which returns base::Result<T, TransactionError<E>>, and
    // commits its writes when it returns a value. `trees` must not be empty.
    template <class F>
    static auto transaction(const std::vector<Tree>& trees, F&& f)
        -> std::invoke_result_t<F, std::vector<TxTree>&> {
        using R = std::invoke_result_t<F, std::vector<TxTree>&>;
        TxTreeSet set;
        if (auto r = set.begin(trees); !r) return R(base::fail(r.error()));
        {
            Exclusive gate = enter_exclusive();
            R result = f(set.trees_);
            if (!result) return result;
            if (auto c = set.commit(); !c) return R(base::fail(c.error()));
            gate.release();
            if (auto fl = set.flush_if_requested(); !fl) return R(base::fail(fl.error()));
            return result;
        }
    }

    // Applies every write set under one batch manifest; the caller holds the gate exclusively.
    Result<void> commit();
    // Flushes the database when one of the trees asked for it.
    Result<void> flush_if_requested();

    std::vector<TxTree>& trees() { return trees_; }

private:
    // An exclusive entry of the process-wide gate, left when released or destroyed.
    class Exclusive {
    public:
        explicit Exclusive(void* entry) : entry_(entry) {}
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        ~Exclusive() { release(); }
        void release();

    private:
        void* entry_;
    };
    static Exclusive enter_exclusive();

    // Checks that every tree belongs to one database and builds the TxTree values.
    Result<void> begin(const std::vector<Tree>& trees);
    // Unsupported unless every tree belongs to one database (`trees` is not empty).
    static Result<void> check_one_database(const std::vector<Tree>& trees);

    std::vector<TxTree> trees_;
};

}  // namespace kiln
