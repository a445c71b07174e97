// kelbri-soak: programming again and again from the real window (offscreen), as a production
// line does. Prints the open descriptors (all, and event descriptors) and the resident memory
// after runs 10, 500 and the last, so that a creep shows. Not timed.
//
// Usage: kelbri-soak [--check] [RUNS]   (default 1,000 runs; --check: exit 1 when a run failed
// or the descriptors after the last run outnumber those after run 10)
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/kelbri_app.h"
#include "app/main_frame.h"
#include "app/output_view.h"
#include "app/program_view.h"
#include "serial/port_discovery.h"
#include "vchip/vchip.h"
#include "support/owners/scripted_owner.h"

namespace fs = std::filesystem;

namespace {

struct Descriptors {
    int all = 0;
    int events = 0;
};

Descriptors CountDescriptors()
{
    Descriptors d;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++d.all;
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() == "anon_inode:[eventfd]")
            ++d.events;
    }
    return d;
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::string SmallHex()
{
    // 1 KiB at the flash base, so that a run is mostly the panel's own work.
    std::vector<std::uint8_t> area(0x10000, 0xFF);
    for (std::size_t i = 0; i < 1024; ++i)
        area[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::string text;
    for (std::uint8_t unit : EncodeHexFile(FlashArea(area.data(), 1024)))
        text += static_cast<char>(unit);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    bool check = false;
    int runs = 1000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: kelbri-soak [--check] [RUNS]\n");
            return 0;
        } else if ((runs = std::atoi(argv[i])) < 10) {
            std::fprintf(stderr, "kelbri-soak: RUNS must be a number of at least 10: %s\n",
                         argv[i]);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    vchip::VirtualChip chip;

    QTemporaryDir scratch;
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
    std::ofstream(file, std::ios::binary) << SmallHex();

    CKELBRIApp app(&owner);
    app.profilePath = scratch.filePath(QStringLiteral("kelbri.ini"));
    app.showMainWindow = false;
    if (!app.InitInstance())
        return 1;
    // As main() does: devices that come or go re-apply the connection settings.
    app.MainFrame()->StartDeviceWatch(roots.devDir, roots.announcementFolder);
    CDlgProgramView* panel = app.MainFrame()->m_pProgramView;
    auto* rates = panel->GetDlgItem<QComboBox>(CDlgProgramView::IDC_RATE);
    rates->setCurrentIndex(-1);
    rates->setEditText(QStringLiteral("921600"));
    panel->fileField->SetText(QString::fromStdString(file));
    // The boxes as they start: flash, options and verify.
    auto* program = panel->GetDlgItem<QPushButton>(CDlgProgramView::IDC_PROGRAM);

    std::printf("%6s %6s %6s %10s\n", "run", "fds", "events", "rss KiB");
    int failures = 0;
    Descriptors first;
    Descriptors last;
    const QString done = QStringLiteral("烧录Options ... 完成");
    for (int run = 1; run <= runs; ++run) {
        program->click();
        QApplication::processEvents();
        // The chip shares the process and keeps a record of every command; only the window's
        // own memory is measured.
        chip.ClearRecords();
        if (!app.MainFrame()->m_pOutputView->outputText.contains(done) || !boxes.messages.empty()) {
            ++failures;
            boxes.messages.clear();
        }
        if (run == 10 || run == 500 || run == runs) {
            last = CountDescriptors();
            if (run == 10)
                first = last;
            std::printf("%6d %6d %6d %10ld\n", run, last.all, last.events, ResidentKiB());
            std::fflush(stdout);
        }
    }
    app.MainFrame()->close();
    ResetPortDiscoveryRoots();
    std::printf("failed runs: %d of %d\n", failures, runs);
    const bool flat = last.all <= first.all && last.events <= first.events;
    return check && (failures > 0 || !flat) ? 1 : 0;
}
