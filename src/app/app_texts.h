// The window layer's own texts, in one place so that their exact characters can be checked at a
// glance. UTF-8; the windows turn them into QString where they use them.
#pragma once

#include <QString>

#include "app/command_ids.h"

// A text of this file as the windows take it.
inline QString Q(const char* text)
{
    return QString::fromUtf8(text);
}

namespace app_texts {

// Strings of the application's resources.
inline constexpr const char* kDocumentString =
    "KELBRI\n\nKELBRI\n\n\nKELBRI.Document\nKELBRI.Document";
inline constexpr const char* kReady = "Ready";
inline constexpr const char* kProgramPaneTitle = "Promgram";
inline constexpr const char* kOutputPaneTitle = "Output";
inline constexpr const char* kEmptyDocumentFailed = "Failed to create empty document.";
inline constexpr const char* kUntitled = "Untitled";
inline constexpr const char* kReplaceFileQuestion = "already exists.\nDo you want to replace it?";
inline constexpr const char* kSaveAsCaption = "Save As";
inline constexpr const char* kSaveFailed = "Failed to save document.";
inline constexpr const char* kIndicatorCaps = "CAP";
inline constexpr const char* kIndicatorNum = "NUM";
inline constexpr const char* kIndicatorScroll = "SCRL";

// The profile's sections.
inline constexpr const char* kCommandBarsSection = "CommandBars";
inline constexpr const char* kNormalLayoutSection = "NormalLayout";
inline constexpr const char* kRecentFileSection = "Recent File List";

// The about box.
inline constexpr const char* kAboutCaption = "About KELBRI";
inline constexpr const char* kAboutVersion = "KELBRI Version 1.0";
inline constexpr const char* kAboutSecondLine = "串口ISP编程工具";
inline constexpr const char* kOk = "OK";

// The options dialog: a list's typed text that names none of its items.
inline constexpr const char* kMsgChooseListItem = "请从列表中选择一项。";

// The port list's tooltips: what the system knows of a port, one fact a line.
inline constexpr const char* kPortTipManufacturer = "制造商：";
inline constexpr const char* kPortTipProduct = "产品：";
inline constexpr const char* kPortTipUsbIds = "USB VID:PID：";
inline constexpr const char* kPortTipSerial = "序列号：";
inline constexpr const char* kPortTipDriver = "驱动：";
inline constexpr const char* kPortTipById = "固定名称：";
inline constexpr const char* kPortTipVirtualChip = "虚拟芯片 (kelbri-vchip)";

// Program panel (template 130).
inline constexpr const char* kFileLabel = "下载文件：";
inline constexpr const char* kDeviceLabel = "器件：";
inline constexpr const char* kProgram = "开始编程";
inline constexpr const char* kEraseChip = "擦除芯片";
inline constexpr const char* kReadFlash = "读FLASH";
inline constexpr const char* kProgramOptions = "编程Options";
inline constexpr const char* kSetOptions = "设置 Options";
inline constexpr const char* kDeviceInfo = "器件信息";
inline constexpr const char* kConnectionGroup = "连接";
inline constexpr const char* kPortLabel = "串口：";
inline constexpr const char* kRateLabel = "波特率：";
inline constexpr const char* kProgramGroup = "编程";
inline constexpr const char* kResetModeLabel = "复位模式：";
inline constexpr const char* kProgramOptionsGroup = "编程选项";
inline constexpr const char* kVerify = "校验";
inline constexpr const char* kRunAfterProgramming = "编程后执行";
inline constexpr const char* kProgramFlash = "编程FLASH";
inline constexpr const char* kHexFilter = "HEX(*.hex)|*.hex||";
inline constexpr const char* kDefaultRate = "115200";
inline constexpr const char* kDefaultModel = "VR51-S";
inline constexpr const char* kDeviceModels[] = {"VR51-S", "VR51-M", "VR57-M"};
inline constexpr const char* kRates[] = {"600",    "1200",   "4800",   "9600",  "14400",
                                         "19200",  "38400",  "57600",  "76800", "115200",
                                         "128000", "230400", "256000", "460800"};

// Result view: the tab texts, in tab order.
inline constexpr const char* kPageTitles[] = {"Write", "Read", "Option Write", "Option Read"};

// Output log.
inline constexpr const char* kClearedLog = "    ";
inline constexpr const char* kEntryEnd = "\r\n\r\n   ";

// Menus: items as the menu resource writes them, with their mnemonics.
inline constexpr const char* kMenuFile = "&File";
inline constexpr const char* kMenuEdit = "&Edit";
inline constexpr const char* kMenuView = "&View";
inline constexpr const char* kMenuHelp = "&Help";
inline constexpr const char* kMenuToolbars = "&Toolbars";
inline constexpr const char* kRecentFile = "Recent File";

// The customise dialog.
inline constexpr const char* kCustomizeCaption = "Customize";
inline constexpr const char* kKeyboardPage = "Keyboard";
inline constexpr const char* kOptionsPage = "Options";
inline constexpr const char* kCategory = "Category:";
inline constexpr const char* kCommands = "Commands:";
inline constexpr const char* kCurrentKeys = "Current Keys:";
inline constexpr const char* kNewShortcut = "Press New Shortcut Key:";
inline constexpr const char* kAssign = "Assign";
inline constexpr const char* kRemove = "Remove";
inline constexpr const char* kResetAll = "Reset All";
inline constexpr const char* kClose = "Close";
inline constexpr const char* kAllCommands = "All Commands";
inline constexpr const char* kShowStatusPrompts = "Show command descriptions in the status bar";
inline constexpr const char* kShowMenuTips = "Show ScreenTips on menu items";
inline constexpr const char* kShowShortcutsInTips = "Show shortcut keys in ScreenTips";

}  // namespace app_texts

namespace app_texts {

// The commands of the menu and their prompts: the status-bar text, a line feed, the tool tip.
struct CommandText {
    int id;
    const char* category;  // the menu it sits in; empty for a key that is on no menu
    const char* menuText;  // with the mnemonic and, after a tab, the shortcut shown
    const char* prompt;
    const char* shortcuts;  // the accelerators, separated by ", "; empty for none
};
inline constexpr CommandText kCommandTexts[] = {
    {ID_FILE_NEW, "File", "&New\tCtrl+N", "Create a new document\nNew", "Ctrl+N"},
    {ID_FILE_OPEN, "File", "&Open...\tCtrl+O", "Open an existing document\nOpen", "Ctrl+O"},
    {ID_FILE_SAVE, "File", "&Save\tCtrl+S", "Save the active document\nSave", "Ctrl+S"},
    {ID_FILE_SAVE_AS, "File", "Save &As...", "Save the active document with a new name\nSave As",
     ""},
    {ID_APP_EXIT, "File", "E&xit", "Quit the application; prompts to save documents\nExit", ""},
    {ID_EDIT_UNDO, "Edit", "&Undo\tCtrl+Z", "Undo the last action\nUndo", "Ctrl+Z, Alt+Backspace"},
    {ID_EDIT_CUT, "Edit", "Cu&t\tCtrl+X", "Cut the selection and put it on the Clipboard\nCut",
     "Ctrl+X, Shift+Del"},
    {ID_EDIT_COPY, "Edit", "&Copy\tCtrl+C", "Copy the selection and put it on the Clipboard\nCopy",
     "Ctrl+C, Ctrl+Ins"},
    {ID_EDIT_PASTE, "Edit", "&Paste\tCtrl+V", "Insert Clipboard contents\nPaste",
     "Ctrl+V, Shift+Ins"},
    {ID_VIEW_CUSTOMIZE, "View", "&Customize...", "Customize the menus and keyboard\nCustomize", ""},
    {ID_VIEW_STATUS_BAR, "View", "&Status Bar", "Show or hide the status bar\nToggle StatusBar",
     ""},
    {ID_APP_ABOUT, "Help", "&About KELBRI...",
     "Display program information, version number and copyright\nAbout", ""},
    {ID_NEXT_PANE, "", "Next Pane", "Switch to the next window pane\nNext Pane", "F6"},
    {ID_PREV_PANE, "", "Previous Pane", "Switch back to the previous window pane\nPrevious Pane",
     "Shift+F6"},
};

}  // namespace app_texts
