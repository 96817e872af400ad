// SQLite FTS5 as a benchmark peer of wendex: one table of the corpus (rowid = document number,
// tokenize='ascii', so the tokens are the corpus's lower-case ASCII words, positions kept), top-k
// by FTS5's bm25 rank (k1 1.2, b 0.75), match counts, and one-document replacements with a commit
// each. Any SQLite error ends the benchmark with its message: a peer that cannot run gives no
// figures worth printing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace wendex_bench {

class Fts5Peer {
public:
    // durable: WAL journal with synchronous=FULL (every commit synced); otherwise no journal and no
    // syncs (a read-only query corpus).
    Fts5Peer(const std::filesystem::path& file, bool durable) : file_(file) {
        std::filesystem::remove(file_);
        std::filesystem::remove(file_.string() + "-wal");
        std::filesystem::remove(file_.string() + "-shm");
        check(sqlite3_open(file_.string().c_str(), &db_), "open");
        exec(durable ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;" : "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
        exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='ascii');");
        insert_ = prepare("INSERT INTO docs(rowid, body) VALUES(?, ?)");
        delete_ = prepare("DELETE FROM docs WHERE rowid = ?");
        top_ = prepare("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT ?");
        count_ = prepare("SELECT count(*) FROM docs WHERE docs MATCH ?");
    }
    Fts5Peer(const Fts5Peer&) = delete;
    Fts5Peer& operator=(const Fts5Peer&) = delete;
    ~Fts5Peer() {
        for (sqlite3_stmt* s : {insert_, delete_, top_, count_}) sqlite3_finalize(s);
        sqlite3_close(db_);
        std::filesystem::remove(file_);
        std::filesystem::remove(file_.string() + "-wal");
        std::filesystem::remove(file_.string() + "-shm");
    }

    // Every document in one transaction (rowid = position in the corpus).
    void bulk(const std::vector<std::string>& corpus) {
        exec("BEGIN");
        for (std::size_t i = 0; i < corpus.size(); ++i) insert(static_cast<std::int64_t>(i), corpus[i]);
        exec("COMMIT");
    }

    // Document `rowid` replaced by `text`, committed.
    void replace(std::int64_t rowid, const std::string& text) {
        exec("BEGIN");
        sqlite3_bind_int64(delete_, 1, rowid);
        step_done(delete_, "delete");
        insert(rowid, text);
        exec("COMMIT");
    }

    // The best k rowids of an FTS5 query, best first.
    std::vector<std::int64_t> top(const std::string& match, std::size_t k) {
        std::vector<std::int64_t> rows;
        sqlite3_bind_text(top_, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(top_, 2, static_cast<sqlite3_int64>(k));
        int rc;
        while ((rc = sqlite3_step(top_)) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(top_, 0));
        if (rc != SQLITE_DONE) fail("query", rc);
        sqlite3_reset(top_);
        return rows;
    }

    std::uint64_t count(const std::string& match) {
        sqlite3_bind_text(count_, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(count_);
        if (rc != SQLITE_ROW) fail("count", rc);
        const auto n = static_cast<std::uint64_t>(sqlite3_column_int64(count_, 0));
        sqlite3_reset(count_);
        return n;
    }

    // Query texts. Words are quoted: a made-up word may spell an FTS5 keyword (or, and, not, near).
    static std::string any_of(const std::vector<std::string>& words) { return joined(words, " OR "); }
    static std::string all_of(const std::vector<std::string>& words) { return joined(words, " AND "); }
    static std::string phrase(const std::vector<std::string>& words) {
        std::string out = "\"";
        for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
        return out + "\"";
    }

private:
    static std::string joined(const std::vector<std::string>& words, const char* op) {
        std::string out;
        for (std::size_t i = 0; i < words.size(); ++i) out += (i ? op : "") + ("\"" + words[i] + "\"");
        return out;
    }
    void insert(std::int64_t rowid, const std::string& text) {
        sqlite3_bind_int64(insert_, 1, rowid);
        sqlite3_bind_text(insert_, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
        step_done(insert_, "insert");
    }
    void step_done(sqlite3_stmt* statement, const char* what) {
        const int rc = sqlite3_step(statement);
        if (rc != SQLITE_DONE) fail(what, rc);
        sqlite3_reset(statement);
    }
    void exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::fprintf(stderr, "sqlite: %s: %s\n", sql, message ? message : "?");
            std::exit(1);
        }
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), sql);
        return statement;
    }
    void check(int rc, const char* what) {
        if (rc != SQLITE_OK) fail(what, rc);
    }
    [[noreturn]] void fail(const char* what, int rc) {
        std::fprintf(stderr, "sqlite %s: %s\n", what, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        std::exit(1);
    }

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* top_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
};

}  // namespace wendex_bench
