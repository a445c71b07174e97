// The station's live row: the ports' states as the workers report them, written to the record
// store by a thread of its own.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "production/production.h"
#include "production/store/record_store.h"

namespace production {

namespace {

// What one port shows; the page words the state in its own language.
struct PortLive {
    std::string port;
    std::string state = "waiting";  // absent, refused, waiting, connecting, unprotecting,
                                    // erasing, writing, verifying, options, starting,
                                    // pass, fail, skip, stopped
    int percent = 0;
    std::string uid;
    std::optional<std::uint64_t> serial;
    std::string reason;  // fail: why; refused: the port's reason
    double seconds = 0;
    bool remove = false;  // the board is done and waits to be taken away
    std::int64_t boards = 0, passed = 0, failed = 0;
};

bool Result(const std::string& state)
{
    return state == "pass" || state == "fail" || state == "skip" || state == "left";
}

const char* PhaseState(device::Phase phase)
{
    switch (phase) {
    case device::Phase::Connect:
        return "connecting";
    case device::Phase::Unprotect:
        return "unprotecting";
    case device::Phase::Erase:
        return "erasing";
    case device::Phase::Write:
        return "writing";
    case device::Phase::Verify:
    case device::Phase::Read:
        return "verifying";
    case device::Phase::Options:
        return "options";
    case device::Phase::Go:
        return "starting";
    }
    return "connecting";
}

// A new state without the last board's details; the port's counts stay.
void Reset(PortLive& p, const char* state)
{
    PortLive fresh;
    fresh.port = p.port;
    fresh.state = state;
    fresh.boards = p.boards;
    fresh.passed = p.passed;
    fresh.failed = p.failed;
    p = std::move(fresh);
}

}  // namespace

class LiveState::Impl {
public:
    Impl(std::string url, const Job& job, const std::vector<std::string>& ports, RunEvents& next,
         BoardRecords& inner, SerialNumbers* numbers)
        : events(next), records(inner), serials(numbers), url_(std::move(url))
    {
        row_.station = job.station;
        row_.firmwareFile = job.file;
        row_.firmwareSha256 = job.sha256;
        row_.startedMs = store::NowMs();
        for (const std::string& p : ports) {
            ports_.emplace_back();
            ports_.back().port = p;
        }
        thread_ = std::thread([this] { Main(); });
    }

    ~Impl()
    {
        {
            std::lock_guard lock(mutex_);
            row_.running = false;
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // Applies `change` to the port at `index` and has the row written soon.
    template <typename Change>
    void Touch(std::size_t index, Change change)
    {
        {
            std::lock_guard lock(mutex_);
            if (index >= ports_.size())
                return;
            change(ports_[index]);
            dirty_ = true;
        }
        wake_.notify_one();
    }

    std::size_t IndexOf(const std::string& port) const
    {
        // Under the lock: the writer thread rewrites a port's whole entry, its name included.
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < ports_.size(); ++i)
            if (ports_[i].port == port)
                return i;
        return ports_.size();
    }

    void Apply(const WorkerEvent& e)
    {
        Touch(e.worker, [&](PortLive& p) {
            switch (e.kind) {
            case WorkerEvent::State:
                switch (e.state) {
                case WorkerState::WaitingForPort:
                    Reset(p, "absent");
                    break;
                case WorkerState::PortRefused:
                case WorkerState::PortReplaced:  // left alone: not opened, and why
                    p.state = "refused";
                    p.reason = e.text;
                    break;
                case WorkerState::WaitingForBoard:
                    // As on the pane: the last result stays until the next board begins.
                    if (!Result(p.state))
                        Reset(p, "waiting");
                    p.remove = false;
                    break;
                case WorkerState::Programming:
                    Reset(p, "connecting");
                    break;
                case WorkerState::ReadUnprotect:
                case WorkerState::WriteUnprotect:
                    p.state = "unprotecting";
                    break;
                case WorkerState::RemoveBoard:
                    p.remove = true;
                    break;
                case WorkerState::WaitingForStore:
                    p.state = "store";
                    p.reason = "waiting for the record store (" +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  e.waited)
                                                  .count()) +
                               " s of " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  e.budget)
                                                  .count()) +
                               ")";
                    break;
                }
                break;
            case WorkerEvent::Progress:
                if (Result(p.state))
                    break;  // a board's last events may trail its result
                p.state = PhaseState(e.progress.phase);
                p.percent = e.progress.total
                                ? static_cast<int>(e.progress.done * 100 / e.progress.total)
                                : 0;
                break;
            case WorkerEvent::Board: {
                const BoardReport& r = e.report;
                p.state = r.outcome == BoardResult::Pass        ? "pass"
                          : r.outcome == BoardResult::Fail      ? "fail"
                          : r.outcome == BoardResult::Untouched ? "left"
                                                                : "skip";
                p.percent = 100;
                p.uid = r.uid;
                p.serial = r.serial;
                p.reason = r.failure;
                p.seconds = r.seconds;
                if (r.outcome == BoardResult::Pass || r.outcome == BoardResult::Fail)
                    ++p.boards;
                p.passed += r.outcome == BoardResult::Pass;
                p.failed += r.outcome == BoardResult::Fail;
                break;
            }
            case WorkerEvent::Problem:
                if (e.problem == WorkerEvent::ProblemKind::Port)
                    p.reason = e.text;
                break;
            case WorkerEvent::Finished:
                if (!Result(p.state))
                    p.state = "stopped";
                p.remove = false;
                break;
            case WorkerEvent::Plan:
                break;
            }
        });
    }

    // The serial goes to the port under way with this board, or else with one whose ID its
    // protection hid until now.
    void GiveSerial(const std::string& uid, std::uint64_t number)
    {
        {
            std::lock_guard lock(mutex_);
            auto open = [&](const PortLive& p) { return !Result(p.state) && !p.serial; };
            auto it = std::find_if(ports_.begin(), ports_.end(), [&](const PortLive& p) {
                return open(p) && !uid.empty() && p.uid == uid;
            });
            if (it == ports_.end())
                it = std::find_if(ports_.begin(), ports_.end(),
                                  [&](const PortLive& p) { return open(p) && p.uid.empty(); });
            if (it == ports_.end())
                return;
            it->uid = uid;
            it->serial = number;
            dirty_ = true;
        }
        wake_.notify_one();
    }

    std::string PortsJson() const
    {
        std::lock_guard lock(mutex_);
        return PortsJsonLocked();
    }

    RunEvents& events;
    BoardRecords& records;
    SerialNumbers* serials;

private:
    std::string PortsJsonLocked() const
    {
        nlohmann::json list = nlohmann::json::array();
        for (const PortLive& p : ports_) {
            nlohmann::json o = {{"port", p.port},     {"state", p.state},   {"percent", p.percent},
                                {"uid", p.uid},       {"reason", p.reason}, {"seconds", p.seconds},
                                {"remove", p.remove}, {"boards", p.boards}, {"passed", p.passed},
                                {"failed", p.failed}};
            o["serial"] = p.serial ? nlohmann::json(*p.serial) : nlohmann::json();
            list.push_back(std::move(o));
        }
        // Names and reasons come from outside (a port's name, a chip's reply): never let a
        // stray byte make the row unwritable.
        return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    void Main()
    {
        using Steady = std::chrono::steady_clock;
        std::unique_ptr<store::RecordStore> db;
        Steady::time_point lastWrite{};
        std::unique_lock lock(mutex_);
        for (;;) {
            const Steady::time_point beat = lastWrite + kHeartbeat;
            wake_.wait_until(lock, beat, [&] { return stop_ || dirty_; });
            if (!stop_ && dirty_ && Steady::now() < beat) {
                // Gather a burst of changes into one write.
                const Steady::time_point soonest = lastWrite + kCoalesce;
                if (Steady::now() < soonest &&
                    wake_.wait_until(lock, soonest, [&] { return stop_; }))
                    continue;
            }
            const bool last = stop_;
            // A run that ends without its store does not wait for it once more.
            if (last && !db)
                return;
            dirty_ = false;
            store::LiveStation row = row_;
            row.ports = PortsJsonLocked();
            lock.unlock();
            row.heartbeatMs = store::NowMs();
            lastWrite = Steady::now();
            Write(db, row);
            lock.lock();
            if (last)
                return;
        }
    }

    void Write(std::unique_ptr<store::RecordStore>& db, const store::LiveStation& row)
    {
        try {
            if (!db)
                db = store::OpenStore(url_.empty() ? store::StoreUrl::Default()
                                                   : store::StoreUrl::Parse(url_));
            db->PutLive(row);
        } catch (const store::StoreError& e) {
            // The next beat tries again; the run's own records say when the store is gone.
            if (e.kind() == store::StoreError::Lost && db) {
                try {
                    db->Reconnect();
                } catch (const store::StoreError&) {
                    db.reset();
                }
            }
        }
    }

    std::string url_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    store::LiveStation row_;
    std::vector<PortLive> ports_;
    bool dirty_ = true;
    bool stop_ = false;
    std::thread thread_;
};

LiveState::LiveState(std::string url, const Job& job, std::vector<std::string> ports,
                     RunEvents& events, BoardRecords& records, SerialNumbers* serials)
    : impl_(std::make_unique<Impl>(std::move(url), job, ports, events, records, serials))
{
}

LiveState::~LiveState() = default;

void LiveState::Post(WorkerEvent event)
{
    impl_->Apply(event);
    impl_->events.Post(std::move(event));
}

void LiveState::Begin(BoardReport& report, const Job& job)
{
    impl_->records.Begin(report, job);
    impl_->Touch(impl_->IndexOf(report.port), [&](auto& p) { p.uid = report.uid; });
}

void LiveState::Record(const BoardReport& report, const Job& job)
{
    impl_->records.Record(report, job);
}

bool LiveState::PassedBefore(const std::string& uid, const Job& job)
{
    return impl_->records.PassedBefore(uid, job);
}

SerialNumbers::Reservation LiveState::Reserve(const std::string& uid)
{
    if (!impl_->serials)
        throw Error("serial numbers were asked for without a source of them");
    Reservation r = impl_->serials->Reserve(uid);
    impl_->GiveSerial(uid, r.number);
    return r;
}

void LiveState::Used(std::uint64_t number)
{
    if (impl_->serials)
        impl_->serials->Used(number);
}

void LiveState::Void(std::uint64_t number, const std::string& reason)
{
    if (impl_->serials)
        impl_->serials->Void(number, reason);
}

std::int64_t LiveState::LotPassed(const Job& job)
{
    return impl_->records.LotPassed(job);
}

std::string LiveState::PortsJson() const
{
    return impl_->PortsJson();
}

}  // namespace production
