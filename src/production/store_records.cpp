// The run's records and serial numbers in the record store: a connection for each worker's
// calls, and the wait for a store that went away.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "production/production.h"
#include "production/store/record_store.h"

namespace production {

using store::StoreError;

class StoreRecords::Impl {
public:
    explicit Impl(Settings s)
        : settings(std::move(s)),
          url(settings.url.empty() ? store::StoreUrl::Default()
                                   : store::StoreUrl::Parse(settings.url))
    {
        if (!settings.password.empty() && url.engine != store::StoreUrl::Postgres)
            throw StoreError(StoreError::Open, "a password is only for a postgresql:// store");
        url.password = settings.password;
        idle.push_back(store::OpenStore(url));
    }

    // `clock`, with its waits cut into slices so that a Cancel is heard within one of them.
    store::RetryClock Interruptible(store::RetryClock clock)
    {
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
    template <typename Step>
    void With(Step step, std::chrono::milliseconds retry)
    {
        std::unique_ptr<store::RecordStore> conn;
        {
            std::lock_guard<std::mutex> guard(mutex);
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
                Interruptible(settings.clock));
        } catch (const StoreError& e) {
            std::string what = e.what();
            if (what.rfind(url.display, 0) != 0)
                what = url.display + ": " + what;
            std::lock_guard<std::mutex> guard(mutex);
            if (e.kind() == StoreError::Lost) {
                gaveUp = what;
                throw StoreFailure(what);
            }
            // The connection itself is fine: its statement was refused.
            if (conn)
                idle.push_back(std::move(conn));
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

    store::BoardRecord RecordOf(const BoardReport& r, const Job& job) const
    {
        auto ms = [](std::chrono::system_clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch())
                .count();
        };
        store::BoardRecord b;
        b.id = r.recordId;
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
        return b;
    }

    Settings settings;
    store::StoreUrl url;
    std::mutex mutex;
    std::vector<std::unique_ptr<store::RecordStore>> idle;
    std::string gaveUp;  // set once the store stayed away past the retry time
    bool cancel = false;
    std::mutex openMutex;
    std::map<std::int64_t, store::BoardRecord> open;  // begun, not yet recorded
    bool interrupted = false;
};

StoreRecords::StoreRecords(Settings settings)
{
    try {
        impl_ = std::make_unique<Impl>(std::move(settings));
    } catch (const StoreError& e) {
        throw StoreFailure(e.what());
    }
}

StoreRecords::~StoreRecords() = default;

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

void StoreRecords::Begin(BoardReport& report, const Job& job)
{
    store::BoardRecord b = impl_->RecordOf(report, job);
    b.result = store::BoardResult::Unfinished;
    b.endedMs.reset();
    impl_->With([&](store::RecordStore& s) { report.recordId = s.BeginBoard(b); });
    b.id = report.recordId;
    std::lock_guard<std::mutex> guard(impl_->openMutex);
    impl_->open[b.id] = b;
}

void StoreRecords::StopRecording()
{
    std::lock_guard<std::mutex> guard(impl_->openMutex);
    impl_->interrupted = true;
}

void StoreRecords::Interrupt(std::chrono::milliseconds budget)
{
    std::map<std::int64_t, store::BoardRecord> open;
    {
        std::lock_guard<std::mutex> guard(impl_->openMutex);
        impl_->interrupted = true;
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
        b.failureKind = report.step.empty() ? "job" : report.step;
        b.failureMessage = report.failure;
        b.failureAddress = report.address;
        break;
    }
    impl_->With([&](store::RecordStore& s) {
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

SerialNumbers::Reservation StoreRecords::Reserve(const std::string& uid)
{
    Reservation r;
    impl_->With([&](store::RecordStore& s) {
        store::Reservation got = s.Reserve(impl_->settings.pool, uid, impl_->settings.station,
                                           impl_->settings.newSerial);
        r.number = got.number;
        r.again = got.again;
    });
    return r;
}

void StoreRecords::Used(std::uint64_t number)
{
    impl_->With([&](store::RecordStore& s) { s.MarkUsed(impl_->settings.pool, number); });
}

void StoreRecords::Void(std::uint64_t number)
{
    impl_->With([&](store::RecordStore& s) { s.MarkVoid(impl_->settings.pool, number); });
}

// ---- Reading the records back ----------------------------------------------------------------

class LatestRecords::Impl {
public:
    std::string url;
    std::unique_ptr<store::RecordStore> store;
};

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

std::vector<StoredBoard> LatestRecords::Read(const std::string& station, int count)
{
    std::vector<store::BoardRecord> records;
    try {
        if (!impl_->store)
            impl_->store = store::OpenStore(impl_->url.empty()
                                                ? store::StoreUrl::Default()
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
