// The whole application on a scratch profile, a scratch port tree and recorded message boxes and
// file dialogs, for the GUI tests.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/kelbri_app.h"
#include "app/main_frame.h"
#include "app/output_view.h"
#include "app/program_view.h"
#include "app/result_view.h"
#include "common/message.h"
#include "serial/port_discovery.h"

#include "support/pty_pair.h"
#include "support/owners/scripted_owner.h"

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the application as main() does (without showing it maximised unless asked).
    void Start(bool show = false);
    // Closes the main window as the user does (the layout is saved) and ends the application.
    void Stop();

    // A serial port on the scratch tree: /dev/<name> leads to a pseudo-terminal whose far end the
    // test holds; sysfs shows it with a driver behind it.
    PtyPair& AddSerialPort(const std::string& name);
    // The same for a device the test did not make: /dev/<name> leads to `target`.
    void AddSerialNode(const std::string& name, const std::string& target);
    // True when the panel's open port is the device `path` leads to.
    bool PanelHolds(const std::string& path) const;
    // A running virtual chip's announcement of a pseudo-terminal the test holds.
    PtyPair& AnnounceChip();

    std::string Dev(const std::string& name) const { return roots.devDir + "/" + name; }
    std::string WriteScratchFile(const std::string& name, const std::string& content) const;

    CMainFrame* frame() const { return app->MainFrame(); }
    CDlgProgramView* panel() const { return frame()->m_pProgramView; }
    CDlgOutputView* log() const { return frame()->m_pOutputView; }
    CKELBRIView* view() const { return frame()->GetActiveView(); }

    std::unique_ptr<QTemporaryDir> scratch;
    PortDiscoveryRoots roots;
    // Every box, file dialog and modal dialog of the application goes through `owner`.
    ui::ScriptedOwner owner;
    RecordingOwner& messages = owner.boxes;
    ui::ScriptedFileDialogs& fileDialogs = owner.files;
    std::unique_ptr<CKELBRIApp> app;
    std::vector<std::unique_ptr<PtyPair>> ptys;
};

// Saves a widget as a PNG into the build folder's screenshot directory; returns the path.
QString SaveScreenshot(QWidget* widget, const QString& name);
