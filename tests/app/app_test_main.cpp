// The GUI tests run inside one QApplication, offscreen unless a display is asked for.
#include <QApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "app/ui_layer.h"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window's exact texts are checked in Chinese, which a C locale chooses; a test that
    // wants English asks for it.
    qputenv("LC_ALL", "C.UTF-8");
    QApplication app(argc, argv);
    // QtGui's painting spreads large fills over Qt's global pool. One pooled thread keeps that
    // work to a single hand-over, through Qt's own locks, which ThreadSanitizer cannot see.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    ui::InstallDialogFont();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
