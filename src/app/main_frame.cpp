#include "app/main_frame.h"

#include <QActionGroup>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QSocketNotifier>
#include <QStatusBar>

#include "app/app_texts.h"
#include "app/command_bars.h"
#include "app/about_dlg.h"
#include "app/document.h"
#include "app/output_view.h"
#include "app/production_pane.h"
#include "app/program_view.h"
#include "app/result_view.h"

namespace {

constexpr const char* kProductionPaneTitle = QT_TRANSLATE_NOOP("KELBRI", "生产");
constexpr const char* kProductionMenuItem = QT_TRANSLATE_NOOP("KELBRI", "生产(&P)");
constexpr const char* kStopProductionAndExit =
    QT_TRANSLATE_NOOP("KELBRI", "生产正在进行。等进行中的板子完成后停止并退出吗？");
// Bumped when the saved pane layout changes form; another version is not applied.
constexpr int kLayoutVersion = 1;
}  // namespace

void CMainFrame::WriteOutput(const QString& text, int mode)
{
    if (m_pOutputView)
        m_pOutputView->AppendOutput(text, mode);
}

CMainFrame::CMainFrame(CKELBRIDoc* document, QSettings* profile, RecentFileList& recentFiles,
                       ui::WindowOwner& owner)
    : document_(document), profile_(profile), recentFiles_(recentFiles), owner_(owner)
{
    setObjectName(QStringLiteral("CMainFrame"));
    connect(document_, &CKELBRIDoc::titleChanged, this, &CMainFrame::UpdateTitle);
    connect(&recentFiles_, &RecentFileList::changed, this, &CMainFrame::RebuildRecentFileMenu);
}

CMainFrame::~CMainFrame()
{
    deviceWatch_.Stop();
    // The views go first, while the frame they reach through still exists.
    delete m_pProgramView;
    m_pProgramView = nullptr;
    delete m_pOutputView;
    m_pOutputView = nullptr;
}

bool CMainFrame::OnCreate()
{
    // A sensible size to leave the maximised state for, and to lay the panes out in at first.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        resize(screen->availableGeometry().size() * 4 / 5);
    // The framework's part: the result view in the middle.
    view_ = new CKELBRIView(this);
    setCentralWidget(view_);

    // Status bar: the message pane, then the lock indicators.
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("id%1").arg(kStatusBarId));
    statusMessage_ = new QLabel(Q(app_texts::kReady));
    bar->addWidget(statusMessage_, 1);
    const char* indicators[3] = {app_texts::kIndicatorCaps, app_texts::kIndicatorNum,
                                 app_texts::kIndicatorScroll};
    for (int i = 0; i < 3; ++i) {
        indicators_[i] = new QLabel(Q(indicators[i]));
        indicators_[i]->setAlignment(Qt::AlignCenter);
        indicators_[i]->setMinimumWidth(indicators_[i]->sizeHint().width() + 12);
        indicators_[i]->setEnabled(false);  // lit while the lock is on
        bar->addPermanentWidget(indicators_[i]);
    }
    qApp->installEventFilter(this);

    // Command bars: the menu with its shortcuts, then what the user made of them last time.
    commandBars_ = std::make_unique<CommandBars>(this);
    BuildMenus();
    commandBars_->LoadState(*profile_, Q(app_texts::kCommandBarsSection));

    // The panes: the program panel at the left over the whole height, the log at the bottom.
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::TopLeftCorner, Qt::LeftDockWidgetArea);
    // The log exists before the panel that writes to it; its pane comes second.
    m_pOutputView = new CDlgOutputView;
    m_pProgramView = new CDlgProgramView(owner_, view_, m_pOutputView);
    QDockWidget* program = CreatePane(kProgramPaneId, T(app_texts::kProgramPaneTitle),
                                      m_pProgramView, Qt::LeftDockWidgetArea);
    m_pProgramView->OnInitialUpdate();
    QDockWidget* output = CreatePane(kOutputPaneId, Q(app_texts::kOutputPaneTitle), m_pOutputView,
                                     Qt::BottomDockWidgetArea);
    m_pOutputView->OnInitialUpdate();
    resizeDocks({program}, {400}, Qt::Horizontal);
    resizeDocks({output}, {230}, Qt::Vertical);
    // Production: hidden until asked for, so that the window first seen is the panel's.
    m_pProductionPane = new CProductionPane(m_pProgramView, owner_);
    QDockWidget* production = CreatePane(kProductionPaneId, T(kProductionPaneTitle),
                                         m_pProductionPane, Qt::RightDockWidgetArea);
    m_pProductionPane->LoadSettings(*profile_);
    production->hide();
    production->toggleViewAction()->setText(T(kProductionMenuItem));
    if (QMenu* viewMenu = languageMenu_ ? qobject_cast<QMenu*>(languageMenu_->parent()) : nullptr)
        viewMenu->insertAction(languageMenu_->menuAction(), production->toggleViewAction());
    connect(m_pProgramView, &CDlgProgramView::jobFinished, this, &CMainFrame::RunDeferredWork);
    // A port that hangs up is a device removal, also where the node's removal went unseen.
    connect(m_pProgramView, &CDlgProgramView::portHungUp, this,
            [this] { OnDeviceChange(DBT_DEVICEREMOVECOMPLETE); });

    // The saved layout, if there is one.
    profile_->beginGroup(Q(app_texts::kNormalLayoutSection));
    if (profile_->value(QStringLiteral("Version")).toInt() == kLayoutVersion)
        restoreState(profile_->value(QStringLiteral("State")).toByteArray(), kLayoutVersion);
    profile_->endGroup();
    return true;
}

QDockWidget* CMainFrame::CreatePane(int id, const QString& title, QWidget* view,
                                    Qt::DockWidgetArea side)
{
    auto* pane = new QDockWidget(title, this);
    pane->setObjectName(QStringLiteral("pane%1").arg(id));
    pane->setWidget(view);
    pane->setAccessibleName(title);
    addDockWidget(side, pane);
    return pane;
}

QDockWidget* CMainFrame::Pane(int id) const
{
    return findChild<QDockWidget*>(QStringLiteral("pane%1").arg(id));
}

void CMainFrame::InitialUpdateFrame()
{
    view_->OnInitialUpdate();
    if (m_pProgramView)
        m_pProgramView->OnInitialUpdate();
    if (m_pOutputView)
        m_pOutputView->OnInitialUpdate();
    UpdateTitle();
}

void CMainFrame::BuildMenus()
{
    CommandBars& bars = *commandBars_;
    QMenuBar* menus = menuBar();
    auto add = [&](QMenu* menu, int id) { menu->addAction(bars.Action(id)); };

    QMenu* file = menus->addMenu(Q(app_texts::kMenuFile));
    add(file, ID_FILE_NEW);
    add(file, ID_FILE_OPEN);
    add(file, ID_FILE_SAVE);
    add(file, ID_FILE_SAVE_AS);
    file->addSeparator();
    recentMenu_ = file;
    auto* recentPlaceholder = new QAction(Q(app_texts::kRecentFile), this);
    recentPlaceholder->setObjectName(QStringLiteral("command%1").arg(ID_FILE_MRU_FILE1));
    recentPlaceholder->setEnabled(false);
    file->addAction(recentPlaceholder);
    file->addSeparator();
    add(file, ID_APP_EXIT);

    QMenu* edit = menus->addMenu(Q(app_texts::kMenuEdit));
    add(edit, ID_EDIT_UNDO);
    edit->addSeparator();
    add(edit, ID_EDIT_CUT);
    add(edit, ID_EDIT_COPY);
    add(edit, ID_EDIT_PASTE);

    QMenu* view = menus->addMenu(Q(app_texts::kMenuView));
    // The system makes no tool bar of its own, so the submenu offers none to show or hide.
    QMenu* toolbars = view->addMenu(Q(app_texts::kMenuToolbars));
    add(toolbars, ID_VIEW_CUSTOMIZE);
    add(view, ID_VIEW_STATUS_BAR);
    languageMenu_ = view->addMenu(QStringLiteral("&Language"));
    languageMenu_->setObjectName(QStringLiteral("languageMenu"));
    auto* languages = new QActionGroup(languageMenu_);
    for (Language language : {Language::Chinese, Language::English}) {
        QAction* item = languageMenu_->addAction(T(language == Language::Chinese
                                                       ? QT_TRANSLATE_NOOP("KELBRI", "中文")
                                                       : QT_TRANSLATE_NOOP("KELBRI", "English")));
        item->setObjectName(QStringLiteral("language_") + LanguageCode(language));
        item->setCheckable(true);
        item->setChecked(language == CurrentLanguage());
        languages->addAction(item);
        connect(item, &QAction::triggered, this, [this, language] { OnViewLanguage(language); });
    }

    QMenu* help = menus->addMenu(Q(app_texts::kMenuHelp));
    add(help, ID_APP_ABOUT);

    for (QMenu* menu : {file, edit, view, toolbars, help})
        menu->setToolTipsVisible(bars.ShowMenuTips());
    connect(&bars, &CommandBars::changed, this, [this, file, edit, view, toolbars, help] {
        for (QMenu* menu : {file, edit, view, toolbars, help})
            menu->setToolTipsVisible(commandBars_->ShowMenuTips());
    });

    // Commands without a handler stay disabled: Undo, Cut, Copy, Paste and the pane switching
    // keys.
    for (int id :
         {ID_EDIT_UNDO, ID_EDIT_CUT, ID_EDIT_COPY, ID_EDIT_PASTE, ID_NEXT_PANE, ID_PREV_PANE})
        bars.Action(id)->setEnabled(false);

    connect(bars.Action(ID_FILE_NEW), &QAction::triggered, this, &CMainFrame::OnFileNew);
    connect(bars.Action(ID_FILE_OPEN), &QAction::triggered, this, &CMainFrame::OnFileOpen);
    connect(bars.Action(ID_FILE_SAVE), &QAction::triggered, this, &CMainFrame::OnFileSave);
    connect(bars.Action(ID_FILE_SAVE_AS), &QAction::triggered, this, &CMainFrame::OnFileSaveAs);
    connect(bars.Action(ID_APP_EXIT), &QAction::triggered, this, &QWidget::close);
    connect(bars.Action(ID_VIEW_CUSTOMIZE), &QAction::triggered, this, &CMainFrame::OnCustomize);
    QAction* statusBarItem = bars.Action(ID_VIEW_STATUS_BAR);
    statusBarItem->setCheckable(true);
    statusBarItem->setChecked(true);
    connect(statusBarItem, &QAction::triggered, this, &CMainFrame::OnViewStatusBar);
    connect(bars.Action(ID_APP_ABOUT), &QAction::triggered, this, &CMainFrame::OnAppAbout);
    RebuildRecentFileMenu();
}

void CMainFrame::RebuildRecentFileMenu()
{
    if (recentMenu_ == nullptr)
        return;
    const QString placeholderName = QStringLiteral("command%1").arg(ID_FILE_MRU_FILE1);
    QAction* placeholder = findChild<QAction*>(placeholderName);
    for (QAction* old : recentMenu_->actions()) {
        if (old->property("recentIndex").isValid()) {
            recentMenu_->removeAction(old);
            old->deleteLater();
        }
    }
    const QStringList files = recentFiles_.Files();
    placeholder->setVisible(files.isEmpty());
    for (int i = 0; i < files.size(); ++i) {
        auto* item = new QAction(QStringLiteral("&%1 %2").arg(i + 1).arg(files[i]), this);
        item->setProperty("recentIndex", i);
        item->setObjectName(QStringLiteral("command%1").arg(ID_FILE_MRU_FILE1 + i));
        connect(item, &QAction::triggered, this, [this, i] { OnFileMruFile(i); });
        recentMenu_->insertAction(placeholder, item);
    }
}

void CMainFrame::UpdateTitle()
{
    const QString app = Q(kAppTitle);
    const QString title = document_->GetTitle();
    setWindowTitle(title.isEmpty() ? app : title + QStringLiteral(" - ") + app);
}

// ---- File commands ------------------------------------------------------------------------------

void CMainFrame::OnFileNew()
{
    document_->OnNewDocument();
    InitialUpdateFrame();
}

void CMainFrame::OnFileOpen()
{
    ui::FileDialogRequest request;
    const ui::FileDialogResult result = owner_.RunFileDialog(this, request);
    if (!result.accepted)
        return;
    document_->OnOpenDocument(result.path);
    recentFiles_.Add(result.path);
    InitialUpdateFrame();
}

void CMainFrame::OnFileMruFile(int index)
{
    const QStringList files = recentFiles_.Files();
    if (index < 0 || index >= files.size())
        return;
    const QString path = files[index];
    document_->OnOpenDocument(path);
    recentFiles_.Add(path);
    InitialUpdateFrame();
}

void CMainFrame::OnFileSave()
{
    // The document is empty: one that came from a file is never written over, so a firmware
    // file opened here keeps its content. Only a document without a file goes on to Save As.
    if (!document_->GetPathName().isEmpty())
        return;
    OnFileSaveAs();
}

void CMainFrame::OnFileSaveAs()
{
    ui::FileDialogRequest request;
    request.save = true;
    request.initialPath = document_->GetPathName();
    const ui::FileDialogResult result = owner_.RunFileDialog(this, request);
    if (!result.accepted || result.path.isEmpty())
        return;
    if (QFileInfo::exists(result.path)) {
        Message ask;
        ask.text = QStringLiteral("%1 %2")
                       .arg(QFileInfo(result.path).fileName(), T(app_texts::kReplaceFileQuestion))
                       .toStdString();
        ask.caption = T(app_texts::kSaveAsCaption).toStdString();
        ask.buttons = MessageButtons::YesNo;
        ask.icon = MessageIcon::Exclamation;
        ask.defaultAnswer = MessageAnswer::No;
        if (owner_.ShowMessage(ask) != MessageAnswer::Yes)
            return;
    }
    std::string reason;
    if (!document_->OnSaveDocument(result.path, &reason)) {
        Message failed;
        failed.text = T(app_texts::kSaveFailed).toStdString();
        failed.caption = kAppTitle;
        failed.detail = result.path.toStdString() + (reason.empty() ? "" : ": " + reason);
        owner_.ShowMessage(failed);
        return;
    }
    document_->SetPathName(result.path);
    recentFiles_.Add(result.path);
}

// ---- View and Help ------------------------------------------------------------------------------

void CMainFrame::OnViewLanguage(Language language)
{
    SaveLanguage(*profile_, language);
    if (language == CurrentLanguage())
        return;
    Message note;
    note.text =
        T(QT_TRANSLATE_NOOP("KELBRI", "KELBRI speaks the chosen language from its next start."))
            .toStdString();
    note.caption = kAppTitle;
    note.icon = MessageIcon::Information;
    owner_.ShowMessage(note);
}

void CMainFrame::OnViewStatusBar()
{
    const bool show = statusBar()->isHidden();
    statusBar()->setVisible(show);
    commandBars_->Action(ID_VIEW_STATUS_BAR)->setChecked(show);
}

void CMainFrame::OnAppAbout()
{
    CAboutDlg about(owner_);
    about.DoModal(this);
}

void CMainFrame::OnCustomize()
{
    CustomizeSheet sheet(*commandBars_, this);
    sheet.exec();
}

// ---- Closing ------------------------------------------------------------------------------------

void CMainFrame::SaveLayout()
{
    commandBars_->SaveState(*profile_, Q(app_texts::kCommandBarsSection));
    profile_->beginGroup(Q(app_texts::kNormalLayoutSection));
    profile_->remove(QString());
    profile_->setValue(QStringLiteral("Version"), kLayoutVersion);
    profile_->setValue(QStringLiteral("State"), saveState(kLayoutVersion));
    profile_->endGroup();
    if (m_pProductionPane)
        m_pProductionPane->SaveSettings(*profile_);
    profile_->sync();
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    // A job's worker uses the panel's link and buffers: the window goes once the operation is over,
    // which it is at the next block.
    if (m_pProgramView && m_pProgramView->Busy()) {
        m_pProgramView->CancelOperation();
        closePending_ = true;
        event->ignore();
        return;
    }
    // Boards under way are finished first, as a first Stop finishes them; the window goes once
    // the run has ended.
    if (m_pProductionPane && m_pProductionPane->Running()) {
        if (!productionClosePending_) {
            Message ask;
            ask.text = T(kStopProductionAndExit).toStdString();
            ask.caption = kAppTitle;
            ask.buttons = MessageButtons::YesNo;
            ask.icon = MessageIcon::Question;
            ask.defaultAnswer = MessageAnswer::No;
            if (owner_.ShowMessage(ask) != MessageAnswer::Yes) {
                event->ignore();
                return;
            }
            productionClosePending_ = true;
            connect(m_pProductionPane, &CProductionPane::runEnded, this, &QWidget::close,
                    Qt::QueuedConnection);
            m_pProductionPane->Stop();
        }
        event->ignore();
        return;
    }
    SaveLayout();
    event->accept();
}

// ---- Devices ------------------------------------------------------------------------------------

bool CMainFrame::StartDeviceWatch(const std::string& devDir, const std::string& announcementFolder)
{
    delete deviceNotifier_;
    deviceNotifier_ = nullptr;
    if (!deviceWatch_.Start(devDir, announcementFolder))
        return false;
    deviceNotifier_ = new QSocketNotifier(deviceWatch_.fd(), QSocketNotifier::Read, this);
    connect(deviceNotifier_, &QSocketNotifier::activated, this, [this] {
        if (deviceWatch_.TakeChanges()) {
            ++deviceWatchNotices_;
            OnDeviceChange(DBT_DEVICEARRIVAL);
        }
    });
    return true;
}

bool CMainFrame::OnDeviceChange(int event)
{
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE)
        return true;
    // While an operation has the link, reopening the port under it would break it; the panel
    // applies the settings once it has ended.
    if (m_pProgramView)
        m_pProgramView->ReapplyConnectionSettings(true);
    if (m_pProductionPane)
        m_pProductionPane->RefreshPorts();
    return true;
}

void CMainFrame::RunDeferredWork()
{
    if (closePending_) {
        closePending_ = false;
        close();
    }
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    // Key events reach the window before its widgets; counting them there counts each once.
    if (event->type() == QEvent::KeyPress && watched->isWindowType()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        const int lock = key == Qt::Key_CapsLock     ? 0
                         : key == Qt::Key_NumLock    ? 1
                         : key == Qt::Key_ScrollLock ? 2
                                                     : -1;
        if (lock >= 0 && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
            lockStates_[lock] = !lockStates_[lock];
            indicators_[lock]->setEnabled(lockStates_[lock]);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
