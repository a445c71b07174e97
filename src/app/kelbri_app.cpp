/*
 * Turns the command line into a main window, or into printed text and an exit code. InitInstance
 * drives it: it parses the arguments, then sets up the profile, the language, the document and the
 * frame in that order, since the saved language lies in the profile and the frame is built on the
 * document, the profile and the recent-file list. The frame gets plain pointers and references to
 * these, so it is destroyed before them.
 */
#include "app/kelbri_app.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTranslator>

#include "app/app_texts.h"
#include "app/main_frame.h"
#include "app/program_view.h"

#include <cstdio>

// The icon lives in the app library's resources, which a static link does not register by itself.
static void InitResources()
{
    // The macro declares a function of the global namespace, so this helper has to stay outside
    // every namespace.
    Q_INIT_RESOURCE(resources);
}

// PNG renderings of the SVG, which Qt reads without an image plugin.
static QIcon AppIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/kelbri/kelbri-%1.png").arg(size), QSize(size, size));
    return icon;
}

// ---- The application ----------------------------------------------------------------------------

CKELBRIApp::CKELBRIApp(ui::WindowOwner* owner)
    : platformOwner_(owner ? nullptr : std::make_unique<ui::PlatformOwner>()),
      owner_(owner ? *owner : *platformOwner_)
{
}

// The frame goes before the language does. Left to the member destructors it would still exist
// while UninstallLanguage removes the translators, and Qt announces each removal with a
// language-change event. The list, the document and the profile follow in reverse order of
// declaration.
CKELBRIApp::~CKELBRIApp()
{
    frame_.reset();
    // The next window of the process (a test's) starts from the source texts again.
    UninstallLanguage();
}

// Only the last suffix of the executable's name is dropped: kelbri and kelbri.test both give
// kelbri.ini. The fallback name covers a name with nothing before its dot.
QString CKELBRIApp::DefaultProfilePath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::ConfigLocation);
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    if (name.isEmpty())
        name = QStringLiteral("kelbri");
    return QDir(folder).filePath(name + QStringLiteral(".ini"));
}

// One pass from left to right, where the first error is the one reported: once it is set, other
// arguments are skipped and only the help and version checks still run. Setting it replaces the
// whole result, so a file or language read earlier is gone. After "--" everything counts as a
// file. For example, kelbri --lang=EN a.hex gives language "en", shell FileOpen and file name
// "a.hex".
CommandLineInfo CKELBRIApp::ParseCommandLine(const QStringList& arguments)
{
    CommandLineInfo info;
    bool filesOnly = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (!filesOnly &&
            (argument == QStringLiteral("--help") || argument == QStringLiteral("-h")))
            return {CommandLineInfo::Help, {}, {}, {}, {}};
        if (!filesOnly && argument == QStringLiteral("--version"))
            return {CommandLineInfo::Version, {}, {}, {}, {}};
        if (info.shell == CommandLineInfo::Error)
            continue;  // a later --help still wins
        if (!filesOnly && argument == QStringLiteral("--")) {
            filesOnly = true;
        } else if (!filesOnly && (argument == QStringLiteral("--screenshot") ||
                                  argument.startsWith(QStringLiteral("--screenshot=")))) {
            // Both spellings are taken: with "=" the value is what follows the first one, so
            // --screenshot=a=b.png names a=b.png; without it the next argument is the value, and
            // ++i keeps the loop from reading it again as a file.
            const int eq = static_cast<int>(argument.indexOf(QLatin1Char('=')));
            QString png = eq >= 0                    ? argument.mid(eq + 1)
                          : i + 1 < arguments.size() ? arguments[++i]
                                                     : QString();
            if (png.isEmpty())
                info = {
                    CommandLineInfo::Error, {}, QStringLiteral("--screenshot needs a file"), {}, {}};
            else
                info.screenshot = png;
        } else if (!filesOnly && (argument == QStringLiteral("--lang") ||
                                  argument.startsWith(QStringLiteral("--lang=")))) {
            const int eq = static_cast<int>(argument.indexOf(QLatin1Char('=')));
            const QString code = eq >= 0                    ? argument.mid(eq + 1)
                                 : i + 1 < arguments.size() ? arguments[++i]
                                                            : QString();
            if (!ParseLanguage(code))
                info = {CommandLineInfo::Error,
                        {},
                        code.isEmpty()
                            ? QStringLiteral("--lang needs zh or en")
                            : QStringLiteral("unknown language '%1' (zh or en)").arg(code),
                        {},
                        {}};
            else
                info.language = code.toLower();
        } else if (!filesOnly && argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
            // Reached only by options that no branch above knows. A lone "-" is not an option,
            // because of the size check, and falls through to the file branches.
            info = {CommandLineInfo::Error,
                    {},
                    QStringLiteral("unknown option '%1'").arg(argument),
                    {},
                    {}};
        } else if (info.shell == CommandLineInfo::FileOpen) {
            info = {CommandLineInfo::Error,
                    {},
                    QStringLiteral("one FILE at most, not also '%1'").arg(argument),
                    {},
                    {}};
        } else {
            info.shell = CommandLineInfo::FileOpen;
            info.fileName = argument;
        }
    }
    return info;
}

QString CKELBRIApp::UsageText()
{
    return QStringLiteral(
        "Usage: kelbri [OPTION]... [FILE]\n"
        "The window of KELBRI, an in-system programmer for 32-bit flash microcontrollers.\n"
        "\n"
        "  FILE              opened as the document (window title, recent files); a HEX file\n"
        "                    also goes into the file field, as typing its path would\n"
        "  --lang zh|en      the window's language (Chinese or English); without it, the one\n"
        "                    chosen in View > Language, else Chinese for a zh, C or POSIX\n"
        "                    locale and English for any other\n"
        "  --screenshot PNG  start as usual, draw the main window into the PNG file once it is\n"
        "                    shown, and exit (status 1 when it cannot be written)\n"
        "  -h, --help        show this help and exit\n"
        "  --version         show the version and exit\n"
        "\n"
        "Qt's own options, such as -platform offscreen, are taken as well.\n");
}

QString CKELBRIApp::VersionText()
{
    // KELBRI_VERSION has to be a string literal, as the compiler joins it with its neighbours.
    return QStringLiteral("kelbri " KELBRI_VERSION "\n");
}

bool CKELBRIApp::IsFirmwareFile(const QString& path)
{
    // Judges by the name alone, after its last dot: a.b.HEX passes, a file called just "hex" does
    // not. The file need not exist.
    return QFileInfo(path).suffix().compare(QStringLiteral("hex"), Qt::CaseInsensitive) == 0;
}

bool CKELBRIApp::InitInstance()
{
    // Parsed before anything else is set up, so that help, version and a usage error end the start
    // without opening the profile or making a window.
    const CommandLineInfo command = ParseCommandLine(commandLine);
    switch (command.shell) {
    case CommandLineInfo::Help:
        std::fputs(UsageText().toLocal8Bit().constData(), stdout);
        exitCode_ = 0;
        return false;
    case CommandLineInfo::Version:
        std::fputs(VersionText().toLocal8Bit().constData(), stdout);
        exitCode_ = 0;
        return false;
    case CommandLineInfo::Error:
        std::fprintf(stderr, "kelbri: %s\nTry 'kelbri --help' for more information.\n",
                     command.error.toLocal8Bit().constData());
        exitCode_ = 2;
        return false;
    case CommandLineInfo::FileNew:
    case CommandLineInfo::FileOpen:
        break;
    }
    // Has to precede the icon and the language, which both read from these resources.
    InitResources();
    ui::InstallDialogFont();
    QApplication::setWindowIcon(AppIcon());
    LoadStdProfileSettings();
    // The command line beats the saved choice, which beats the locale. The profile must be loaded
    // by now, and the language must be in place before the texts of the frame are made.
    InstallLanguage(ChooseLanguage(ParseLanguage(command.language), SavedLanguage(*profile_),
                                   MessagesLocaleName()));
    document_ = std::make_unique<CKELBRIDoc>();
    if (command.shell == CommandLineInfo::FileOpen) {
        // As the File menu's Open: the file is not read; it names the document.
        document_->OnOpenDocument(command.fileName);
        recent_->Add(command.fileName);
    } else {
        document_->OnNewDocument();
    }
    frame_ = std::make_unique<CMainFrame>(document_.get(), profile_.get(), *recent_, owner_);
    if (!frame_->OnCreate()) {
        // The box goes through owner_ because there is no frame to show it. exitCode_ is left
        // alone here, so a first start that fails keeps its initial 1.
        Message failed;
        failed.text = T(app_texts::kEmptyDocumentFailed).toStdString();
        failed.caption = kAppTitle;
        owner_.ShowMessage(failed);
        frame_.reset();
        return false;
    }
    frame_->InitialUpdateFrame();
    if (command.shell == CommandLineInfo::FileOpen && IsFirmwareFile(command.fileName)) {
        // The view exists only once OnCreate has succeeded. The field gets the absolute path, so a
        // relative argument does not depend on a later change of the working directory.
        frame_->m_pProgramView->fileField->SetText(QFileInfo(command.fileName).absoluteFilePath());
    }
    if (showMainWindow)
        frame_->showMaximized();
    exitCode_ = 0;
    return true;
}

// A path set beforehand wins over the default. The profile is made first because the list keeps a
// reference to it and reads its entries in its constructor.
void CKELBRIApp::LoadStdProfileSettings()
{
    if (profilePath.isEmpty())
        profilePath = DefaultProfilePath();
    profile_ = std::make_unique<QSettings>(profilePath, QSettings::IniFormat);
    recent_ = std::make_unique<RecentFileList>(*profile_);
}

void CKELBRIApp::AddToRecentFileList(const QString& path)
{
    // The list does not exist before InitInstance has loaded the profile; until then the call does
    // nothing.
    if (recent_)
        recent_->Add(path);
}
