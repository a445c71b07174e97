// The run's records and serial numbers in the record store: a connection for each worker's
// calls, the wait for a store that went away, and the journal of what a store lost for good
// could not take.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "production/production.h"
#include "production/store/record_store.h"

namespace production {

using store::StoreError;

namespace {

// The first "at 0x..." of a failure's text: the address it names.
std::optional<std::uint32_t> NamedAddress(const std::string& text)
{
    const std::size_t at = text.find(" at 0x");
    if (at == std::string::npos)
        return std::nullopt;
    // Skips the six characters of " at 0x" to reach the first digit.
    const std::size_t first = at + 6;
    std::size_t end = first;
    // Eight hex digits at most, so the value fits 32 bits and stoul cannot overflow; digits after
    // the eighth are left out.
    while (end < text.size() && end - first < 8 &&
           std::isxdigit(static_cast<unsigned char>(text[end])))
        ++end;
    if (end == first)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text.substr(first, end - first), nullptr, 16));
}

// The form of a record inside a journal's "finish" entry. RecordFromJson reads the same keys, so a
// key changed here must change there too, and journals already on disk still hold the old one.
// Values that may be missing are written as null rather than left out, because the reader asks for
// the keys with at().
nlohmann::json RecordJson(const store::BoardRecord& b)
{
    nlohmann::json writes = nlohmann::json::array();
    // Each write is an array of address, length and hash, in the order in which RecordFromJson
    // takes them by index.
    for (const store::BoardWrite& w : b.writes)
        writes.push_back({w.address, w.length, w.sha256});
    return {{"id", b.id},
            {"started_ms", b.startedMs},
            {"ended_ms", b.endedMs ? nlohmann::json(*b.endedMs) : nlohmann::json()},
            {"station", b.station},
            {"port", b.port},
            {"uid", b.uid},
            {"file", b.firmwareFile},
            {"sha256", b.firmwareSha256},
            {"result", std::string(store::ResultName(b.result))},
            {"failure_kind", b.failureKind},
            {"failure_address",
             b.failureAddress ? nlohmann::json(*b.failureAddress) : nlohmann::json()},
            {"failure", b.failureMessage},
            {"seconds", b.seconds},
            {"serial", b.serial ? nlohmann::json(*b.serial) : nlohmann::json()},
            {"serial_pool", b.serialPool},
            {"writes", writes},
            {"note", b.note},
            {"lot", b.lot}};
}

// The reverse of RecordJson. A missing key or a wrong type throws a JSON exception, which Replay
// handles as a bad line.
store::BoardRecord RecordFromJson(const nlohmann::json& j)
{
    store::BoardRecord b;
    b.id = j.at("id").get<std::int64_t>();
    b.startedMs = j.at("started_ms").get<std::int64_t>();
    if (!j.at("ended_ms").is_null())
        b.endedMs = j.at("ended_ms").get<std::int64_t>();
    b.station = j.at("station").get<std::string>();
    b.port = j.at("port").get<std::string>();
    b.uid = j.at("uid").get<std::string>();
    b.firmwareFile = j.at("file").get<std::string>();
    b.firmwareSha256 = j.at("sha256").get<std::string>();
    // A result name that ParseResult does not know becomes Unfinished instead of stopping the
    // replay.
    b.result = store::ParseResult(j.at("result").get<std::string>())
                   .value_or(store::BoardResult::Unfinished);
    b.failureKind = j.at("failure_kind").get<std::string>();
    if (!j.at("failure_address").is_null())
        b.failureAddress = j.at("failure_address").get<std::uint32_t>();
    b.failureMessage = j.at("failure").get<std::string>();
    b.seconds = j.at("seconds").get<double>();
    if (!j.at("serial").is_null())
        b.serial = j.at("serial").get<std::uint64_t>();
    b.serialPool = j.at("serial_pool").get<std::string>();
    for (const nlohmann::json& w : j.at("writes"))
        b.writes.push_back({w.at(0).get<std::uint32_t>(), w.at(1).get<std::uint32_t>(),
                            w.at(2).get<std::string>()});
    b.note = j.at("note").get<std::string>();
    // The one key that may be absent: an entry without it gets an empty lot.
    b.lot = j.value("lot", std::string());
    return b;
}

std::string Errno()
{
    return std::strerror(errno);
}

// The path depends only on the store's URL, so a later start with the same URL finds the journal
// an earlier run left behind.
std::string JournalPath(const store::StoreUrl& url)
{
    if (url.engine == store::StoreUrl::Sqlite)
        return url.target + ".journal";
    // A server's journal lives where this user's embedded store would.
    std::string name;
    for (char c : url.display)
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    return (std::filesystem::path(store::StoreUrl::Default().target).parent_path() /
            ("journal-" + name + ".jsonl"))
        .string();
}

}  // namespace

// The state behind StoreRecords, shared by the station's workers. Each store call goes through
// With, which lends a connection to one step at a time; finished boards and used or void numbers
// go through WithJournal, which falls back on the file that Replay reads at the next start.
// `mutex` guards `idle`, `gaveUp`, `cancel` and the journal's writing, and is not recursive:
// Cancelled and Journal take it themselves, so neither may be called with it held.
class StoreRecords::Impl {
public:
    // `url` is made from `settings`, and `journal` from `url`, so the members must stay declared
    // in this order. The first connection is opened here and not through With, so a store that
    // cannot be opened at the start fails at once, without the retry time.
    explicit Impl(Settings s)
        : settings(std::move(s)),
          url(settings.url.empty() ? store::StoreUrl::Default()
                                   : store::StoreUrl::Parse(settings.url)),
          journal(JournalPath(url))
    {
        if (!settings.password.empty() && url.engine != store::StoreUrl::Postgres)
            throw StoreError(StoreError::Open, "a password is only for a postgresql:// store");
        url.password = settings.password;
        idle.push_back(store::OpenStore(url));
        // Runs on the connection just put in `idle`, before any worker can borrow it.
        Replay(*idle.back());
    }

    // What the journal holds goes to the store before the station takes a board; the journal
    // goes once all of it is there.
    void Replay(store::RecordStore& s)
    {
        // The `::` is needed: inside this class, `open` is the map of boards under way.
        int fd = ::open(journal.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                return;
            throw StoreError(StoreError::Open,
                             "cannot read the journal " + journal + ": " + Errno());
        }
        // Closing the descriptor also lets go of the lock, so the lock lasts until Replay returns
        // or throws.
        struct Closer {
            int fd;
            ~Closer() { close(fd); }
        } closer{fd};
        flock(fd, LOCK_EX);  // another station of this user replaying it waits
        // Opened by name only once the lock is held. If another station replayed and removed the
        // journal while this one waited, the stream finds no file, the loop has no lines, and the
        // ENOENT from unlink below is accepted.
        std::ifstream in(journal);
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            if (line.empty())
                continue;
            const std::string where = journal + ":" + std::to_string(number);
            try {
                const nlohmann::json entry = nlohmann::json::parse(line);
                if (entry.contains("finish")) {
                    store::BoardRecord b = RecordFromJson(entry["finish"]);
                    // An id of 0 marks a board the store had not begun when the entry was written,
                    // so it is begun first to get an id that FinishBoard can use.
                    if (b.id == 0)
                        b.id = s.BeginBoard(b);
                    s.FinishBoard(b);
                } else if (entry.contains("used")) {
                    s.MarkUsed(entry["used"].at("pool"), entry["used"].at("number"));
                } else if (entry.contains("void")) {
                    s.MarkVoid(entry["void"].at("pool"), entry["void"].at("number"),
                               entry["void"].at("reason"));
                }
            } catch (const nlohmann::json::exception& e) {
                // A line cut short by a crash as it was written holds nothing yet stored.
                if (in.peek() != std::char_traits<char>::eof())
                    throw StoreError(StoreError::Open,
                                     where + ": not a journal entry: " + e.what());
            } catch (const StoreError& e) {
                // A store that refuses an entry stops the start, and the journal stays in place
                // because the unlink below is not reached.
                throw StoreError(StoreError::Open,
                                 "replaying the journal " + where + " failed: " + e.what());
            }
        }
        // Done while the lock is still held, so a station waiting for it finds the name gone and
        // does not store the same entries again.
        if (unlink(journal.c_str()) != 0 && errno != ENOENT)
            throw StoreError(StoreError::Open, "cannot remove the journal " + journal +
                                                   " once "
                                                   "stored: " +
                                                   Errno());
    }

    // Appends one entry, flushed to the disk before this returns. Empty, or why it failed.
    std::string Journal(const nlohmann::json& entry)
    {
        // `mutex` keeps this station's workers apart; the flock below does the same between
        // processes that share the journal.
        std::lock_guard<std::mutex> guard(mutex);
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(journal).parent_path(), ignored);
        // Asked before the open, which creates the file; afterwards there would be no telling
        // whether the folder needs its own fsync.
        const bool existed = access(journal.c_str(), F_OK) == 0;
        int fd =
            ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return Errno();
        flock(fd, LOCK_EX);
        // One entry to a line, as Replay reads them: dump without indentation escapes line breaks
        // inside strings. Bytes that are not valid UTF-8, as a device or a path may give, are
        // replaced; by default dump would throw and the entry would be lost.
        const std::string line =
            entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::string problem;
        // The entry goes out in a single write on a descriptor opened for appending, and counts as
        // kept only after fdatasync has succeeded.
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            fdatasync(fd) != 0)
            problem = Errno();
        close(fd);
        if (problem.empty() && !existed) {
            // A new file's name is on the disk only once its folder is.
            int dir = ::open(std::filesystem::path(journal).parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                fsync(dir);
                close(dir);
            }
        }
        return problem;
    }

    // Runs `step`; when the store is lost, `entry` goes to the journal and the failure says so.
    template <typename Step>
    void WithJournal(const nlohmann::json& entry, Step step)
    {
        try {
            With(step);
        } catch (const StoreFailure& e) {
            // The entry being kept does not make the step a success: the failure is thrown on
            // either way, and its text says whether the record waits in the journal or is lost
            // there too. With has let go of `mutex` by now, which Journal needs.
            std::string problem = Journal(entry);
            throw StoreFailure(
                std::string(e.what()) +
                (problem.empty()
                     ? "; kept in the journal " + journal + ", stored at the station's next start"
                     : "; the journal " + journal + " failed too: " + problem));
        }
    }

    // The run's clock, telling the worker how long the store has been waited for.
    store::RetryClock Noticed(const store::RetryClock& clock) const
    {
        // Taken once, when With sets up its clock, so the time reported is the whole wait of this
        // step and not that of its latest pause.
        const auto since = clock.now();
        const auto budget = settings.retry;
        return {clock.now, [clock, since, budget](std::chrono::milliseconds d) {
                    NoticeStoreWait(
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since),
                        budget);
                    return clock.wait(d);
                }};
    }

    // `clock`, with its waits cut into slices so that a Cancel is heard within one of them.
    store::RetryClock Interruptible(store::RetryClock clock)
    {
        // A wait of 600 ms becomes slices of 250, 250 and 100. The inner wait is the one from
        // Noticed, so the worker is also told anew with each slice. False means that the wait was
        // broken off, by Cancel or by the inner clock.
        clock.wait = [this, inner = std::move(clock.wait)](std::chrono::milliseconds d) {
            constexpr std::chrono::milliseconds kSlice{250};
            for (auto left = d; left.count() > 0; left -= kSlice) {
                if (Cancelled() || !inner(std::min(left, kSlice)))
                    return false;
            }
            return !Cancelled();
        };
        return clock;
    }
    bool Cancelled()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return cancel;
    }

    // Runs `step` on a connection of its own, waiting out a lost store for the run's retry time.
    template <typename Step>
    void With(Step step)
    {
        With(step, settings.retry);
    }
    // Borrows an idle connection, or opens one inside the retry when there is none, so the pool
    // grows to as many as are in use at once. `mutex` is held only to take and return a
    // connection, never while the step runs or waits. The step may run again after a reconnect, so
    // it must bear being repeated.
    template <typename Step>
    void With(Step step, std::chrono::milliseconds retry)
    {
        std::unique_ptr<store::RecordStore> conn;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Once one step has waited out the retry time in vain, later ones fail at once with
            // the same text instead of each waiting that long again.
            if (!gaveUp.empty())
                throw StoreFailure(gaveUp);
            if (!idle.empty()) {
                conn = std::move(idle.back());
                idle.pop_back();
            }
        }
        try {
            store::RetryFor(
                retry,
                [&] {
                    // Still empty if the pool had none to lend or an earlier attempt could not
                    // open one; a connection once made is kept for the attempts that follow.
                    if (!conn) {
                        try {
                            conn = store::OpenStore(url);
                        } catch (const StoreError& e) {
                            // A connection that cannot be made mid-run is the store lost.
                            throw StoreError(StoreError::Lost, e.what());
                        }
                    }
                    step(*conn);
                },
                [&] {
                    if (conn)
                        conn->Reconnect();
                },
                Interruptible(Noticed(settings.clock)));
        } catch (const StoreError& e) {
            std::string what = e.what();
            // The store's name goes in front unless the text starts with it already, so it is not
            // printed twice.
            if (what.rfind(url.display, 0) != 0)
                what = url.display + ": " + what;
            std::lock_guard<std::mutex> guard(mutex);
            if (e.kind() == StoreError::Lost) {
                // `conn` is not returned to `idle` here: the lost connection is closed as the
                // exception leaves this function.
                gaveUp = what;
                throw StoreFailure(what);
            }
            // The connection itself is fine: its statement was refused.
            if (conn)
                idle.push_back(std::move(conn));
            // The kind of store error picks the exception the caller sees: UsedUp becomes RunEnds,
            // Refused becomes Error, and any other becomes StoreFailure, the one kind WithJournal
            // catches by name.
            if (e.kind() == StoreError::UsedUp)
                throw RunEnds(e.what());
            if (e.kind() == StoreError::Refused)
                throw Error(e.what());
            throw StoreFailure(what);
        }
        std::lock_guard<std::mutex> guard(mutex);
        if (conn)
            idle.push_back(std::move(conn));
    }

    // Fills in what Begin and Record have in common. Begin then sets the result, and Record the
    // result and the failure's fields, so the outcome here is not yet that of the board.
    store::BoardRecord RecordOf(const BoardReport& r, const Job& job) const
    {
        auto ms = [](std::chrono::system_clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch())
                .count();
        };
        store::BoardRecord b;
        b.id = r.recordId;
        // A time point whose count is 0 stands for a time not set: the start falls back on the
        // present moment, while the end is left empty.
        b.startedMs = r.started.time_since_epoch().count() ? ms(r.started) : store::NowMs();
        if (r.finished.time_since_epoch().count())
            b.endedMs = ms(r.finished);
        b.station = settings.station;
        b.port = r.port;
        b.uid = r.uid;
        b.firmwareFile = job.file;
        b.firmwareSha256 = job.sha256;
        b.seconds = r.seconds;
        b.serial = r.serial;
        if (r.serial)
            b.serialPool = settings.pool;
        for (const BoardReport::BoardWrite& w : r.writes)
            b.writes.push_back({w.address, w.length, w.sha256});
        b.note = r.note;
        b.lot = job.lot;
        // Only an address found in the failure's text; Record puts the report's own address over
        // it when there is one.
        b.failureAddress = NamedAddress(r.failure);
        return b;
    }

    Settings settings;
    store::StoreUrl url;
    std::string journal;
    std::mutex mutex;
    std::vector<std::unique_ptr<store::RecordStore>> idle;
    // Guarded by `mutex`. Nothing clears it, so a store given up stays given up for the life of
    // this object.
    std::string gaveUp;  // set once the store stayed away past the retry time
    bool cancel = false;
    // Held through a whole Reserve from a block, store calls included. With takes `mutex` inside
    // it, so the two must not be locked the other way round.
    std::mutex blockMutex;
    // Half open: `first` is the next number to give and `second` is one past the last, so {0, 0}
    // is an empty block.
    std::pair<std::uint64_t, std::uint64_t> block{0, 0};  // the station's numbers not yet given
    // Guards `open` and `interrupted` together, so that a board is closed either by Record or by
    // Interrupt and not by both.
    std::mutex openMutex;
    std::map<std::int64_t, store::BoardRecord> open;  // begun, not yet recorded
    bool interrupted = false;
};

// Callers see one kind of failure whether the URL, the first connection or the replay went wrong,
// since StoreError belongs to the store's own layer.
StoreRecords::StoreRecords(Settings settings)
{
    try {
        impl_ = std::make_unique<Impl>(std::move(settings));
    } catch (const StoreError& e) {
        throw StoreFailure(e.what());
    }
}

StoreRecords::~StoreRecords()
{
    // With a block of {105, 110}, the numbers 105 to 109 were taken by the station but not given
    // to a board, and these are the ones voided.
    auto& block = impl_->block;
    if (block.first >= block.second)
        return;
    // Never given: a gap that says why, at once, rather than numbers no one can account for.
    try {
        impl_->With([&](store::RecordStore& s) {
            s.VoidUnused(impl_->settings.pool, block.first, block.second, impl_->settings.station,
                         "unused, of the block station " + impl_->settings.station + " took");
        });
    } catch (const std::exception&) {
        // A store gone by now leaves them as a gap: never given twice all the same.
    }
}

// Takes only `mutex`, which no step holds while it waits, so this returns promptly. A wait under
// way ends after its present slice.
void StoreRecords::Cancel()
{
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->cancel = true;
}

const std::string& StoreRecords::Display() const
{
    return impl_->url.display;
}

void StoreRecords::UsePool(std::optional<std::uint64_t> first, std::optional<std::uint64_t> last)
{
    impl_->With([&](store::RecordStore& s) { s.EnsurePool(impl_->settings.pool, first, last); });
}

// Stores the board as unfinished before the work on it goes on, so a run that dies leaves a trace.
// The id goes into `report`, and Record needs it there to finish this record instead of beginning
// another.
void StoreRecords::Begin(BoardReport& report, const Job& job)
{
    store::BoardRecord b = impl_->RecordOf(report, job);
    b.result = store::BoardResult::Unfinished;
    b.endedMs.reset();
    impl_->With([&](store::RecordStore& s) { report.recordId = s.BeginBoard(b); });
    b.id = report.recordId;
    std::lock_guard<std::mutex> guard(impl_->openMutex);
    // Only after the store has given an id, which is the map's key. The lock is taken after the
    // store call, so a slow store does not hold up Record or Interrupt for other boards.
    impl_->open[b.id] = b;
}

// Only makes later calls of Record return without effect. Unlike Interrupt, it leaves the open
// boards as they are in the store.
void StoreRecords::StopRecording()
{
    std::lock_guard<std::mutex> guard(impl_->openMutex);
    impl_->interrupted = true;
}

// Closes the boards still under way as failed. `budget` replaces the run's retry time and holds
// for each board by itself, but once the store is given up the remaining boards fail at once.
void StoreRecords::Interrupt(std::chrono::milliseconds budget)
{
    std::map<std::int64_t, store::BoardRecord> open;
    {
        std::lock_guard<std::mutex> guard(impl_->openMutex);
        impl_->interrupted = true;
        // Taking the whole map under the lock settles whose each board is: one that Record has
        // already erased is not here, and one that is here will be dropped by Record because of
        // the flag. The store calls then run without the lock.
        open.swap(impl_->open);
    }
    for (auto& entry : open) {
        store::BoardRecord& b = entry.second;
        b.result = store::BoardResult::Fail;
        b.failureKind = "interrupted";
        b.failureMessage = "interrupted: the run was given up while the board was under way";
        b.endedMs = store::NowMs();
        try {
            impl_->With([&](store::RecordStore& s) { s.FinishBoard(b); }, budget);
        } catch (const std::exception&) {
            // A store that fails now leaves the record unfinished, which says as much.
        }
    }
}

// Finishes a board's record, or makes the whole record for a board that Begin never saw. The
// record must be complete before WithJournal is called, because the journal's entry is built from
// it before the store is tried.
void StoreRecords::Record(const BoardReport& report, const Job& job)
{
    {
        std::lock_guard<std::mutex> guard(impl_->openMutex);
        if (impl_->interrupted)
            return;  // recorded as interrupted, whatever the board came to since
        impl_->open.erase(report.recordId);
    }
    store::BoardRecord b = impl_->RecordOf(report, job);
    switch (report.outcome) {
    case BoardResult::Pass:
        b.result = store::BoardResult::Pass;
        break;
    case BoardResult::Skip:
        b.result = store::BoardResult::Skip;
        break;
    case BoardResult::Fail:
        b.result = store::BoardResult::Fail;
        // A failure that names no step is filed under "job", so failure_kind is not left empty.
        b.failureKind = report.step.empty() ? "job" : report.step;
        b.failureMessage = report.failure;
        if (report.address)  // the core's; else the one the message names
            b.failureAddress = report.address;
        break;
    case BoardResult::Untouched:
        // No attempt: its trace, when it has one, says why nothing was done.
        if (b.id == 0)
            return;
        b.result = store::BoardResult::Skip;
        b.note = "not programmed: " + report.failure;
        b.failureAddress.reset();
        break;
    }
    // `b` is held by reference, so when BeginBoard has worked and FinishBoard is retried, the id
    // is already set and no second record is begun. The journal's entry was made earlier and keeps
    // the id 0, which Replay knows how to treat.
    impl_->WithJournal({{"finish", RecordJson(b)}}, [&](store::RecordStore& s) {
        // A board that never got as far as its trace (skipped, or it failed before anything was
        // written) gets its record now.
        if (b.id == 0)
            b.id = s.BeginBoard(b);
        s.FinishBoard(b);
    });
}

bool StoreRecords::PassedBefore(const std::string& uid, const Job& job)
{
    bool passed = false;
    impl_->With([&](store::RecordStore& s) { passed = s.PassedBefore(uid, job.sha256); });
    return passed;
}

std::int64_t StoreRecords::LotPassed(const Job& job)
{
    std::int64_t passed = 0;
    impl_->With([&](store::RecordStore& s) { passed = s.LotPassed(job.lot); });
    return passed;
}

// With a block size of 0 or 1 the store hands out each number itself. Otherwise the station takes
// a range and gives from it, fetching the next range only when this one is empty.
SerialNumbers::Reservation StoreRecords::Reserve(const std::string& uid)
{
    Reservation r;
    const Settings& settings = impl_->settings;
    if (settings.block <= 1) {
        impl_->With([&](store::RecordStore& s) {
            store::Reservation got =
                s.Reserve(settings.pool, uid, settings.station, settings.newSerial);
            r.number = got.number;
            r.again = got.again;
        });
        return r;
    }
    // The workers of the station share its block, one number each.
    std::lock_guard<std::mutex> guard(impl_->blockMutex);
    auto& block = impl_->block;
    if (block.first >= block.second)
        impl_->With(
            [&](store::RecordStore& s) { block = s.TakeBlock(settings.pool, settings.block); });
    impl_->With([&](store::RecordStore& s) {
        store::Reservation got = s.ReserveFromBlock(settings.pool, uid, settings.station,
                                                    settings.newSerial, block.first);
        r.number = got.number;
        r.again = got.again;
    });
    // A board that already had a number does not use one up: from {100, 110}, a new board moves
    // the block on to {101, 110}, while one known before leaves it at 100. If the store call
    // throws, this line is not reached and the number stays in the block.
    if (!r.again)
        ++block.first;
    return r;
}

// Kept in the journal if the store is lost, since a number already on a board must still end up
// marked as used. The keys are those Replay looks for, and so are those in Void.
void StoreRecords::Used(std::uint64_t number)
{
    impl_->WithJournal({{"used", {{"pool", impl_->settings.pool}, {"number", number}}}},
                       [&](store::RecordStore& s) { s.MarkUsed(impl_->settings.pool, number); });
}

void StoreRecords::Void(std::uint64_t number, const std::string& reason)
{
    impl_->WithJournal(
        {{"void", {{"pool", impl_->settings.pool}, {"number", number}, {"reason", reason}}}},
        [&](store::RecordStore& s) { s.MarkVoid(impl_->settings.pool, number, reason); });
}

// ---- Reading the records back ----------------------------------------------------------------

class LatestRecords::Impl {
public:
    std::string url;
    std::unique_ptr<store::RecordStore> store;
};

// A server counts as existing without being asked; for SQLite only the file is looked for, and
// nothing is opened or created.
bool StoreExists(const std::string& url)
{
    try {
        const store::StoreUrl parsed =
            url.empty() ? store::StoreUrl::Default() : store::StoreUrl::Parse(url);
        return parsed.engine != store::StoreUrl::Sqlite || std::filesystem::exists(parsed.target);
    } catch (const std::exception&) {
        return false;  // a text that names no store
    }
}

LatestRecords::LatestRecords(std::string url) : impl_(std::make_unique<Impl>())
{
    impl_->url = std::move(url);
}

LatestRecords::~LatestRecords() = default;

// Opens the store on first use, so making the object costs nothing and cannot fail because of the
// store.
std::int64_t LatestRecords::LotPassed(const std::string& lot)
{
    try {
        if (!impl_->store)
            impl_->store =
                store::OpenStore(impl_->url.empty() ? store::StoreUrl::Default()
                                                    : store::StoreUrl::Parse(impl_->url));
        return impl_->store->LotPassed(lot);
    } catch (const StoreError& e) {
        // Dropping the connection makes the next call open a new one, which is how a reader
        // recovers from a store that was away for a while.
        impl_->store.reset();
        throw StoreFailure(e.what());
    }
}

std::vector<StoredBoard> LatestRecords::Read(const std::string& station, int count)
{
    std::vector<store::BoardRecord> records;
    try {
        if (!impl_->store)
            impl_->store =
                store::OpenStore(impl_->url.empty() ? store::StoreUrl::Default()
                                                    : store::StoreUrl::Parse(impl_->url));
        store::RecordFilter filter;
        filter.station = station;
        filter.limit = count;
        records = impl_->store->Records(filter);
    } catch (const StoreError& e) {
        impl_->store.reset();
        throw StoreFailure(e.what());
    }
    std::vector<StoredBoard> boards;
    for (store::BoardRecord& r : records) {
        StoredBoard b;
        // A board without an end time is listed by when it started.
        b.timeMs = r.endedMs.value_or(r.startedMs);
        b.port = std::move(r.port);
        b.uid = std::move(r.uid);
        b.serial = r.serial;
        switch (r.result) {
        case store::BoardResult::Pass:
            b.outcome = BoardResult::Pass;
            break;
        case store::BoardResult::Fail:
            b.outcome = BoardResult::Fail;
            break;
        case store::BoardResult::Skip:
            b.outcome = BoardResult::Skip;
            break;
        // StoredBoard's outcome is left at its initial value, as an unfinished record has none to
        // translate.
        case store::BoardResult::Unfinished:
            break;
        }
        b.failure = std::move(r.failureMessage);
        b.note = std::move(r.note);
        boards.push_back(std::move(b));
    }
    return boards;
}

}  // namespace production
