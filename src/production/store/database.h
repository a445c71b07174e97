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
    // Several statements without parameters (a migration).
    virtual void Script(const std::string& sql) = 0;
    // A write transaction that holds the store's write lock from its start (SQLite: BEGIN
    // IMMEDIATE, waiting out a busy store).
    virtual void BeginWrite() = 0;
    virtual void Commit() = 0;
    // Never throws: a rollback on a lost connection is no rollback to make.
    virtual void Rollback() noexcept = 0;
    virtual void Reconnect() = 0;
};

std::unique_ptr<Database> OpenSqlite(const StoreUrl& url);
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

// The numbered migrations: entry i brings a store from version i to i + 1. "{id}" stands for the
// engine's auto-numbered key column.
const std::vector<std::string>& Migrations();
// Brings `db` to `target` (for tests: an older store). Throws StoreError(Open).
void Migrate(Database& db, const std::string& display, int target);

}  // namespace production::store::detail
