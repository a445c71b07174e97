/*
 * Writes or reads a block of device memory for a job and shows its progress on the job's host.
 * Each call opens a device session on the host's link, with the host's cancellation and a sink
 * that turns the session's events into bar positions. The bar goes back to 0 at the end, whether
 * the job succeeded or failed.
 */
#include "operations/operations.h"

// `count` must not be 0; both callers check that. Offset 256 of 512 gives 25700 / 512 = 50, plus
// 1: 51.
int BlockProgressPosition(std::int32_t offset, std::int32_t count)
{
    // 64-bit on the way, so a count near the 32-bit limit cannot overflow the product.
    return static_cast<int>((static_cast<std::int64_t>(offset) + 1) * 100 / count + 1);
}

namespace {

// The bar moves once per completed block: after its write, or after its verify when there is one.
class BarSink : public device::ProgressSink {
public:
    BarSink(JobHost& host, device::Phase completes, std::int32_t count)
        : host_(host), completes_(completes), count_(count)
    {
    }
    void OnProgress(const device::Progress& event) override
    {
        if (event.phase != completes_ || event.done == 0)
            return;
        // The start of the block that holds the last byte done. Without the -1, a block just
        // completed would count as the next one.
        const auto block =
            static_cast<std::int32_t>((event.done - 1) / device::kBlockSize * device::kBlockSize);
        host_.SetProgress(BlockProgressPosition(block, count_));
    }

private:
    JobHost& host_;
    device::Phase completes_;
    std::int32_t count_;
};

// Every failure ends the log's line; a difference adds its address entry.
void ReportBlockFailure(const device::Result& result, JobHost& host)
{
    host.AppendOutput(op_texts::Tr(op_texts::kFailed), OutputEntry);
    if (result.kind == device::ErrorKind::VerifyDifference) {
        const device::Difference& d = result.difference;
        host.AppendOutput(ops::Format(op_texts::TrFormat(op_texts::kVerifyDifference).c_str(),
                                      d.address, unsigned(d.wrote), unsigned(d.read)),
                          OutputEntry);
    }
}

}  // namespace

bool WriteMemoryBlocks(bool verify, std::uint32_t address, std::int32_t count,
                       const std::uint8_t* data, JobHost& host)
{
    bool ok = true;
    // With nothing to write the device is not touched and the result is success.
    if (count > 0) {
        BarSink bar(host, verify ? device::Phase::Verify : device::Phase::Write, count);
        device::Session session(host.Link(), &bar, host.Cancellation());
        const device::Result result =
            session.Write(address, {data, static_cast<std::size_t>(count)}, verify);
        if (!result) {
            ReportBlockFailure(result, host);
            ok = false;
        }
    }
    host.SetProgress(0);
    return ok;
}

bool ReadMemoryBlocks(std::uint32_t address, std::int32_t count, std::uint8_t* dest, JobHost& host)
{
    bool ok = true;
    if (count > 0) {
        BarSink bar(host, device::Phase::Read, count);
        device::Session session(host.Link(), &bar, host.Cancellation());
        // A failed read is told only by the return value; unlike a write, it adds no line to the
        // log here.
        ok = session.Read(address, {dest, static_cast<std::size_t>(count)}).ok();
    }
    host.SetProgress(0);
    return ok;
}
