#include "operations/fake_panel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

std::string MakeHex(std::uint32_t address, const std::vector<std::uint8_t>& data)
{
    std::string text;
    auto record = [&text](int type, std::uint16_t at, const std::uint8_t* bytes, std::size_t n) {
        char buf[16];
        std::uint8_t sum = static_cast<std::uint8_t>(n + (at >> 8) + (at & 0xFF) + type);
        std::snprintf(buf, sizeof buf, ":%02X%04X%02X", unsigned(n), unsigned(at), unsigned(type));
        text += buf;
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", unsigned(bytes[i]));
            text += buf;
            sum = static_cast<std::uint8_t>(sum + bytes[i]);
        }
        std::snprintf(buf, sizeof buf, "%02X\n", unsigned(static_cast<std::uint8_t>(-sum)));
        text += buf;
    };
    std::uint32_t upper = 0xFFFFFFFF;
    for (std::size_t i = 0; i < data.size(); i += 16) {
        std::uint32_t at = address + static_cast<std::uint32_t>(i);
        if ((at >> 16) != upper) {
            upper = at >> 16;
            std::uint8_t hi[2] = {static_cast<std::uint8_t>(upper >> 8),
                                  static_cast<std::uint8_t>(upper)};
            record(4, 0, hi, 2);
        }
        record(0, static_cast<std::uint16_t>(at), data.data() + i, std::min<std::size_t>(16, data.size() - i));
    }
    record(1, 0, nullptr, 0);
    return text;
}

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

FakePanel::FakePanel(vchip::VirtualChip& chip, int resetMode)
    : chip(chip), resetMode(resetMode), uiThread_(std::this_thread::get_id())
{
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
    std::string path = portPath.empty() ? chip.SlavePath() : portPath;
    if (!link.port.Open(path, rateText, &owner))
        return;
    link.port.ApplyResetMode(resetMode);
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
