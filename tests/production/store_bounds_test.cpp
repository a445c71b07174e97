// The record store never holds a front end or a stop for long: a server that does not answer
// ends the connect, and a run's wait for a lost store ends when it is cancelled.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "production/production.h"
#include "production/store/record_store.h"
#include "support/pg_server.h"
#include "support/silent_server.h"

using namespace std::chrono_literals;

namespace {

TEST(StoreBounds, AServerThatNeverAnswersEndsTheConnect)
{
    SilentServer server;
    const auto url = production::store::StoreUrl::Parse(
        "postgresql://kelbri@127.0.0.1:" + std::to_string(server.port) + "/kelbri");
    auto opening = std::async(std::launch::async, [&] {
        try {
            production::store::OpenStore(url);
        } catch (const production::store::StoreError& e) {
            return e.kind() == production::store::StoreError::Open;
        }
        return false;
    });
    // Without a bound libpq waits for the server's first word for ever.
    const bool ended = opening.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the connect is still waiting";
    if (!ended)
        server.Close();  // resets the connection, which lets the test end
    EXPECT_TRUE(opening.get());
}

TEST(StoreBounds, ACancelEndsTheWaitForALostStore)
{
    kelbri_test::PgServer server;
    production::StoreRecords::Settings settings;
    settings.url = server.CreateDatabase("bounds" + std::to_string(getpid()));
    settings.station = "s1";
    settings.retry = 60s;
    production::StoreRecords records(settings);
    production::Job job;
    production::BoardReport report;
    report.port = "p";
    report.uid = "CANCEL";
    records.Begin(report, job);
    server.Stop();
    report.outcome = production::BoardResult::Pass;
    auto recording = std::async(std::launch::async, [&] {
        try {
            records.Record(report, job);
        } catch (const production::StoreFailure&) {
            return true;
        }
        return false;
    });
    records.Cancel();
    // Far less than the run's retry time.
    EXPECT_EQ(recording.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(recording.get());
    server.Start();
}

}  // namespace
