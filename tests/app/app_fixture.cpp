/*
 * Gives a GUI test its own temporary tree of port folders, points port discovery at it, and starts
 * and stops the application on a profile in that tree. Ports are pseudo-terminals kept in `ptys`,
 * either linked into the scratch dev folder or named in an announcement file. SetUp has to run
 * first, since the paths used later come from `scratch` and `roots`.
 */
#include "app_fixture.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "support/pty_pair.h"

namespace fs = std::filesystem;

void AppFixture::SetUp()
{
    scratch = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(scratch->isValid());
    const fs::path root = scratch->path().toStdString();
    roots.ttyClass = root / "sys/class/tty";
    roots.devDir = root / "dev";
    roots.announcementFolder = root / "vchips";
    fs::create_directories(roots.ttyClass);
    fs::create_directories(roots.devDir);
    fs::create_directories(roots.announcementFolder);
    fs::permissions(roots.announcementFolder, fs::perms::owner_all);  // a folder of our own
    SetPortDiscoveryRoots(roots);
}

void AppFixture::TearDown()
{
    if (app)
        Stop();
    ResetPortDiscoveryRoots();
    // The pseudo-terminals go only after the application that may hold them has ended.
    ptys.clear();
}

void AppFixture::Start(bool show)
{
    app = std::make_unique<CKELBRIApp>(&owner);
    app->profilePath = scratch->filePath(QStringLiteral("kelbri.ini"));
    app->showMainWindow = false;
    app->commandLine = arguments;
    ASSERT_TRUE(app->InitInstance());
    if (show) {
        frame()->resize(1280, 800);
        frame()->show();
        QApplication::processEvents();
    }
}

void AppFixture::Stop()
{
    frame()->close();
    app.reset();
    QApplication::processEvents();
}

PtyPair& AppFixture::AddSerialPort(const std::string& name)
{
    // Held by pointer, so the reference returned stays valid when later ports make the vector
    // grow.
    ptys.push_back(std::make_unique<PtyPair>());
    AddSerialNode(name, ptys.back()->slavePath);
    return *ptys.back();
}

void AppFixture::AddSerialNode(const std::string& name, const std::string& target)
{
    const fs::path tty = fs::path(roots.ttyClass) / name;
    fs::create_directories(tty / "device/driver");
    // create_symlink throws when the link already exists, so a name can be added once per test.
    fs::create_symlink(target, fs::path(roots.devDir) / name);
}

bool AppFixture::PanelHolds(const std::string& path) const
{
    struct stat open {
    }, device{};
    const SerialPort& port = panel()->port;
    // Compares device numbers, not paths: stat follows links, so /dev/<name> and the terminal it
    // leads to count as the same device.
    return port.isOpen && fstat(port.handle, &open) == 0 && stat(path.c_str(), &device) == 0 &&
           open.st_rdev == device.st_rdev;
}

PtyPair& AppFixture::AnnounceChip()
{
    ptys.push_back(std::make_unique<PtyPair>());
    // Named after this process, so a second announcement in one test replaces the first. The
    // temporary stream closes at the end of the statement, so the line is written out before the
    // return.
    std::ofstream(fs::path(roots.announcementFolder) / (std::to_string(getpid()) + ".port"))
        << ptys.back()->slavePath << "\n";
    return *ptys.back();
}

std::string AppFixture::WriteScratchFile(const std::string& name, const std::string& content) const
{
    const std::string path = scratch->filePath(QString::fromStdString(name)).toStdString();
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

QString SaveScreenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(QStringLiteral(KELBRI_SCREENSHOT_DIR));
    const QString path = QDir(QStringLiteral(KELBRI_SCREENSHOT_DIR)).filePath(name);
    widget->grab().save(path);
    return path;
}
