/*
 * Describes the about box as a constant control table, which the constructor hands to the dialog
 * base with the caption and size.
 */
#include "app/about_dlg.h"

#include "app/app_texts.h"

namespace {

// Each row ends in x, y, width and height; the OK button reaches 178 + 50 = 228, inside the box's
// 235.
const ui::ControlTemplate kTemplate100[] = {
    {CAboutDlg::IDC_ICON, ui::ControlKind::Icon, nullptr, 11, 17, 21, 20},
    {CAboutDlg::IDC_VERSION, ui::ControlKind::Label, app_texts::kAboutVersion, 40, 10, 119, 8},
    {CAboutDlg::IDC_SECOND_LINE, ui::ControlKind::Label, app_texts::kAboutSecondLine, 40, 25, 119,
     8},
    {ui::IDOK, ui::ControlKind::DefaultButton, app_texts::kOk, 178, 7, 50, 16},
};

}  // namespace

// ---- The about box ------------------------------------------------------------------------------

CAboutDlg::CAboutDlg(ui::WindowOwner& owner)
    : ui::Dialog(owner, IDD, 235, 55, app_texts::kAboutCaption, kTemplate100)
{
}
