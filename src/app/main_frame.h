// The main window: the result view in the middle, the "Promgram" and "Output" panes, the menus
// with their shortcuts, the status bar; the saved layout and shortcuts; device notifications.
//
// Offers: CMainFrame (frame creation, closing, the File, View and Help commands, OnDeviceChange,
// m_pProgramView and m_pOutputView, WriteOutput, the active view). The frame hands the result
// view and the output log to the panel it creates; nothing reaches the frame through a global.
// Called by: the application object (creation, command line), the tests.
// Threads: the UI thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>

#include "app/language.h"
#include "app/ui_layer.h"
#include "serial/device_watch.h"

class CDlgOutputView;
class CDlgProgramView;
class CKELBRIDoc;
class CKELBRIView;
class CommandBars;
class RecentFileList;
class QDockWidget;
class QLabel;
class QSettings;
class QSocketNotifier;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // Device notifications, as the frame tells them apart.
    enum : int { DBT_DEVICEARRIVAL = 0x8000, DBT_DEVICEREMOVECOMPLETE = 0x8004 };
    enum : int { kProgramPaneId = 101, kOutputPaneId = 4001, kStatusBarId = 59393 };
    enum : int { kProductionPaneId = 4002 };

    CMainFrame(CKELBRIDoc* document, QSettings* profile, RecentFileList& recentFiles,
               ui::WindowOwner& owner);
    ~CMainFrame() override;

    // Frame creation; false ends the start-up.
    bool OnCreate();
    // Delivers the initial update to every view of the frame, as the document commands do.
    void InitialUpdateFrame();

    // Re-applies the connection settings on a device arrival or removal; always true.
    bool OnDeviceChange(int event);
    // How many changes the device watch has reported (counted before they are handled, which
    // may show a box): what a caller that plugs or pulls a device waits on.
    int DeviceWatchNotices() const { return deviceWatchNotices_; }
    // Starts watching the device folder and the virtual chips' announcements.
    bool StartDeviceWatch(const std::string& devDir = "/dev",
                          const std::string& announcementFolder = "");

    void OnFileNew();
    void OnFileOpen();
    void OnFileSave();
    void OnFileSaveAs();
    void OnFileMruFile(int index);
    void OnAppAbout();
    void OnCustomize();
    void OnViewStatusBar();
    // Remembers the choice in the profile; the window speaks it from the next start.
    void OnViewLanguage(Language language);
    QMenu* LanguageMenu() const { return languageMenu_; }

    CKELBRIView* GetActiveView() const { return view_; }
    CKELBRIDoc* Document() const { return document_; }
    CommandBars* Commands() const { return commandBars_.get(); }
    QDockWidget* Pane(int id) const;
    QLabel* StatusMessage() const { return statusMessage_; }
    void UpdateTitle();
    void RebuildRecentFileMenu();

    CDlgProgramView* m_pProgramView = nullptr;
    CDlgOutputView* m_pOutputView = nullptr;
    class CProductionPane* m_pProductionPane = nullptr;

    // Writes to the output log, for callers that hold no output view.
    void WriteOutput(const QString& text, int mode);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int deviceWatchNotices_ = 0;
    void BuildMenus();
    QDockWidget* CreatePane(int id, const QString& title, QWidget* view, Qt::DockWidgetArea side);
    void SaveLayout();
    void RunDeferredWork();

    CKELBRIDoc* document_;
    bool productionClosePending_ = false;  // Exit was confirmed: the run is stopping
    QSettings* profile_;
    RecentFileList& recentFiles_;
    ui::WindowOwner& owner_;
    CKELBRIView* view_ = nullptr;
    std::unique_ptr<CommandBars> commandBars_;
    QLabel* statusMessage_ = nullptr;
    QLabel* indicators_[3] = {};
    bool lockStates_[3] = {};
    class QMenu* recentMenu_ = nullptr;
    class QMenu* languageMenu_ = nullptr;
    DeviceWatch deviceWatch_;
    QSocketNotifier* deviceNotifier_ = nullptr;
    bool closePending_ = false;
};
