// An open kiln database: the engine's entry point. `Db::open` validates the configuration,
// takes the exclusive lock on the directory's data file, recovers, and starts the database;
// trees are then opened by name.
//
// Db is a reference-counted handle; copies share one database. The database is taken down when
// the last holder of it and of its trees goes: the log is flushed, the periodic flusher is
// stopped and joined, the data file is synced and closed (which frees the directory's lock) and
// a temporary database's directory is removed. A reopen of the same directory succeeds as soon
// as that has happened; while the database is open, a second open fails at once with an IO
// error whose text starts "could not acquire lock on ".
//
// Thread safety: every member may be called from any number of threads.
#pragma once

#include <memory>
#include <vector>

#include "kiln/config.hpp"
#include "kiln/transaction.hpp"
#include "kiln/tree.hpp"

namespace kiln {

class DbInner;

class Db {
public:
    static Result<Db> open(const Config& config);

    // The default tree (named "__kiln__default" in the database).
    const Tree& default_tree() const;
    // The tree named `name`, created when new; every call for one name shares one record. The
    // empty name is a valid name.
    Result<Tree> open_tree(ByteView name) const;
    // Names of every tree registered so far, the default tree's included, in byte order.
    std::vector<IVec> tree_names() const;

    // Makes every write returned so far durable; the bytes by which the stable log advanced.
    Result<std::int64_t> flush() const;

    // The configuration the database runs with (its global error slot included).
    const Config& config() const;
    const std::shared_ptr<DbInner>& inner() const { return inner_; }

private:
    explicit Db(std::shared_ptr<DbInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<DbInner> inner_;
};

// The same as Db::open.
inline Result<Db> open(const Config& config) { return Db::open(config); }

}  // namespace kiln
