// The store's schema as numbered migrations, and the version table that keeps a row for each one
// applied, with its time.
#include <charconv>
#include <functional>
#include <string_view>

#include "production/store/database.h"

namespace production::store::detail {

// The list is built once, on the first call. MigrateLocked skips each version a store has already
// recorded, so editing an existing entry changes only stores that have yet to reach it; a schema
// change for stores already there needs a new entry at the end, with the next number.
const std::vector<Migration>& Migrations()
{
    // Step 3 also fills its new column for the records already kept: of a board's records 1
    // (skip), 2 (fail) and 3 (pass) at one station with one firmware, only record 2 gets
    // first_attempt 1. The skip is excluded both as a candidate and as an earlier attempt.
    static const std::vector<Migration> kMigrations = {
        {1, "boards, pools and numbers",
         "CREATE TABLE board ("
         " id {id},"
         " started_ms BIGINT NOT NULL,"
         " ended_ms BIGINT,"
         " station TEXT NOT NULL,"
         " port TEXT NOT NULL,"
         " uid TEXT NOT NULL,"
         " firmware_file TEXT NOT NULL,"
         " firmware_sha256 TEXT NOT NULL,"
         " result TEXT NOT NULL,"
         " failure_kind TEXT,"
         " failure_address BIGINT,"
         " failure_message TEXT,"
         " duration_s DOUBLE PRECISION NOT NULL DEFAULT 0,"
         " serial BIGINT,"
         " serial_pool TEXT);"
         "CREATE TABLE serial_pool ("
         " name TEXT PRIMARY KEY,"
         " first_number BIGINT NOT NULL,"
         " last_number BIGINT,"
         " next_number BIGINT NOT NULL);"
         "CREATE TABLE serial_number ("
         " pool TEXT NOT NULL REFERENCES serial_pool(name),"
         " number BIGINT NOT NULL,"
         " state TEXT NOT NULL,"
         " uid TEXT NOT NULL,"
         " station TEXT NOT NULL,"
         " reserved_ms BIGINT NOT NULL,"
         " PRIMARY KEY (pool, number));"},
        {2, "what the per-board program wrote, and the indexes the queries lean on",
         "ALTER TABLE board ADD COLUMN note TEXT;"
         "CREATE TABLE board_write ("
         " board_id BIGINT NOT NULL REFERENCES board(id) ON DELETE CASCADE,"
         " address BIGINT NOT NULL,"
         " length BIGINT NOT NULL,"
         " sha256 TEXT NOT NULL);"
         "CREATE INDEX board_write_board ON board_write (board_id);"
         "CREATE INDEX board_uid ON board (uid, firmware_sha256);"
         "CREATE INDEX board_started ON board (started_ms);"
         "CREATE INDEX serial_number_uid ON serial_number (pool, uid);"},
        // A skip is no attempt.
        {3, "whether a record was its board's first attempt at its station with its firmware",
         "ALTER TABLE board ADD COLUMN first_attempt INTEGER NOT NULL DEFAULT 0;"
         "UPDATE board SET first_attempt = CASE WHEN result = 'skip' OR EXISTS (SELECT 1 FROM "
         "board e WHERE e.uid = board.uid AND e.station = board.station AND e.firmware_sha256 = "
         "board.firmware_sha256 AND e.result <> 'skip' AND e.id < board.id) THEN 0 ELSE 1 END;"},
        {4, "each running station's live state, and boards found by their serial number",
         "CREATE TABLE station_live ("
         " station TEXT PRIMARY KEY,"
         " started_ms BIGINT NOT NULL,"
         " heartbeat_ms BIGINT NOT NULL,"
         " running INTEGER NOT NULL,"
         " firmware_file TEXT NOT NULL,"
         " firmware_sha256 TEXT NOT NULL,"
         " ports TEXT NOT NULL);"
         "CREATE INDEX board_serial ON board (serial);"},
        {5, "why a number became void; lots; the mends made by hand, each a row of its own",
         "ALTER TABLE serial_number ADD COLUMN reason TEXT;"
         "ALTER TABLE board ADD COLUMN lot TEXT;"
         "CREATE INDEX board_lot ON board (lot, result);"
         "CREATE TABLE mend ("
         " id {id},"
         " at_ms BIGINT NOT NULL,"
         " who TEXT NOT NULL,"
         " kind TEXT NOT NULL,"
         " pool TEXT,"
         " number BIGINT,"
         " board_id BIGINT,"
         " result TEXT,"
         " uid TEXT,"
         " before_state TEXT,"
         " reason TEXT NOT NULL);"},
    };
    return kMigrations;
}

namespace {

// The primary key makes recording the same version twice an error instead of a duplicate row.
constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS kelbri_migration ("
    " version INTEGER PRIMARY KEY,"
    " applied_ms BIGINT NOT NULL)";

// A NULL cell or one that does not start with a number gives 0. MAX over an empty version table is
// NULL, so such a store counts as version 0.
int Number(const std::optional<std::string>& cell)
{
    int n = 0;
    if (cell)
        std::from_chars(cell->data(), cell->data() + cell->size(), n);
    return n;
}

// The single-row version table of the stores made before each migration kept a row of its own.
int LegacyVersion(Database& db)
{
    auto rows = db.Exec("SELECT version FROM kelbri_schema");
    return rows.empty() ? 0 : Number(rows[0][0]);
}

}  // namespace

// The table with a row per migration is asked first: MigrateLocked leaves the older kelbri_schema
// in place after copying its version, and from then on that table no longer moves. With neither
// table the answer is nullopt, which Migrate treats as a store to be built from step 1.
std::optional<int> AppliedVersion(Database& db)
{
    if (db.HasTable("kelbri_migration"))
        return Number(db.Exec("SELECT MAX(version) FROM kelbri_migration").at(0).at(0));
    if (db.HasTable("kelbri_schema"))
        return LegacyVersion(db);
    return std::nullopt;
}

void MigrateLocked(Database& db, const std::string& display, int target,
                   const std::function<StoreError(int)>& newer);

// Looks at the version without a lock first and returns or refuses on that alone; only an older or
// empty store goes on to MigrateLocked. A store newer than `target` is refused and left unchanged,
// as there are no steps downwards.
void Migrate(Database& db, const std::string& display, int target)
{
    // Shared by the check here and the one under the lock, so both refuse with the same message.
    auto newer = [&](int have) {
        return StoreError(StoreError::Open,
                          display + ": the store's schema is version " + std::to_string(have) +
                              ", newer than this kelbri's " + std::to_string(target));
    };
    // Most opens find the schema current and need no write lock.
    if (std::optional<int> have = AppliedVersion(db); have && *have == target)
        return;
    else if (have && *have > target)
        throw newer(*have);
    try {
        MigrateLocked(db, display, target, newer);
    } catch (const StoreError& e) {
        // The refusal is recognised by its wording, as PostgreSQL phrases a missing privilege.
        // Other errors pass through unchanged, with their own kind.
        if (std::string_view(e.what()).find("permission denied") == std::string_view::npos)
            throw;
        throw StoreError(StoreError::Open,
                         display + ": this role may not create or migrate the store's schema (" +
                             e.what() +
                             "); run `kelbri-cli store init --db URL` once as the database's "
                             "owner: the stations then need only SELECT, INSERT, UPDATE, DELETE "
                             "and the sequences' USAGE");
    }
}

// Runs every missing step in one transaction. A throw anywhere before the commit lets the
// Transaction's destructor roll back, so the store stays at the version it had, not halfway
// between two.
void MigrateLocked(Database& db, const std::string& display, int target,
                   const std::function<StoreError(int)>& newer)
{
    Transaction t(db);
    // Two stations creating the schema at once: the second waits and finds it made.
    db.LockSchema();
    if (!db.HasTable("kelbri_migration")) {
        // A legacy version of 3 becomes rows 1, 2 and 3, so MAX(version) reads 3 and the loop
        // below starts at step 4. An empty store has 0 here and gets no rows yet.
        const int legacy = db.HasTable("kelbri_schema") ? LegacyVersion(db) : 0;
        db.Script(kVersionTable);
        // What an older store had applied, dated now: it kept no times.
        for (int v = 1; v <= legacy; ++v)
            db.Exec("INSERT INTO kelbri_migration (version, applied_ms) VALUES ($1, $2)",
                    {std::int64_t(v), NowMs()});
    }
    // Read again now that the lock is held: another station may have migrated the store since
    // Migrate looked. If it reached `target`, the loop below skips every step; if it went past,
    // this program must refuse.
    const int have = AppliedVersion(db).value_or(0);
    if (have > target)
        throw newer(have);
    const std::string id = db.AutoIdColumn();
    for (const Migration& m : Migrations()) {
        // With a store at 2 and a target of 5, steps 3, 4 and 5 run, in list order, since later
        // steps alter tables that earlier ones create.
        if (m.version <= have || m.version > target)
            continue;
        std::string sql = m.sql;
        // Replaces every "{id}", four characters, searching from the start each time. It ends
        // because the engine's column text does not itself contain "{id}".
        for (std::size_t at = sql.find("{id}"); at != std::string::npos; at = sql.find("{id}"))
            sql.replace(at, 4, id);
        try {
            db.Script(sql);
            // Written in the same transaction as the step itself, so a version is recorded exactly
            // when its changes are kept.
            db.Exec("INSERT INTO kelbri_migration (version, applied_ms) VALUES ($1, $2)",
                    {std::int64_t(m.version), NowMs()});
        } catch (const StoreError& e) {
            // The engine's own text stays inside the new message: Migrate searches it for
            // "permission denied" and would miss the case without it. Whatever kind the error had,
            // it leaves here as Open.
            throw StoreError(StoreError::Open, display + ": migrating the schema to version " +
                                                   std::to_string(m.version) + " (" + m.what +
                                                   ") failed: " + e.what());
        }
    }
    // Ending the transaction also lets go of the schema lock, so a station waiting in LockSchema
    // goes on and finds the finished schema.
    t.Commit();
}

}  // namespace production::store::detail
