// The page's data: the window's records summed in five-minute bins, read again only where they
// may still change, with the stations' live rows and the latest records.
#include <algorithm>
#include <cstdio>

#include "lineview/lineview.h"

namespace lineview {

namespace store = production::store;

namespace {

// A board under way longer than this is taken as abandoned (its station was killed): it no
// longer holds its bin open for reading again.
constexpr std::int64_t kOpenRecordMs = 30 * 60 * 1000;
// Finished records are written this long after they start at most, as a rule; their bins are
// read again until then.
constexpr std::int64_t kSettleMs = 3 * 60 * 1000;
// Everything is read again this often, for what the rule above missed.
constexpr std::int64_t kFullReadMs = 5 * 60 * 1000;
constexpr std::size_t kLatest = 50;
// The cut comes after sorting by count, so the most frequent addresses are the ones kept.
constexpr std::size_t kAddresses = 20;

// Sums of one station in one bin, and by merging also of a bin, a station or the whole line.
struct Counts {
    std::int64_t boards = 0, passed = 0, failed = 0;  // finished attempts
    std::int64_t first = 0, firstPassed = 0;          // first attempts among them
    std::map<std::string, std::int64_t> byPhase;
    std::map<std::uint32_t, std::int64_t> byAddress;

    // A record that is neither Pass nor Fail changes nothing, so boards is the sum of passed and
    // failed.
    void Add(const store::BoardRecord& r)
    {
        const bool pass = r.result == store::BoardResult::Pass;
        if (!pass && r.result != store::BoardResult::Fail)
            return;
        ++boards;
        passed += pass;
        failed += !pass;
        first += r.firstAttempt;
        firstPassed += r.firstAttempt && pass;
        if (!pass) {
            // A failure without a kind is still counted, so the phases add up to failed; the
            // addresses may add up to less, as a failure need not have one.
            ++byPhase[r.failureKind.empty() ? "unknown" : r.failureKind];
            if (r.failureAddress)
                ++byAddress[*r.failureAddress];
        }
    }
    void Add(const Counts& c)
    {
        boards += c.boards;
        passed += c.passed;
        failed += c.failed;
        first += c.first;
        firstPassed += c.firstPassed;
        for (const auto& [k, n] : c.byPhase)
            byPhase[k] += n;
        for (const auto& [k, n] : c.byAddress)
            byAddress[k] += n;
    }
};

std::string Hex32(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Null when there is nothing to divide by, so that no boards does not read as a yield of 0; 3 of 4
// gives 0.75.
nlohmann::json Yield(std::int64_t part, std::int64_t whole)
{
    return whole ? nlohmann::json(double(part) / double(whole)) : nlohmann::json();
}

}  // namespace

// A missing serial becomes null, a missing failure address an empty string.
nlohmann::json RecordJson(const store::BoardRecord& r)
{
    nlohmann::json o = {{"id", r.id},
                        {"startedMs", r.startedMs},
                        {"started", store::FormatUtc(r.startedMs)},
                        {"station", r.station},
                        {"port", r.port},
                        {"uid", r.uid},
                        {"result", store::ResultName(r.result)},
                        {"failureKind", r.failureKind},
                        {"failureMessage", r.failureMessage},
                        {"seconds", r.seconds},
                        {"firmwareFile", r.firmwareFile},
                        {"firmwareSha256", r.firmwareSha256},
                        {"note", r.note}};
    o["serial"] = r.serial ? nlohmann::json(*r.serial) : nlohmann::json();
    o["failureAddress"] = r.failureAddress ? nlohmann::json(Hex32(*r.failureAddress)) : "";
    return o;
}

struct LineData::Impl {
    // Held by reference: the store must outlive this object.
    store::RecordStore& store;
    std::int64_t windowMs;
    std::map<std::int64_t, std::map<std::string, Counts>> bins;  // by bin, by station
    std::int64_t nowMs = 0;
    std::int64_t lastFullMs = 0;
    std::int64_t settledBin = 0;  // bins from here on are read again at the next Refresh
    bool any = false;
    std::vector<store::LiveStation> live;
    // The last heartbeat value a station wrote, and when it was noticed to change.
    struct Seen {
        std::int64_t heartbeatMs = 0;
        std::int64_t atMs = 0;  // on the server's clock: the stations' clocks may differ
    };
    std::map<std::string, Seen> seen;
    std::vector<store::BoardRecord> latest;

    Impl(store::RecordStore& s, std::chrono::hours window)
        : store(s), windowMs(std::chrono::duration_cast<std::chrono::milliseconds>(window).count())
    {
    }

    // Rebuilds the bins that may have changed, then the live rows, then the latest records. The
    // marks for the next read are set only after the bins are filled: if the store throws midway,
    // the next call starts from the same bin or makes the full read again.
    void Refresh(std::int64_t now)
    {
        nowMs = now;
        // The bin in which the window begins is left out, being only partly inside. With
        // five-minute bins and a one-hour window, at 10:02 the first bin is 09:05 and the last
        // 10:00, twelve in all.
        const std::int64_t firstBin = (now - windowMs) / kBinMs + 1;
        const bool full = !any || now - lastFullMs >= kFullReadMs;
        const std::int64_t fromBin = full ? firstBin : std::max(firstBin, settledBin);
        // Drops the bins that have left the window.
        bins.erase(bins.begin(), bins.lower_bound(firstBin));
        // Bins about to be read again must go first, or their records would be counted twice. The
        // filter below starts at the same bin.
        bins.erase(bins.lower_bound(fromBin), bins.end());
        store::RecordFilter f;
        f.sinceMs = fromBin * kBinMs;
        // Start time of the oldest record that may still change. At 10:02 it begins as 09:59, bin
        // 09:55; an unfinished board started at 09:41 moves it back to bin 09:40.
        std::int64_t open = now - kSettleMs;
        store.ForEachRecord(f, std::nullopt, [&](const store::BoardRecord& r) {
            if (r.result == store::BoardResult::Unfinished && r.startedMs > now - kOpenRecordMs)
                open = std::min(open, r.startedMs);
            // The station gets its entry even when Add ignores the record, so a station with only
            // unfinished boards is still listed, with zero counts.
            bins[r.startedMs / kBinMs][r.station].Add(r);
        });
        settledBin = std::max(firstBin, open / kBinMs);
        if (full)
            lastFullMs = now;
        any = true;

        live = store.LiveStations();
        // A changed heartbeat counts as a sign of life now, whichever way it moved, so a station's
        // clock may be off or set back. At first sight there is nothing to compare with, so the
        // heartbeat itself is used, capped at now; a station that died long before the first
        // refresh thus shows as silent at once.
        for (const store::LiveStation& l : live) {
            Seen& s = seen[l.station];
            if (s.atMs == 0)
                s = {l.heartbeatMs, std::min(l.heartbeatMs, now)};
            else if (s.heartbeatMs != l.heartbeatMs)
                s = {l.heartbeatMs, now};
        }
        // The latest records are fetched afresh each time, without a start time, and keep the
        // order in which the store gives them.
        store::RecordFilter last;
        last.limit = static_cast<std::int64_t>(kLatest);
        latest.clear();
        store.ForEachRecord(last, std::nullopt,
                            [&](const store::BoardRecord& r) { latest.push_back(r); });
    }

    // `lastHour` comes separately because the counts span the whole window.
    nlohmann::json StatsJson(const Counts& c, std::int64_t lastHour) const
    {
        return {{"boards", c.boards},
                {"passed", c.passed},
                {"failed", c.failed},
                {"firstPassYield", Yield(c.firstPassed, c.first)},
                {"perHour", lastHour}};
    }

    // Builds the page from what the last Refresh left, measuring time from its nowMs and not from
    // the clock, so repeated calls agree until the next Refresh.
    nlohmann::json State() const
    {
        // The same rounding as for the window: the bin under way counts as one of the hour's bins.
        const std::int64_t hourBin = (nowMs - 3600 * 1000) / kBinMs + 1;
        std::map<std::string, Counts> perStation;
        std::map<std::string, std::int64_t> perStationHour;
        Counts line;
        std::int64_t lineHour = 0;
        nlohmann::json binList = nlohmann::json::array();
        const std::int64_t firstBin = (nowMs - windowMs) / kBinMs + 1;
        // Same first bin as in Refresh. Bins without records are listed too, with zero boards and
        // a null yield, so the series has no gaps. Records dated past the current bin are not
        // shown until time reaches them.
        for (std::int64_t b = firstBin; b <= nowMs / kBinMs; ++b) {
            Counts inBin;
            if (auto found = bins.find(b); found != bins.end())
                for (const auto& [station, c] : found->second) {
                    // Each station's counts go into its own total and into the bin; the bin then
                    // goes into the line's total.
                    perStation[station].Add(c);
                    if (b >= hourBin)
                        perStationHour[station] += c.boards;
                    inBin.Add(c);
                }
            if (b >= hourBin)
                lineHour += inBin.boards;
            line.Add(inBin);
            // perHour scales the bin to an hour: with five-minute bins, 3 boards give 36. The
            // newest bin is still filling, so its rate starts low.
            binList.push_back({{"t", b * kBinMs},
                               {"boards", inBin.boards},
                               {"perHour", inBin.boards * (3600 * 1000 / kBinMs)},
                               {"yield", Yield(inBin.firstPassed, inBin.first)}});
        }

        nlohmann::json stations = nlohmann::json::array();
        // Points into `live`, which stays unchanged while State runs.
        std::map<std::string, const store::LiveStation*> liveByName;
        for (const store::LiveStation& l : live)
            liveByName[l.station] = &l;
        // Stations with a live row come first, then those known only from records in the window,
        // each group in name order.
        std::vector<std::string> names;
        for (const auto& entry : liveByName)
            names.push_back(entry.first);
        for (const auto& entry : perStation)
            if (!liveByName.count(entry.first))
                names.push_back(entry.first);
        for (const std::string& name : names) {
            // A live station without records in the window gets zero counts here from operator[].
            nlohmann::json s = {{"station", name},
                                {"stats", StatsJson(perStation[name], perStationHour[name])}};
            if (auto found = liveByName.find(name); found != liveByName.end()) {
                const store::LiveStation& l = *found->second;
                const auto seenAt = seen.find(name);
                // Clamped at 0 in case a Refresh was given an earlier time than the one before.
                const std::int64_t quiet =
                    seenAt == seen.end() ? 0
                                         : std::max<std::int64_t>(0, nowMs - seenAt->second.atMs);
                // Stopped is tested first: a station that has ended its run is not called silent
                // for its missing heartbeats.
                s["state"] = !l.running ? "stopped" : quiet > kSilentMs ? "silent" : "running";
                s["startedMs"] = l.startedMs;
                s["started"] = store::FormatUtc(l.startedMs);
                s["firmwareFile"] = l.firmwareFile;
                s["firmwareSha256"] = l.firmwareSha256;
                // Parsing without exceptions: malformed text gives a value that is no array,
                // replaced by an empty one below, so one bad row does not cost the whole page.
                s["ports"] = nlohmann::json::parse(l.ports, nullptr, false);
                if (!s["ports"].is_array())
                    s["ports"] = nlohmann::json::array();
            } else {
                // Has records in the window but no live row, hence no start time or firmware to
                // give.
                s["state"] = "offline";
                s["ports"] = nlohmann::json::array();
            }
            stations.push_back(std::move(s));
        }

        // The maps are ordered by key, so they are copied to be sorted by count.
        std::vector<std::pair<std::string, std::int64_t>> phases(line.byPhase.begin(),
                                                                 line.byPhase.end());
        std::vector<std::pair<std::uint32_t, std::int64_t>> addresses(line.byAddress.begin(),
                                                                      line.byAddress.end());
        // Most frequent first. Ties go to the smaller key, which keeps the order steady between
        // refreshes and settles which addresses survive the cut.
        auto often = [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        };
        std::sort(phases.begin(), phases.end(), often);
        std::sort(addresses.begin(), addresses.end(), often);
        if (addresses.size() > kAddresses)
            addresses.resize(kAddresses);
        nlohmann::json byPhase = nlohmann::json::array(), byAddress = nlohmann::json::array();
        for (const auto& [phase, n] : phases)
            byPhase.push_back({{"phase", phase}, {"count", n}});
        for (const auto& [address, n] : addresses)
            byAddress.push_back({{"address", Hex32(address)}, {"count", n}});

        nlohmann::json records = nlohmann::json::array();
        for (const store::BoardRecord& r : latest)
            records.push_back(RecordJson(r));
        return {{"nowMs", nowMs},
                {"windowMs", windowMs},
                {"binMs", kBinMs},
                {"stations", std::move(stations)},
                {"line", StatsJson(line, lineHour)},
                {"bins", std::move(binList)},
                {"failuresByPhase", std::move(byPhase)},
                {"failuresByAddress", std::move(byAddress)},
                {"latest", std::move(records)}};
    }
};

LineData::LineData(store::RecordStore& s, std::chrono::hours window)
    : impl_(std::make_unique<Impl>(s, window))
{
}

// Defined here because destroying the unique_ptr needs the complete Impl.
LineData::~LineData() = default;

// Refresh and State share Impl without a lock, so calls from different threads must not overlap.
void LineData::Refresh(std::int64_t nowMs)
{
    impl_->Refresh(nowMs);
}

nlohmann::json LineData::State() const
{
    return impl_->State();
}

}  // namespace lineview
