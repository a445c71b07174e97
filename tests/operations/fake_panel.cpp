#include "operations/fake_panel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

const std::string& TempRoot()
{
    // One scratch folder for the process, removed when it exits; forked children share it.
    // Never destroyed, so the exit handler still finds it.
    static const std::string* root = [] {
        char folder[] = "/tmp/kelbri-ops-XXXXXX";
        auto* made = new std::string(mkdtemp(folder));
        std::atexit([] { std::filesystem::remove_all(TempRoot()); });
        return made;
    }();
    return *root;
}

std::string WriteTempFile(const std::string& name, const std::string& contents)
{
    std::string folder = TempRoot() + "/XXXXXX";
    std::string path = std::string(mkdtemp(folder.data())) + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

FakePanel::FakePanel(vchip::MemoryChip& memoryChip, int mode)
    : chip(memoryChip), resetMode(mode), uiThread_(std::this_thread::get_id())
{
    link.UseLine(&chip.Line());
}

void FakePanel::SetProgress(int position)
{
    std::lock_guard lock(mutex_);
    progress.push_back(position);
    lockedAtProgress.push_back(locked);
    if (std::this_thread::get_id() != uiThread_)
        progressFromWorker = true;
}

void FakePanel::AppendOutput(const std::string& text, OutputMode mode)
{
    std::lock_guard lock(mutex_);
    switch (mode) {
    case OutputClear:
        log = "    ";
        break;
    case OutputEntry:
        log += text + "\r\n\r\n   ";
        break;
    case OutputInline:
        log += text;
        break;
    }
}

// Only the check boxes are bound to controls; the other fields belong to the operations.
void FakePanel::UpdateData()
{
    fields.programFlash = controls.programFlash;
    fields.programOptions = controls.programOptions;
    fields.verify = controls.verify;
    fields.runAfterProgramming = controls.runAfterProgramming;
}

void FakePanel::ApplyConnectionSettings()
{
    UpdateData();
    // The rate as the port reads it: leading digits; anything else keeps the line's rate.
    const int rate = std::atoi(rateText.c_str());
    if (!chip.Open(rate > 0 ? static_cast<unsigned>(rate) : 0))
        return;
    link.ApplyResetMode(resetMode);
}

void FakePanel::EnablePanelControls(bool enable)
{
    locked = !enable;
    lockCalls.push_back(enable);
}

bool FakePanel::AskSaveFile(const std::string& filter, SaveChoice& choice)
{
    saveFilters.push_back(filter);
    if (saveAnswers.empty())
        return false;
    std::optional<SaveChoice> answer = saveAnswers.front();
    saveAnswers.pop_front();
    if (!answer)
        return false;
    choice = *answer;
    return true;
}

void FakePanel::WaitForJob()
{
    ++jobs;
}

void FakePanel::JobEnded() {}
