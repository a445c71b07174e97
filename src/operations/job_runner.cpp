#include <system_error>

#include "operations/operations.h"

int jobResult = 0;

bool JobRunner::RunOnWorker(const std::function<bool()>& job, ProgramPanel& panel)
{
    panel.jobThreadFailed = false;
    std::thread worker;
    try {
        worker = panel.StartWorker([&job, &panel] {
            jobResult = 0;
            if (job())
                jobResult = 1;
            panel.JobEnded();
        });
    } catch (const std::system_error& error) {
        panel.jobThreadFailed = true;
        Message m;
        m.text = op_texts::Tr(op_texts::kThreadFailed);
        m.caption = kAppTitle;
        m.icon = MessageIcon::Exclamation;
        m.detail = error.what();
        ShowMessage(panel.Owner(), m);
        return false;
    }
    panel.WaitForJob();
    // The job's frame, its buffers and the link stay valid until here: the worker never
    // outlives this call.
    worker.join();
    return jobResult == 1;
}

bool JobRunner::RunReadJob(std::uint32_t address, std::uint8_t* dest, ProgramPanel& panel)
{
    return RunOnWorker([&] { return ReadMemoryBlocks(address, kFlashImageSize, dest, panel); },
                       panel);
}

bool JobRunner::RunWriteJob(bool verify, std::uint32_t address, std::int32_t count,
                            const std::uint8_t* data, ProgramPanel& panel)
{
    return RunOnWorker([&] { return WriteMemoryBlocks(verify, address, count, data, panel); },
                       panel);
}
