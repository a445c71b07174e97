// The line's live page: an HTTP server over the record store that serves one page (its files
// compiled in) and the data behind it, read-only. The stations' live rows and their records are
// read by one thread that follows the store; the page hears of each change through Server-Sent
// Events.
//
// Offers: ServeSettings and Serve (what `kelbri-cli serve` runs); LineData (the page's data from
// a store: the stations' tiles, counts, bins, failures and the latest records, as JSON), for the
// benchmark and the tests; ParseListen, IsLoopback and PickLanguage, the server's small rules.
// Called by: the command line's `serve`, the benchmark, the tests.
// Threads: Serve blocks its caller until `stop` says so; it runs a thread of its own that reads
// the store and the HTTP library's pool of request threads. A LineData is used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "production/store/record_store.h"

namespace lineview {

// A setting that cannot be served (an address that needs a token, a token file that cannot be
// read): the text says what and where.
class ServeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServeSettings {
    std::string db;  // as --db takes it; empty: the default store
    std::string host = "127.0.0.1";
    int port = 8470;  // 0: any free port (the line printed says which)
    std::string tokenFile;
    std::chrono::hours window{8};
    // Said once the server listens: its URL.
    std::function<void(const std::string& url)> listening;
};

// "127.0.0.1:8470", "0.0.0.0:80", "[::1]:8470", "8470" (on 127.0.0.1). nullopt when malformed.
std::optional<std::pair<std::string, int>> ParseListen(std::string_view text);
bool IsLoopback(std::string_view host);
// "zh" when the browser's Accept-Language puts a Chinese above English, else "en".
std::string PickLanguage(std::string_view acceptLanguage);

// Serves until `stop` returns true (asked about every 200 ms). Throws ServeError, or
// production::store::StoreError(Open) when the store cannot be opened.
void Serve(const ServeSettings& settings, const std::function<bool()>& stop);

// The page's data from one store connection, kept up to date a little at a time: the records of
// the window are summed in five-minute bins, and only the bins whose records may still change
// are read again at each Refresh.
class LineData {
public:
    static constexpr std::int64_t kBinMs = 5 * 60 * 1000;
    static constexpr std::int64_t kSilentMs = 10'000;

    LineData(production::store::RecordStore& store, std::chrono::hours window);
    ~LineData();
    // Reads what changed; `nowMs` is the server's clock.
    void Refresh(std::int64_t nowMs);
    // The whole state as the page takes it (stations with their ports and counts, the line's
    // counts, the bins, the failures, the latest records).
    nlohmann::json State() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A record as the page shows it.
nlohmann::json RecordJson(const production::store::BoardRecord& record);

}  // namespace lineview
