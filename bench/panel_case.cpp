// The panel-write-verify case of kelbri-bench: the same 64 KiB erase, write and verify as the
// write-verify case, started from the real program panel (offscreen, without a frame), so that
// the job runner, the progress calls and the output log are measured with the transfer.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/output_view.h"
#include "app/program_view.h"
#include "app/result_view.h"
#include "app/ui_layer.h"
#include "serial/port_discovery.h"
#include "vchip/vchip.h"
#include "support/owners/scripted_owner.h"

namespace {

std::string HexOf(const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> area(data);
    area.resize(0x10000, 0xFF);
    std::string text;
    for (std::uint8_t unit : EncodeHexFile(FlashArea(area.data(), 0x10000)))
        text += static_cast<char>(unit);
    return text;
}

}  // namespace

// Seconds from the click to the end of the run; negative when the run did not succeed.
double RunPanelWriteVerify(unsigned rate, const std::vector<std::uint8_t>& image,
                           vchip::VirtualChip& chip)
{
    static int argc = 1;
    static char name[] = "kelbri-bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* application = new QApplication(argc, argv);
    (void)application;

    QTemporaryDir scratch;
    namespace fs = std::filesystem;
    const fs::path root = scratch.path().toStdString();
    PortDiscoveryRoots roots{(root / "tty").string(), (root / "dev").string(),
                             (root / "vchips").string()};
    fs::create_directories(roots.ttyClass);
    fs::create_directories(roots.devDir);
    fs::create_directories(roots.announcementFolder);
    fs::permissions(roots.announcementFolder, fs::perms::owner_all);  // a folder of our own
    std::ofstream(fs::path(roots.announcementFolder) / (std::to_string(getpid()) + ".port"))
        << chip.SlavePath() << "\n";
    SetPortDiscoveryRoots(roots);
    ui::ScriptedOwner owner;
    RecordingOwner& boxes = owner.boxes;

    const std::string file = (root / "image.hex").string();
    {
        std::ofstream out(file, std::ios::binary);
        out << HexOf(image);
    }
    double seconds = -1;
    {
        // The panel with the two windows it writes to, and no frame or application around it.
        CKELBRIView results;
        CDlgOutputView log;
        CDlgProgramView panel(owner, &results, &log);
        results.OnInitialUpdate();
        log.OnInitialUpdate();
        panel.OnInitialUpdate();
        auto* rates = panel.GetDlgItem<QComboBox>(CDlgProgramView::IDC_RATE);
        rates->setCurrentIndex(-1);
        rates->setEditText(QString::number(rate));
        panel.fileField->SetText(QString::fromStdString(file));
        panel.GetDlgItem<QCheckBox>(CDlgProgramView::IDC_PROGRAM_OPTIONS)->setChecked(false);
        panel.GetDlgItem<QCheckBox>(CDlgProgramView::IDC_VERIFY)->setChecked(true);
        panel.GetDlgItem<QCheckBox>(CDlgProgramView::IDC_RUN_AFTER)->setChecked(false);
        // Connect (and its device information) is not part of the transfer measured.
        device::Session session(panel.Link());
        ops::Connect(panel, session);
        const auto start = std::chrono::steady_clock::now();
        panel.EnablePanelControls(false);
        bool ok = ops::EraseChip(panel, session);
        panel.AppendOutput(op_texts::kWritingFlash, OutputInline);
        ok = ok &&
             JobRunner::RunWriteJob(true, vchip::kFlashBase,
                                    static_cast<std::int32_t>(image.size()), image.data(), panel);
        panel.EnablePanelControls(true);
        const auto took = std::chrono::steady_clock::now() - start;
        if (ok && chip.Flash() == image && boxes.messages.empty())
            seconds = std::chrono::duration<double>(took).count();
    }
    ResetPortDiscoveryRoots();
    return seconds;
}
