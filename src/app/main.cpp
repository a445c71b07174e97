// KELBRI: the in-system programmer's window.
#include <QApplication>

#include "app/kelbri_app.h"
#include "app/main_frame.h"

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    CKELBRIApp theApp;
    if (!theApp.InitInstance())
        return 1;
    // Serial adapters and virtual chips that come or go re-apply the connection settings.
    theApp.MainFrame()->StartDeviceWatch();
    return application.exec();
}
