#include "app/kelbri_app.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include "app/app_texts.h"
#include "app/main_frame.h"

// The icon lives in the app library's resources, which a static link does not register by itself.
static void InitResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace {
QString Q(const char* text)
{
    return QString::fromUtf8(text);
}

const ui::ControlTemplate kTemplate100[] = {
    {CAboutDlg::IDC_ICON, ui::ControlKind::Icon, nullptr, 11, 17, 21, 20},
    {CAboutDlg::IDC_VERSION, ui::ControlKind::Label, app_texts::kAboutVersion, 40, 10, 119, 8},
    {CAboutDlg::IDC_SECOND_LINE, ui::ControlKind::Label, app_texts::kAboutSecondLine, 40, 25, 119,
     8},
    {ui::IDOK, ui::ControlKind::DefaultButton, app_texts::kOk, 178, 7, 50, 16},
};
}  // namespace

// ---- The document -------------------------------------------------------------------------------

bool CKELBRIDoc::OnNewDocument()
{
    path_.clear();
    title_ = Q(app_texts::kUntitled);
    emit titleChanged();
    return true;
}

bool CKELBRIDoc::OnOpenDocument(const QString& path)
{
    // The document holds nothing, so the file is not read.
    SetPathName(path);
    return true;
}

bool CKELBRIDoc::OnSaveDocument(const QString& path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return file.commit();
}

void CKELBRIDoc::SetPathName(const QString& path)
{
    path_ = QFileInfo(path).absoluteFilePath();
    title_ = QFileInfo(path).fileName();
    emit titleChanged();
}

// ---- The application ----------------------------------------------------------------------------

CKELBRIApp::CKELBRIApp(ui::WindowOwner* owner)
    : platformOwner_(owner ? nullptr : std::make_unique<ui::PlatformOwner>()),
      owner_(owner ? *owner : *platformOwner_)
{
}

CKELBRIApp::~CKELBRIApp()
{
    frame_.reset();
}

QString CKELBRIApp::DefaultProfilePath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::ConfigLocation);
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    if (name.isEmpty())
        name = QStringLiteral("kelbri");
    return QDir(folder).filePath(name + QStringLiteral(".ini"));
}

bool CKELBRIApp::InitInstance()
{
    InitResources();
    ui::InstallDialogFont();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kelbri/kelbri.svg")));
    LoadStdProfileSettings();
    document_ = std::make_unique<CKELBRIDoc>();
    document_->OnNewDocument();
    frame_ = std::make_unique<CMainFrame>(document_.get(), profile_.get(), *recent_, owner_);
    if (!frame_->OnCreate()) {
        Message failed;
        failed.text = app_texts::kEmptyDocumentFailed;
        failed.caption = kAppTitle;
        owner_.ShowMessage(failed);
        frame_.reset();
        return false;
    }
    frame_->InitialUpdateFrame();
    if (showMainWindow)
        frame_->showMaximized();
    return true;
}

void CKELBRIApp::LoadStdProfileSettings()
{
    if (profilePath.isEmpty())
        profilePath = DefaultProfilePath();
    profile_ = std::make_unique<QSettings>(profilePath, QSettings::IniFormat);
    recent_ = std::make_unique<RecentFileList>(*profile_);
}

void CKELBRIApp::AddToRecentFileList(const QString& path)
{
    if (recent_)
        recent_->Add(path);
}

// ---- The recent-file list -----------------------------------------------------------------------

RecentFileList::RecentFileList(QSettings& profile) : profile_(profile)
{
    profile_.beginGroup(Q(app_texts::kRecentFileSection));
    for (int i = 1; i <= kSize; ++i) {
        const QString path = profile_.value(QStringLiteral("File%1").arg(i)).toString();
        if (!path.isEmpty())
            files_ << path;
    }
    profile_.endGroup();
}

void RecentFileList::Add(const QString& path)
{
    const QString full = QFileInfo(path).absoluteFilePath();
    files_.removeAll(full);
    files_.prepend(full);
    while (files_.size() > kSize)
        files_.removeLast();
    Save();
}

void RecentFileList::Remove(int index)
{
    if (index < 0 || index >= files_.size())
        return;
    files_.removeAt(index);
    Save();
}

void RecentFileList::Save()
{
    profile_.beginGroup(Q(app_texts::kRecentFileSection));
    profile_.remove(QString());
    for (int i = 0; i < files_.size(); ++i)
        profile_.setValue(QStringLiteral("File%1").arg(i + 1), files_[i]);
    profile_.endGroup();
    profile_.sync();
    emit changed();
}

// ---- The about box ------------------------------------------------------------------------------

CAboutDlg::CAboutDlg(ui::WindowOwner& owner)
    : ui::Dialog(owner, IDD, 235, 55, app_texts::kAboutCaption, kTemplate100)
{
}
