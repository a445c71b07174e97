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
        // The sector rows: labels and lists, by sector number.
        IDC_SECTOR1_LABEL = 1062,
        IDC_SECTOR2_LABEL = 1063,
        IDC_SECTOR3_LABEL = 1064,
        IDC_SECTOR4_LABEL = 1065,
        IDC_SECTOR5_LABEL = 1066,
        IDC_SECTOR6_LABEL = 1067,
        IDC_SECTOR7_LABEL = 1068,
        IDC_SECTOR8_LABEL = 1069,
        IDC_SECTOR9_LABEL = 1070,
        IDC_SECTOR10_LABEL = 1071,
        IDC_SECTOR11_LABEL = 1072,
        IDC_SECTOR12_LABEL = 1073,
        IDC_SECTOR13_LABEL = 1074,
        IDC_SECTOR14_LABEL = 1061,
        IDC_SECTOR15_LABEL = 1060,
        IDC_SECTOR16_LABEL = 1059,
        IDC_SECTOR1 = 1029,
        IDC_SECTOR2 = 1032,
        IDC_SECTOR3 = 1033,
        IDC_SECTOR4 = 1034,
        IDC_SECTOR5 = 1035,
        IDC_SECTOR6 = 1036,
        IDC_SECTOR7 = 1037,
        IDC_SECTOR8 = 1038,
        IDC_SECTOR9 = 1039,
        IDC_SECTOR10 = 1040,
        IDC_SECTOR11 = 1041,
        IDC_SECTOR12 = 1042,
        IDC_SECTOR13 = 1043,
        IDC_SECTOR14 = 1044,
        IDC_SECTOR15 = 1045,
        IDC_SECTOR16 = 1046,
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
