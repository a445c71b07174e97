// The about box.
//
// Offers: CAboutDlg (template 100). Called by: the main frame's Help command, the GUI tests.
// Threads: the UI thread only.
#pragma once

#include "app/ui_layer.h"

// The about box, template 100.
class CAboutDlg : public ui::Dialog {
public:
    enum : int { IDD = 100, IDC_ICON = 1100, IDC_VERSION = 1101, IDC_SECOND_LINE = 1102 };
    explicit CAboutDlg(ui::WindowOwner& owner);
};
