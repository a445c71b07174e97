#include <algorithm>
#include <map>

#include "device/device.h"

namespace device {

namespace {

Result BadPlan(std::uint8_t command, std::optional<std::uint32_t> address = std::nullopt)
{
    Result r;
    r.kind = ErrorKind::BadRequest;
    r.command = command;
    r.address = address;
    return r;
}

// Passes the session's events on as the job's: counted over the whole phase (every segment of
// the write), with the phase's planned total and the units each event adds.
class PhaseCounter final : public ProgressSink {
public:
    PhaseCounter(const JobPlan& plan, JobSink* sink) : plan_(plan), sink_(sink) {}

    void Send(JobEvent::Kind kind, Phase phase, const Result& result = {})
    {
        if (!sink_)
            return;
        JobEvent e;
        e.kind = kind;
        e.phase = phase;
        e.done = done_[phase];
        e.total = plan_.Total(phase);
        e.result = result;
        sink_->OnJobEvent(e);
    }
    void SendPlan()
    {
        if (!sink_)
            return;
        JobEvent e;
        e.kind = JobEvent::Kind::Plan;
        // The event points at the caller's plan and holds no copy, so a sink that wants it after
        // the plan is gone must copy it.
        e.plan = &plan_;
        sink_->OnJobEvent(e);
    }
    // The units of `phase` that earlier commands did: the session counts from 0 on each.
    void SetBase(Phase phase, std::uint64_t base) { base_[phase] = base; }
    // Takes the phase's absolute count and derives the step from the last one: 256 after 100 gives
    // a step of 156. The subtraction is unsigned, so done must not fall below the earlier count. A
    // repeated count sends nothing, and the count is kept even without a sink because Finish reads
    // it.
    void Advance(Phase phase, std::uint64_t done)
    {
        const std::uint64_t step = done - done_[phase];
        done_[phase] = done;
        if (!sink_ || step == 0)
            return;
        JobEvent e;
        e.kind = JobEvent::Kind::Progress;
        e.phase = phase;
        e.done = done;
        e.total = plan_.Total(phase);
        e.step = step;
        sink_->OnJobEvent(e);
    }
    std::uint64_t Done(Phase phase) { return done_[phase]; }

    // Adds the units of earlier commands: with a base of 512, a session count of 256 becomes 768.
    void OnProgress(const Progress& event) override
    {
        // An unprotect is one unit only once the chip is back and read again: counted by the job.
        if (event.done > 0 && event.phase != Phase::Unprotect)
            Advance(event.phase, base_[event.phase] + event.done);
    }

private:
    const JobPlan& plan_;
    JobSink* sink_;
    std::map<Phase, std::uint64_t> base_;
    std::map<Phase, std::uint64_t> done_;
};

// Puts the session's own sink back however the job ends.
class SinkSwap {
public:
    SinkSwap(Session& session, ProgressSink* sink) : session_(session), old_(session.SetSink(sink))
    {
    }
    ~SinkSwap() { session_.SetSink(old_); }
    SinkSwap(const SinkSwap&) = delete;
    SinkSwap& operator=(const SinkSwap&) = delete;

private:
    Session& session_;
    ProgressSink* old_;
};

bool Cancelled(const Session& session)
{
    return session.Cancellation() && session.Cancellation()->Cancelled();
}

Result CancelledIn(Phase phase, std::uint8_t command)
{
    Result r;
    r.kind = ErrorKind::Cancelled;
    r.phase = phase;
    r.command = command;
    return r;
}

// Option bytes that were not read count as unprotected here, which is why JobRun asks again once
// read protection is gone.
bool WriteProtectedNow(const Session& session)
{
    const DeviceInfo& info = session.Chip().info;
    return info.optionBytesRead && info.writeProtected;
}

}  // namespace

const char* EventName(JobEvent::Kind kind)
{
    switch (kind) {
    case JobEvent::Kind::Plan:
        return "plan";
    case JobEvent::Kind::Started:
        return "started";
    case JobEvent::Kind::Progress:
        return "progress";
    case JobEvent::Kind::Finished:
        return "finished";
    case JobEvent::Kind::Failed:
        return "failed";
    }
    return "unknown";
}

bool JobPlan::Has(Phase phase) const
{
    return std::any_of(phases.begin(), phases.end(),
                       [phase](const PlannedPhase& p) { return p.phase == phase; });
}

std::uint64_t JobPlan::Total(Phase phase) const
{
    for (const PlannedPhase& p : phases)
        if (p.phase == phase)
            return p.total;
    return 0;
}

Result PlanJob(const Session& session, std::vector<Segment> image, JobOptions options,
               JobPlan& plan)
{
    plan = JobPlan{};
    const ChipFacts& chip = session.Chip();
    const bool readProtected = chip.info.protectionRead && chip.info.readProtected;
    const bool writes =
        options.writeFlash || options.optionBytes.has_value() || options.optionChange.has_value();

    if (options.writeFlash) {
        plan.writes = std::move(image);
        plan.writes.insert(plan.writes.end(), std::make_move_iterator(options.extra.begin()),
                           std::make_move_iterator(options.extra.end()));
        std::stable_sort(plan.writes.begin(), plan.writes.end(),
                         [](const Segment& a, const Segment& b) { return a.address < b.address; });
        std::uint64_t end = 0;
        for (const Segment& s : plan.writes) {
            if (std::uint64_t{s.address} + s.bytes.size() > 0x100000000ull)
                return BadPlan(CmdWriteMemory, s.address);
            // A known line's flash and free RAM are all a write may reach: anything else is the
            // boot loader's own RAM, past the end, or not memory at all.
            if (!s.bytes.empty() && !chip.Reachable(s.address, s.bytes.size()))
                return BadPlan(CmdWriteMemory, s.address);
            // A byte written twice would be verified against whichever came last.
            if (!s.bytes.empty() && s.address < end)
                return BadPlan(CmdWriteMemory, s.address);
            end = std::max(end, std::uint64_t{s.address} + s.bytes.size());
            plan.bytes += s.bytes.size();
        }
    }

    if (options.unprotect) {
        plan.readUnprotect = readProtected;
        plan.writeUnprotect = !readProtected && writes && WriteProtectedNow(session);
    }
    // What lies in RAM is never erased; an image wholly in RAM erases nothing.
    auto inFlash = [&chip](const Segment& s) {
        return !s.bytes.empty() && (!chip.row || chip.geometry.Holds(s.address, s.bytes.size()));
    };
    const bool touchesFlash = !options.writeFlash || plan.writes.empty() ||
                              std::any_of(plan.writes.begin(), plan.writes.end(), inFlash);
    // A readout unprotect erases the whole flash itself.
    const EraseMode erase =
        options.writeFlash && !plan.readUnprotect && touchesFlash ? options.erase : EraseMode::None;
    std::uint64_t eraseUnits = session.EraseAllUnits();
    if (erase == EraseMode::Pages) {
        if (!chip.geometry.Known())
            return BadPlan(session.EraseCode());
        // Sectors are planned exactly as pages, merged across segments.
        for (const Segment& s : plan.writes) {
            if (!inFlash(s))
                continue;
            auto touched = chip.geometry.UnitsTouched(s.address, s.bytes.size());
            if (!touched)
                return BadPlan(session.EraseCode(), s.address);
            plan.pages.insert(plan.pages.end(), touched->begin(), touched->end());
        }
        std::sort(plan.pages.begin(), plan.pages.end());
        plan.pages.erase(std::unique(plan.pages.begin(), plan.pages.end()), plan.pages.end());
        eraseUnits = plan.pages.size();
    }
    plan.erase = erase == EraseMode::Pages && plan.pages.empty() ? EraseMode::None : erase;
    plan.verify = options.verify;
    plan.optionBytes = std::move(options.optionBytes);
    plan.optionChange = std::move(options.optionChange);
    plan.go = options.go;
    const bool writesOptions = plan.optionBytes || plan.optionChange;
    if (writesOptions) {
        const auto optionAt = chip.row ? chip.row->optionStart : std::nullopt;
        if (!chip.OptionsNotWritable().empty() || (plan.optionBytes && plan.optionChange))
            return BadPlan(CmdWriteMemory, optionAt);
        if (plan.optionBytes && (plan.optionBytes->codec != chip.codec ||
                                 plan.optionBytes->bytes.size() != chip.codec->Size()))
            return BadPlan(CmdWriteMemory, optionAt);
        std::string error;
        if (plan.optionChange && !chip.OptionChangeFits(*plan.optionChange, error))
            return BadPlan(CmdWriteMemory, optionAt);
    }

    if (plan.readUnprotect || plan.writeUnprotect)
        plan.phases.push_back({Phase::Unprotect, plan.readUnprotect ? 2u : 1u});
    if (plan.erase != EraseMode::None)
        plan.phases.push_back({Phase::Erase, eraseUnits});
    if (options.writeFlash) {
        plan.phases.push_back({Phase::Write, plan.bytes});
        if (plan.verify)
            plan.phases.push_back({Phase::Verify, plan.bytes});
    }
    if (writesOptions)
        plan.phases.push_back({Phase::Options, chip.codec->Size()});
    if (plan.go)
        plan.phases.push_back({Phase::Go, 1});
    return {};
}

namespace {

class JobRun {
public:
    JobRun(Session& session, const JobPlan& plan, JobSink* sink)
        : session_(session), plan_(plan), counter_(plan, sink), swap_(session, &counter_)
    {
    }

    Result Run()
    {
        counter_.SendPlan();
        Result r;
        if (plan_.Has(Phase::Unprotect) && !(r = Unprotect()))
            return r;
        if (plan_.Has(Phase::Erase) && !(r = Erase()))
            return r;
        if (plan_.Has(Phase::Write) && !(r = Write()))
            return r;
        if ((plan_.optionBytes || plan_.optionChange) && !(r = WriteOptions()))
            return r;
        if (plan_.go && !(r = StartProgram()))
            return r;
        return r;
    }

private:
    Result Fail(Phase phase, Result r)
    {
        r.phase = phase;
        counter_.Send(JobEvent::Kind::Failed, phase, r);
        return r;
    }
    // The failure is the command's own phase, which within the write may be the verify.
    Result FailAsIs(Result r)
    {
        counter_.Send(JobEvent::Kind::Failed, r.phase, r);
        return r;
    }
    // Started goes out even if the job is already cancelled, so the Failed that follows belongs to
    // a phase the sink has seen begin.
    bool Start(Phase phase)
    {
        counter_.Send(JobEvent::Kind::Started, phase);
        return !Cancelled(session_);
    }
    Result Finish(Phase phase)
    {
        counter_.Send(JobEvent::Kind::Finished, phase);
        Result r;
        r.phase = phase;
        r.done = counter_.Done(phase);
        return r;
    }

    template <typename F>
    Result Simple(Phase phase, std::uint8_t command, F run)
    {
        if (!Start(phase))
            return Fail(phase, CancelledIn(phase, command));
        Result r = run();
        if (!r)
            return Fail(phase, r);
        return Finish(phase);
    }

    // One protection lifted: the command, the restart, and the chip as it now is.
    Result Lift(Protection which)
    {
        // The order matters: the restarted chip has to be synced before it takes commands, and the
        // reread refreshes the facts WriteProtectedNow looks at. A failed step skips the rest.
        Result r = session_.Unprotect(which);
        if (r)
            r = session_.Resync();
        if (r)
            r = session_.RereadDeviceInfo();
        return r;
    }

    Result Unprotect()
    {
        const Phase phase = Phase::Unprotect;
        if (!Start(phase))
            return Fail(phase, CancelledIn(phase, CmdWriteUnprotect));
        std::uint64_t done = 0;
        Result r;
        if (plan_.readUnprotect) {
            counter_.SetBase(phase, done);
            if (!(r = Lift(Protection::Read)))
                return Fail(phase, r);
            counter_.Advance(phase, ++done);
        }
        // Read protection hid the option bytes: only now can their write protection be seen.
        const bool writes = plan_.Has(Phase::Write) || plan_.optionBytes.has_value() ||
                            plan_.optionChange.has_value();
        if (plan_.writeUnprotect ||
            (plan_.readUnprotect && writes && WriteProtectedNow(session_))) {
            counter_.SetBase(phase, done);
            if (!(r = Lift(Protection::Write)))
                return Fail(phase, r);
        }
        counter_.Advance(phase, plan_.Total(phase));
        return Finish(phase);
    }

    Result WriteOptions()
    {
        return Simple(Phase::Options, CmdWriteMemory, [this] {
            if (plan_.optionBytes)
                return session_.WriteOptionBytes(*plan_.optionBytes, plan_.verify);
            // The change applies to the area as the chip holds it now, after any unprotect.
            std::string error;
            auto image = session_.Chip().ChangedOptions(*plan_.optionChange, error);
            if (!image) {
                Result r = BadPlan(CmdWriteMemory, session_.Chip().row->optionStart);
                r.phase = Phase::Options;
                return r;
            }
            return session_.WriteOptionBytes(*image, plan_.verify);
        });
    }

    Result StartProgram()
    {
        return Simple(Phase::Go, CmdGo, [this] { return session_.Go(*plan_.go); });
    }

    Result Erase()
    {
        const std::uint8_t code = session_.EraseCode();
        if (plan_.erase == EraseMode::All)
            return Simple(Phase::Erase, code, [this] { return session_.EraseAll(); });
        return Simple(Phase::Erase, code, [this] { return session_.ErasePages(plan_.pages); });
    }

    // The session reads each block back before it writes the next, so write and verify advance
    // together: both start here and share a base. On success Write finishes first and the verify's
    // result is returned; on failure neither gets a Finished.
    Result Write()
    {
        const bool verify = plan_.verify;
        if (!Start(Phase::Write))
            return Fail(Phase::Write, CancelledIn(Phase::Write, CmdWriteMemory));
        if (verify)
            counter_.Send(JobEvent::Kind::Started, Phase::Verify);
        std::uint64_t offset = 0;
        for (const Segment& s : plan_.writes) {
            counter_.SetBase(Phase::Write, offset);
            counter_.SetBase(Phase::Verify, offset);
            Result r = session_.Write(s.address, s.bytes, verify);
            if (!r) {
                // The session counts within one segment: a failure 256 bytes into the second,
                // after a first of 512, becomes 768.
                r.done += offset;
                return FailAsIs(r);
            }
            offset += s.bytes.size();
        }
        Result r = Finish(Phase::Write);
        if (verify)
            r = Finish(Phase::Verify);
        return r;
    }

    Session& session_;
    const JobPlan& plan_;
    // counter_ must stay ahead of swap_: members are destroyed in reverse, so the session gets its
    // old sink back before the counter is gone.
    PhaseCounter counter_;
    SinkSwap swap_;
};

}  // namespace

Result RunJob(Session& session, const JobPlan& plan, JobSink* sink)
{
    return JobRun(session, plan, sink).Run();
}

Result Program(Session& session, std::vector<Segment> image, JobOptions options, JobSink* sink)
{
    JobPlan plan;
    Result r = PlanJob(session, std::move(image), std::move(options), plan);
    // A refused plan ends here, so the sink hears nothing, not even a Failed; the returned Result
    // is the only sign.
    if (!r)
        return r;
    return RunJob(session, plan, sink);
}

}  // namespace device
