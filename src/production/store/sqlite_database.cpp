// The SQLite engine: one file, one connection, writers queued by the file's lock.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <cctype>
#include <charconv>
#include <map>

#include "production/store/database.h"

namespace production::store::detail {
namespace {

// Long enough for another station's transaction (a few statements) under heavy load; a store
// still locked after this is stuck rather than busy.
constexpr int kBusyTimeoutMs = 10000;

// The statements are written with $N; SQLite numbers ?N explicitly, whatever the order of use.
std::string Numbered(const std::string& sql)
{
    std::string out;
    out.reserve(sql.size());
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '$' && i + 1 < sql.size() &&
            std::isdigit(static_cast<unsigned char>(sql[i + 1])))
            out += '?';
        else
            out += sql[i];
    }
    return out;
}

class SqliteDatabase : public Database {
public:
    SqliteDatabase(const StoreUrl& url, bool create) : url_(url)
    {
        int rc =
            sqlite3_open_v2(url.target.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
        if (rc == SQLITE_CANTOPEN && !create && access(url.target.c_str(), F_OK) != 0) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError(StoreError::Open, "the store does not exist");
        }
        if (rc != SQLITE_OK) {
            std::string reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError(StoreError::Open, reason);
        }
        if (sqlite3_db_readonly(db_, "main") == 1) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError(StoreError::Open, "the file is read-only");
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db_, 1);
        // Switching a new file to WAL takes the whole file, and SQLite does not run the busy
        // handler for it: several stations opening one new store wait here as they would for
        // any statement.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (auto pause = std::chrono::milliseconds(1);;
             pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
            try {
                // WAL lets readers (records, stats) run beside a station's writes; FULL keeps a
                // committed record through a power cut.
                Script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
                break;
            } catch (const StoreError& e) {
                const int code = sqlite3_errcode(db_) & 0xFF;
                if ((code == SQLITE_BUSY || code == SQLITE_LOCKED) &&
                    std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(pause);
                    continue;
                }
                Close();
                throw StoreError(StoreError::Open, e.what());
            }
        }
    }
    ~SqliteDatabase() override { Close(); }

    StoreUrl::Engine Engine() const override { return StoreUrl::Sqlite; }

    void ForEach(const std::string& sql, const Params& params,
                 const std::function<void(std::span<const std::string_view>)>& each) override
    {
        sqlite3_stmt* st = Prepare(sql);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        for (std::size_t i = 0; i < params.size(); ++i) {
            int at = static_cast<int>(i + 1);
            int rc = SQLITE_OK;
            const Value& v = params[i];
            if (std::holds_alternative<std::monostate>(v))
                rc = sqlite3_bind_null(st, at);
            else if (auto* n = std::get_if<std::int64_t>(&v))
                rc = sqlite3_bind_int64(st, at, *n);
            else if (auto* d = std::get_if<double>(&v))
                rc = sqlite3_bind_double(st, at, *d);
            else {
                // As PostgreSQL must have it, so that both engines keep the same text.
                const std::string s = EscapeInvalidUtf8(std::get<std::string>(v), true);
                rc = sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()),
                                       SQLITE_TRANSIENT);
            }
            if (rc != SQLITE_OK)
                Fail();
        }
        const int columns = sqlite3_column_count(st);
        std::vector<std::string_view> cells(static_cast<std::size_t>(columns));
        std::vector<std::array<char, 32>> numbers(static_cast<std::size_t>(columns));
        // A callback that throws must not leave the statement running.
        struct Reset {
            sqlite3_stmt* st;
            ~Reset() { sqlite3_reset(st); }
        } reset{st};
        for (;;) {
            int rc = sqlite3_step(st);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                Fail();
            for (int c = 0; c < columns; ++c) {
                auto at = static_cast<std::size_t>(c);
                const int type = sqlite3_column_type(st, c);
                if (type == SQLITE_NULL) {
                    cells[at] = {};
                    continue;
                }
                // Numbers are written out here, exactly and much faster than the engine's own
                // conversion to text (which a scan of a million records would feel).
                if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
                    char* first = numbers[at].data();
                    auto done = type == SQLITE_INTEGER
                                    ? std::to_chars(first, first + numbers[at].size(),
                                                    sqlite3_column_int64(st, c))
                                    : std::to_chars(first, first + numbers[at].size(),
                                                    sqlite3_column_double(st, c));
                    cells[at] = std::string_view(first, static_cast<std::size_t>(done.ptr - first));
                    continue;
                }
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                cells[at] = std::string_view(text ? text : "",
                                             static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
            }
            each(cells);
        }
    }

    void Script(const std::string& sql) override
    {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            throw StoreError(StoreError::Failed, text);
        }
    }

    void BeginWrite() override { Exec("BEGIN IMMEDIATE", {}); }
    void Commit() override { Exec("COMMIT", {}); }
    void Rollback() noexcept override
    {
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // A file does not go away the way a server does.
    void Reconnect() override {}

    std::string AutoIdColumn() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }
    // BEGIN IMMEDIATE has taken the database's write lock already.
    void LockSchema() override {}
    bool HasTable(const std::string& name) override
    {
        return !Exec("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1", {name})
                    .empty();
    }

private:
    sqlite3_stmt* Prepare(const std::string& sql)
    {
        auto found = statements_.find(sql);
        if (found != statements_.end())
            return found->second;
        std::string text = Numbered(sql);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st, nullptr) !=
            SQLITE_OK)
            Fail();
        statements_.emplace(sql, st);
        return st;
    }

    [[noreturn]] void Fail()
    {
        int code = sqlite3_errcode(db_) & 0xFF;
        std::string text = sqlite3_errmsg(db_);
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
            text = "the store stayed locked by another station (" + text + ")";
        throw StoreError(StoreError::Failed, text);
    }

    void Close()
    {
        for (auto& [sql, st] : statements_)
            sqlite3_finalize(st);
        statements_.clear();
        if (db_)
            sqlite3_close(db_);
        db_ = nullptr;
    }

    StoreUrl url_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<Database> OpenSqlite(const StoreUrl& url, bool create)
{
    return std::make_unique<SqliteDatabase>(url, create);
}

}  // namespace production::store::detail
