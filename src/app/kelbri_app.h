// The application object.
//
// Offers: CKELBRIApp (start-up, the command line, the profile, the owner of the boxes and
// dialogs); it makes the document, the recent-file list and the main frame.
// Called by: main.cpp, the GUI tests and the soak benchmark.
// Threads: the UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "app/document.h"
#include "app/language.h"
#include "app/ui_layer.h"

class CMainFrame;
class QSettings;

// What the command line asks for, by the framework's rules: nothing (a new document), one file
// to open as the document, or the help or version text. Qt's own options are gone by then.
struct CommandLineInfo {
    enum Shell { FileNew, FileOpen, Help, Version, Error };
    Shell shell = FileNew;
    QString fileName;
    QString error;       // for Error: what was wrong, in a line
    QString screenshot;  // --screenshot PNG: draw the shown window into it and exit
    QString language;    // --lang zh|en; empty: the profile's, else the locale's
};

class CKELBRIApp : public QObject {
    Q_OBJECT
public:
    // `arguments` with the program's name first; --help and --version win over any error.
    static CommandLineInfo ParseCommandLine(const QStringList& arguments);
    static QString UsageText();
    static QString VersionText();
    // A HEX file given as the document also goes into the program panel's file field.
    static bool IsFirmwareFile(const QString& path);

    // Message boxes, file dialogs and modal dialogs go through `owner`; none: the platform's.
    explicit CKELBRIApp(ui::WindowOwner* owner = nullptr);
    ~CKELBRIApp() override;

    // Start-up: the command line, the profile, the document, the main frame with its views, the
    // maximised window. False ends the program with ExitCode(); the help, the version and a
    // command-line error have been printed then.
    bool InitInstance();
    int ExitCode() const { return exitCode_; }

    // The program's arguments, its name first, as QApplication left them; empty for none.
    QStringList commandLine;

    // The profile: an INI file named after the executable in the user's configuration folder.
    // Tests point it elsewhere before InitInstance.
    QString profilePath;
    static QString DefaultProfilePath();
    QSettings* Profile() const { return profile_.get(); }

    CMainFrame* MainFrame() const { return frame_.get(); }
    CKELBRIDoc* Document() const { return document_.get(); }

    QStringList RecentFiles() const { return recent_ ? recent_->Files() : QStringList(); }
    void AddToRecentFileList(const QString& path);

    // Whether InitInstance shows the window; the tests look without showing it maximised.
    bool showMainWindow = true;

private:
    void LoadStdProfileSettings();

    std::unique_ptr<ui::PlatformOwner> platformOwner_;
    LanguageOwner owner_;  // every box and file dialog in the window's language
    std::unique_ptr<QSettings> profile_;
    std::unique_ptr<RecentFileList> recent_;
    std::unique_ptr<CKELBRIDoc> document_;
    std::unique_ptr<CMainFrame> frame_;
    int exitCode_ = 1;
};
