// The PostgreSQL engine: one libpq connection; every value travels as a parameter in text form.
#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "production/store/database.h"

namespace production::store::detail {
namespace {

// Runs the store's SQL over one libpq connection. Statements with values go through ForEach, which
// binds them as text and hands out the rows; Script takes plain SQL. Both pass their result to
// Check, which tells success from a lost connection and from other failures, and that kind tells a
// caller whether reconnecting can help. Rollback and Reconnect look at the connection's state
// before they act on it.
std::string Trimmed(const char* text)
{
    // libpq's messages may run over indented lines; one line names the reason best.
    std::string s;
    for (const char* p = text ? text : ""; *p; ++p) {
        const bool blank = *p == '\n' || *p == '\t' || *p == ' ';
        if (!blank)
            s += *p;
        else if (!s.empty() && s.back() != ' ')
            s += ' ';
    }
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// libpq prints notices to stderr unless a processor is set; this one drops them.
void IgnoreNotice(void*, const char*) {}

class PostgresDatabase : public Database {
public:
    explicit PostgresDatabase(const StoreUrl& url) : url_(url)
    {
        // Our bounds come first, so that the URL's own settings win over them: a server that
        // does not answer, a network that drops silently and a statement held behind a lock all
        // end in an error, which the run's retry time then counts. The URI is expanded at
        // dbname; a password given apart comes after it and overrides any in it.
        std::vector<const char*> keys = {"connect_timeout",     "keepalives",
                                         "keepalives_idle",     "keepalives_interval",
                                         "keepalives_count",    "tcp_user_timeout",
                                         "options",             "dbname"};
        std::vector<const char*> values = {"5", "1", "5", "2", "3", "10000",
                                           "-c statement_timeout=15000", url.target.c_str()};
        if (!url.password.empty()) {
            keys.push_back("password");
            values.push_back(url.password.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            std::string reason = conn_ ? Trimmed(PQerrorMessage(conn_)) : "out of memory";
            PQfinish(conn_);
            conn_ = nullptr;
            throw StoreError(StoreError::Open, reason);
        }
        Quiet();
    }
    ~PostgresDatabase() override { PQfinish(conn_); }

    StoreUrl::Engine Engine() const override { return StoreUrl::Postgres; }

    void ForEach(const std::string& sql, const Params& params,
                 const std::function<void(std::span<const std::string_view>)>& each) override
    {
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const Value& v = params[i];
            if (std::holds_alternative<std::monostate>(v))
                continue;
            if (auto* n = std::get_if<std::int64_t>(&v))
                texts[i] = std::to_string(*n);
            else if (auto* d = std::get_if<double>(&v)) {
                char text[40];
                std::snprintf(text, sizeof text, "%.17g", *d);
                texts[i] = text;
            } else
                // The server refuses a text that is not UTF-8, and ends one at a NUL.
                texts[i] = EscapeInvalidUtf8(std::get<std::string>(v), true);
            values[i] = texts[i].c_str();
        }
        PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0);
        Check(res);
        std::unique_ptr<PGresult, void (*)(PGresult*)> owned(res, PQclear);
        const int n = PQntuples(res), columns = PQnfields(res);
        std::vector<std::string_view> cells(static_cast<std::size_t>(columns));
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < columns; ++c)
                cells[static_cast<std::size_t>(c)] =
                    PQgetisnull(res, r, c)
                        ? std::string_view()
                        : std::string_view(PQgetvalue(res, r, c),
                                           static_cast<std::size_t>(PQgetlength(res, r, c)));
            each(cells);
        }
    }

    void Stream(const std::string& sql, const Params& params,
                const std::function<void(std::span<const std::string_view>)>& each) override
    {
        // A cursor is planned for its first rows and fetched in batches: the first line of a
        // million records goes out at once, and only a batch is ever held.
        const bool own = PQtransactionStatus(conn_) == PQTRANS_IDLE;
        if (own)
            Script("BEGIN READ ONLY");
        try {
            ForEach("DECLARE kelbri_stream NO SCROLL CURSOR FOR " + sql, params,
                    [](std::span<const std::string_view>) {});
            for (;;) {
                std::size_t rows = 0;
                ForEach("FETCH 2000 FROM kelbri_stream", {},
                        [&](std::span<const std::string_view> r) {
                            ++rows;
                            each(r);
                        });
                if (rows == 0)
                    break;
            }
            Script("CLOSE kelbri_stream");
        } catch (...) {
            if (own)
                Rollback();
            throw;
        }
        if (own)
            Script("COMMIT");
    }

    void Script(const std::string& sql) override
    {
        // PQexec takes several statements in one string, which PQexecParams does not; an error in
        // one stops the rest.
        PGresult* res = PQexec(conn_, sql.c_str());
        Check(res);
        PQclear(res);
    }

    // BEGIN alone locks no rows on this engine; Reserve's row update and Migrate's advisory lock
    // keep stations apart.
    void BeginWrite() override { Script("BEGIN"); }
    void Commit() override { Script("COMMIT"); }
    void Rollback() noexcept override
    {
        if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
            PQclear(PQexec(conn_, "ROLLBACK"));
    }

    void Reconnect() override
    {
        if (PQstatus(conn_) == CONNECTION_OK)
            return;
        // PQreset connects again with the parameters of the first connection. A failure is thrown
        // as Lost, so that RetryFor goes on trying.
        PQreset(conn_);
        if (PQstatus(conn_) != CONNECTION_OK)
            throw StoreError(StoreError::Lost, Trimmed(PQerrorMessage(conn_)));
        Quiet();
    }

    std::string AutoIdColumn() const override { return "BIGSERIAL PRIMARY KEY"; }
    // A lock of the store's own number, let go at the transaction's end.
    void LockSchema() override { Exec("SELECT pg_advisory_xact_lock(4900701)", {}); }
    // In the connection's search path, as the statements find their tables.
    bool HasTable(const std::string& name) override
    {
        return Exec("SELECT to_regclass($1) IS NOT NULL", {name}).at(0).at(0) == "t";
    }

private:
    void Quiet()
    {
        // Notices (an index that already exists) are nobody's business on a station's terminal.
        PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
    }

    // Throws for a result that is not a success, and clears it.
    void Check(PGresult* res)
    {
        ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return;
        std::string reason = Trimmed(res && *PQresultErrorMessage(res) ? PQresultErrorMessage(res)
                                                                       : PQerrorMessage(conn_));
        const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
        const std::string code = state ? state : "";  // the field dies with the result
        PQclear(res);
        // Class 08 is a connection exception; 57P01..57P03 the server shutting down or starting.
        // 57014: the statement timeout ended it, tried again as a lost store is.
        bool lost = PQstatus(conn_) != CONNECTION_OK || code.rfind("08", 0) == 0 ||
                    code.rfind("57P0", 0) == 0 || code == "57014";
        throw StoreError(lost ? StoreError::Lost : StoreError::Failed, reason);
    }

    StoreUrl url_;
    PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<Database> OpenPostgres(const StoreUrl& url)
{
    return std::make_unique<PostgresDatabase>(url);
}

}  // namespace production::store::detail
