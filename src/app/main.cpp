// KELBRI: the in-system programmer's window.
#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "app/kelbri_app.h"
#include "app/main_frame.h"

int main(int argc, char** argv)
{
    // The help and the version need no display: they are answered before Qt looks for one.
    QStringList raw;
    for (int i = 0; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);
    const CommandLineInfo early = CKELBRIApp::ParseCommandLine(raw);
    if (early.shell == CommandLineInfo::Help || early.shell == CommandLineInfo::Version) {
        const QString text = early.shell == CommandLineInfo::Help ? CKELBRIApp::UsageText()
                                                                  : CKELBRIApp::VersionText();
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return 0;
    }
    QApplication application(argc, argv);
    CKELBRIApp theApp;
    theApp.commandLine = QCoreApplication::arguments();
    if (!theApp.InitInstance())
        return theApp.ExitCode();
    // Serial adapters and virtual chips that come or go re-apply the connection settings.
    theApp.MainFrame()->StartDeviceWatch();
    const QString screenshot = CKELBRIApp::ParseCommandLine(theApp.commandLine).screenshot;
    if (!screenshot.isEmpty()) {
        // Once the event loop has shown and laid out the window; the profile is left as it was.
        QTimer::singleShot(0, [&] {
            const bool saved = theApp.MainFrame()->grab().save(screenshot, "PNG");
            if (!saved)
                std::fprintf(stderr, "kelbri: cannot write %s\n",
                             screenshot.toLocal8Bit().constData());
            QCoreApplication::exit(saved ? 0 : 1);
        });
    }
    return application.exec();
}
