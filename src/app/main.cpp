// KELBRI: the in-system programmer's window.
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/kelbri_app.h"
#include "app/main_frame.h"

namespace {

const char kUsage[] =
    "Usage: kelbri [OPTION]... [FILE]\n"
    "The window of KELBRI, the in-system programmer for 32-bit flash microcontrollers that talks\n"
    "to the chip's serial boot loader over a USB-serial adapter (or to kelbri-vchip).\n"
    "\n"
    "  --screenshot PNG  start as usual, draw the main window into the PNG file once it is\n"
    "                    shown, and exit (status 1 when it cannot be written)\n"
    "  --help            show this text and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "Qt's own options (-platform NAME, -style NAME, ...) are taken too. The window keeps its\n"
    "layout, shortcuts and recent files in $XDG_CONFIG_HOME/kelbri.ini (~/.config/kelbri.ini).\n";

struct Options {
    std::string screenshot;
};

[[noreturn]] void Die(const std::string& message)
{
    std::fprintf(stderr, "kelbri: %s (see --help)\n", message.c_str());
    std::exit(2);
}

// Before the application object: --help and --version need no display.
void AnswerAtOnce(int argc, char** argv)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kelbri %s\n", KELBRI_VERSION);
            std::exit(0);
        }
    }
}

// What is left once Qt has taken its own options.
Options Parse(const QStringList& arguments)
{
    Options options;
    bool optionsEnd = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const std::string arg = arguments[i].toStdString();
        if (optionsEnd || arg.empty() || arg[0] != '-') {
            continue;  // a file: the document's business
        } else if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--screenshot") {
            if (++i >= arguments.size())
                Die("--screenshot needs a file");
            options.screenshot = arguments[i].toStdString();
        } else if (arg.rfind("--screenshot=", 0) == 0) {
            options.screenshot = arg.substr(std::strlen("--screenshot="));
            if (options.screenshot.empty())
                Die("--screenshot needs a file");
        } else {
            Die("unknown option " + arg);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    AnswerAtOnce(argc, argv);
    QApplication application(argc, argv);
    const Options options = Parse(QCoreApplication::arguments());
    CKELBRIApp theApp;
    if (!theApp.InitInstance())
        return 1;
    // Serial adapters and virtual chips that come or go re-apply the connection settings.
    theApp.MainFrame()->StartDeviceWatch();
    if (!options.screenshot.empty()) {
        // Once the event loop has shown and laid out the window; the profile is left as it was.
        QTimer::singleShot(0, [&] {
            const QString path = QString::fromStdString(options.screenshot);
            const bool saved = theApp.MainFrame()->grab().save(path, "PNG");
            if (!saved)
                std::fprintf(stderr, "kelbri: cannot write %s\n", options.screenshot.c_str());
            QCoreApplication::exit(saved ? 0 : 1);
        });
    }
    return application.exec();
}
