// The program panel without a window, over the boot-loader model on an in-memory line: what the
// operations tests drive. Waits cost virtual time only.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "operations/operations.h"
#include "support/expected_texts.h"
#include "vchip/memory/memory_chip.h"
#include "support/owners/recording_owner.h"

// A file in a folder of its own inside the process's scratch folder (removed at exit).
std::string WriteTempFile(const std::string& name, const std::string& contents);
const std::string& TempRoot();

class FakePanel : public ProgramPanel {
public:
    explicit FakePanel(vchip::MemoryChip& chip, int resetMode = 0);

    // ProgramPanel
    IspLink& Link() override { return link; }
    void SetProgress(int position) override;
    void AppendOutput(const std::string& text, OutputMode mode) override;
    MessageOwner* Owner() override { return &owner; }
    void UpdateData() override;
    std::string FileFieldText() override { return fileField; }
    int SelectedResetMode() override { return resetMode; }
    void ApplyConnectionSettings() override;
    void EnablePanelControls(bool enable) override;
    const OptionSettings& Options() override { return options; }
    void ShowPage(ResultPage page, const std::string& text) override { pages[page] = text; }
    bool AskSaveFile(const std::string& filter, SaveChoice& choice) override;
    void WaitForJob() override;
    void JobEnded() override;
    std::thread StartWorker(std::function<void()> routine) override
    {
        return startWorker ? startWorker(std::move(routine))
                           : ProgramPanel::StartWorker(std::move(routine));
    }
    // Set to see a thread that cannot be created.
    std::function<std::thread(std::function<void()>)> startWorker;

    vchip::MemoryChip& chip;
    IspLink link;  // over the chip's line
    RecordingOwner owner;
    PanelFields controls;  // what the four check boxes show; UpdateData copies them into `fields`
    std::string fileField;
    std::string rateText = "115200";
    int resetMode = 0;
    OptionSettings options;
    std::map<int, std::string> pages;
    std::deque<std::optional<SaveChoice>> saveAnswers;  // nullopt: the dialog is cancelled
    std::vector<std::string> saveFilters;

    std::string log;
    std::vector<int> progress;
    std::vector<bool> lockedAtProgress;  // was the panel locked when each position came?
    std::vector<bool> lockCalls;         // every EnablePanelControls call
    bool locked = false;
    bool progressFromWorker = false;  // some position came from another thread
    int jobs = 0;

private:
    std::mutex mutex_;
    std::thread::id uiThread_;
};
