// The options dialog: edits the option-byte settings that a programming run writes to the chip.
//
// Offers: CDlgOptions, whose `settings` start at the defaults and outlive every opening; DoModal
// (from ui::Dialog) builds the window afresh from them and returns IDOK or IDCANCEL.
// Called by: the program panel, which owns one for the whole run and renders the "Option Write"
// page after each close.
// Threads: the UI thread only.
#pragma once

#include <QPointer>

#include <memory>

#include "app/tool_tip_control.h"
#include "app/ui_layer.h"
#include "options/options.h"

class CDlgOptions : public ui::Dialog {
public:
    enum { IDD = 131 };
    // Control ids of the template.
    enum : int {
        IDC_VDDA_LABEL = 1050,
        IDC_BOOT_LABEL = 1051,
        IDC_STANDBY_LABEL = 1052,
        IDC_WATCHDOG_LABEL = 1054,
        IDC_STOP_LABEL = 1055,
        IDC_READ_PROTECTION_LABEL = 1056,
        IDC_USER_DATA1_LABEL = 1057,
        IDC_USER_DATA2_LABEL = 1058,
        IDC_VDDA = 1023,
        IDC_BOOT = 1024,
        IDC_STANDBY = 1025,
        IDC_STOP = 1026,
        IDC_WATCHDOG = 1027,
        IDC_READ_PROTECTION = 1028,
        IDC_USER_DATA1 = 1030,
        IDC_USER_DATA2 = 1047,
        IDC_DEFAULTS = 1049,
    };
    // The list and the label of sector `sector` (1 to 16).
    static int SectorListId(int sector);
    static int SectorLabelId(int sector);

    explicit CDlgOptions(ui::WindowOwner& owner);
    ~CDlgOptions() override;

    OptionSettings settings;

    // While the window is up: its tooltip control; nullptr otherwise.
    ui::ToolTipControl* ToolTips() const { return toolTip_; }

protected:
    void DoDataExchange(ui::DataExchange& dx) override;
    bool OnInitDialog() override;
    void ConnectMessageMap() override;
    void OnCancel() override;
    // Sees every event bound for the window or one of its controls before they do; true eats it.
    virtual bool PreTranslateMessage(QWidget* target, QEvent* event);

private:
    class MessageFilter;
    void OnDefaults();

    QPointer<ui::ToolTipControl> toolTip_;  // child of the window, goes with it
    std::unique_ptr<MessageFilter> filter_;
};
