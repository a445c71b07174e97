// Inside the record store: one connection to one engine, with parameters for every value. The
// store's statements are written once, with $1..$N placeholders, over this.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "production/store/record_store.h"

namespace production::store::detail {

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Params = std::vector<Value>;
// A cell as text (NULL: nullopt), as both engines give it.
using Row = std::vector<std::optional<std::string>>;

class Database {
public:
    virtual ~Database() = default;
    virtual StoreUrl::Engine Engine() const = 0;
    // Runs one statement; the rows it returns. Throws StoreError(Lost) when the connection went
    // away, StoreError(Failed) for anything else.
    std::vector<Row> Exec(const std::string& sql, const Params& params = {});
    // The same, a row at a time without copying it: a cell's view lasts until `row` returns; a
    // NULL has no data(). For scans too large to hold as Rows.
    virtual void ForEach(const std::string& sql, const Params& params,
                         const std::function<void(std::span<const std::string_view> row)>& row) = 0;
    // A SELECT of any size, a row at a time as the engine sends it (PostgreSQL: through a
    // cursor, in batches, planned for its first rows); the same view rules as ForEach. `row` may
    // not use this connection.
    virtual void Stream(const std::string& sql, const Params& params,
                        const std::function<void(std::span<const std::string_view> row)>& row)
    {
        ForEach(sql, params, row);
    }
    // Several statements without parameters (a migration).
    virtual void Script(const std::string& sql) = 0;
    // A write transaction that holds the store's write lock from its start (SQLite: BEGIN
    // IMMEDIATE, waiting out a busy store).
    virtual void BeginWrite() = 0;
    virtual void Commit() = 0;
    // Never throws: a rollback on a lost connection is no rollback to make.
    virtual void Rollback() noexcept = 0;
    virtual void Reconnect() = 0;

    // ---- Where the engines differ
    // The auto-numbered key column of a table ("{id}" in a migration).
    virtual std::string AutoIdColumn() const = 0;
    // Inside a write transaction: holds off every other connection's migration until it ends.
    virtual void LockSchema() = 0;
    // Whether the table exists, without a failing statement (which ends a PostgreSQL transaction).
    virtual bool HasTable(const std::string& name) = 0;
};

// `create` false: a missing file is an error, not a new store.
std::unique_ptr<Database> OpenSqlite(const StoreUrl& url, bool create = true);
// The folders of a default store, made 0700 where missing.
void MakeFolders(const std::string& path);
// Refuses a store file another user planted or may write, or one in a folder others may write;
// creates a missing one 0600. Throws StoreError(Open) with the reason.
void PrepareSqliteFile(const std::string& path);
std::unique_ptr<Database> OpenPostgres(const StoreUrl& url);

// Commits at Commit(), rolls back when left otherwise.
class Transaction {
public:
    explicit Transaction(Database& db) : db_(db) { db_.BeginWrite(); }
    ~Transaction()
    {
        if (!done_)
            db_.Rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit()
    {
        db_.Commit();
        done_ = true;
    }

private:
    Database& db_;
    bool done_ = false;
};

// One step of the schema: `version` is the schema it brings a store to, from the one before it.
// "{id}" in `sql` stands for the engine's auto-numbered key column.
struct Migration {
    int version;
    const char* what;
    const char* sql;
};
// In version order, from 1, without gaps.
const std::vector<Migration>& Migrations();
// The store's schema version: the last migration it applied; none for an empty store.
std::optional<int> AppliedVersion(Database& db);
// Brings `db` to `target` (for tests: an older store), each migration recorded in the version
// table kelbri_migration with the time it was applied. Throws StoreError(Open).
void Migrate(Database& db, const std::string& display, int target);

}  // namespace production::store::detail
