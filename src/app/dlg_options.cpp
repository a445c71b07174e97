/*
 * Shows the option settings in a modal form and reads them back. Constant tables supply the
 * controls, list items and label tips; one exchange routine moves each value between `settings`
 * and its control in whichever direction is asked. OnInitDialog has to fill the lists before the
 * base class runs, because the settings are shown by selecting items by index. After that an event
 * filter on the window and its children passes mouse moves to the tooltip control. The first field
 * that cannot be read shows a message and makes the rest of the exchange do nothing.
 */
#include "app/dlg_options.h"

#include "app/app_texts.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

#include <array>

#include "app/app_texts.h"

namespace {

using ui::ControlKind;
using D = CDlgOptions;

constexpr const char* kCaption = "Options";
constexpr int kWidth = 401;
constexpr int kHeight = 237;

// Template 131, in template (and tab) order. The sector rows count upward: sector 1 at the bottom
// of the right-hand column, sector 9 at the bottom of the middle one.
#define SECTOR_ROW(label, list, text, lx, cx, ly, dx)                    \
    {label, ControlKind::Label, text, lx, ly, cx, 8},                    \
    {                                                                    \
        list, ControlKind::ComboEdit, nullptr, dx, ly - 2, 48, 30, label \
    }
// SECTOR_ROW takes its numbers as label x, label width, label y and list x, not in field order.
// Sector 1 with 287, 53, 189, 346 gives a label at x 287, y 189, 53 wide, and a list at x 346, y
// 187, two units higher. The last field of a list or edit names the label it belongs to.
constexpr ui::ControlTemplate kControls[] = {
    {D::IDC_VDDA_LABEL, ControlKind::Label, QT_TRANSLATE_NOOP("KELBRI", "VDDA 监控使能："), 7, 21,
     73, 8},
    {D::IDC_VDDA, ControlKind::ComboEdit, nullptr, 82, 19, 48, 30, D::IDC_VDDA_LABEL},
    {D::IDC_BOOT_LABEL, ControlKind::Label, QT_TRANSLATE_NOOP("KELBRI", "BOOT 模式："), 7, 45, 73,
     8},
    {D::IDC_BOOT, ControlKind::ComboEdit, nullptr, 82, 43, 48, 30, D::IDC_BOOT_LABEL},
    {D::IDC_STANDBY_LABEL, ControlKind::Label, QT_TRANSLATE_NOOP("KELBRI", "STANDBY 复位使能："), 7,
     69, 73, 8},
    {D::IDC_STANDBY, ControlKind::ComboEdit, nullptr, 82, 67, 48, 30, D::IDC_STANDBY_LABEL},
    {D::IDC_STOP_LABEL, ControlKind::Label, QT_TRANSLATE_NOOP("KELBRI", "STOP 复位使能："), 7, 93,
     73, 8},
    {D::IDC_STOP, ControlKind::ComboEdit, nullptr, 82, 91, 48, 30, D::IDC_STOP_LABEL},
    {D::IDC_WATCHDOG_LABEL, ControlKind::Label, QT_TRANSLATE_NOOP("KELBRI", "看门狗模式："), 7, 117,
     73, 8},
    {D::IDC_WATCHDOG, ControlKind::ComboEdit, nullptr, 82, 115, 48, 30, D::IDC_WATCHDOG_LABEL},
    {D::IDC_READ_PROTECTION_LABEL, ControlKind::Label, QT_TRANSLATE_NOOP("KELBRI", "读保护级别："),
     7, 141, 73, 8},
    {D::IDC_READ_PROTECTION, ControlKind::ComboEdit, nullptr, 82, 139, 48, 30,
     D::IDC_READ_PROTECTION_LABEL},
    SECTOR_ROW(D::IDC_SECTOR1_LABEL, D::IDC_SECTOR1, QT_TRANSLATE_NOOP("KELBRI", "扇区1写保护："),
               287, 53, 189, 346),
    SECTOR_ROW(D::IDC_SECTOR2_LABEL, D::IDC_SECTOR2, QT_TRANSLATE_NOOP("KELBRI", "扇区2写保护："),
               287, 53, 165, 346),
    SECTOR_ROW(D::IDC_SECTOR3_LABEL, D::IDC_SECTOR3, QT_TRANSLATE_NOOP("KELBRI", "扇区3写保护："),
               287, 53, 141, 346),
    SECTOR_ROW(D::IDC_SECTOR4_LABEL, D::IDC_SECTOR4, QT_TRANSLATE_NOOP("KELBRI", "扇区4写保护："),
               287, 53, 117, 346),
    SECTOR_ROW(D::IDC_SECTOR5_LABEL, D::IDC_SECTOR5, QT_TRANSLATE_NOOP("KELBRI", "扇区5写保护："),
               287, 53, 93, 346),
    SECTOR_ROW(D::IDC_SECTOR6_LABEL, D::IDC_SECTOR6, QT_TRANSLATE_NOOP("KELBRI", "扇区6写保护："),
               287, 53, 69, 346),
    SECTOR_ROW(D::IDC_SECTOR7_LABEL, D::IDC_SECTOR7, QT_TRANSLATE_NOOP("KELBRI", "扇区7写保护："),
               287, 53, 45, 346),
    SECTOR_ROW(D::IDC_SECTOR8_LABEL, D::IDC_SECTOR8, QT_TRANSLATE_NOOP("KELBRI", "扇区8写保护："),
               287, 53, 21, 346),
    SECTOR_ROW(D::IDC_SECTOR9_LABEL, D::IDC_SECTOR9, QT_TRANSLATE_NOOP("KELBRI", "扇区9写保护："),
               152, 57, 189, 216),
    SECTOR_ROW(D::IDC_SECTOR10_LABEL, D::IDC_SECTOR10,
               QT_TRANSLATE_NOOP("KELBRI", "扇区10写保护："), 152, 57, 165, 216),
    SECTOR_ROW(D::IDC_SECTOR11_LABEL, D::IDC_SECTOR11,
               QT_TRANSLATE_NOOP("KELBRI", "扇区11写保护："), 152, 57, 141, 216),
    SECTOR_ROW(D::IDC_SECTOR12_LABEL, D::IDC_SECTOR12,
               QT_TRANSLATE_NOOP("KELBRI", "扇区12写保护："), 152, 57, 117, 216),
    SECTOR_ROW(D::IDC_SECTOR13_LABEL, D::IDC_SECTOR13,
               QT_TRANSLATE_NOOP("KELBRI", "扇区13写保护："), 152, 57, 93, 216),
    SECTOR_ROW(D::IDC_SECTOR14_LABEL, D::IDC_SECTOR14,
               QT_TRANSLATE_NOOP("KELBRI", "扇区14写保护："), 152, 57, 69, 216),
    SECTOR_ROW(D::IDC_SECTOR15_LABEL, D::IDC_SECTOR15,
               QT_TRANSLATE_NOOP("KELBRI", "扇区15写保护："), 152, 57, 45, 216),
    SECTOR_ROW(D::IDC_SECTOR16_LABEL, D::IDC_SECTOR16,
               QT_TRANSLATE_NOOP("KELBRI", "扇区16写保护："), 152, 57, 21, 216),
    {D::IDC_USER_DATA1_LABEL, ControlKind::Label, QT_TRANSLATE_NOOP("KELBRI", "用户数据1："), 7,
     165, 73, 8},
    {D::IDC_USER_DATA2_LABEL, ControlKind::Label, QT_TRANSLATE_NOOP("KELBRI", "用户数据2："), 7,
     189, 73, 8},
    {D::IDC_USER_DATA1, ControlKind::Edit, nullptr, 82, 161, 48, 14, D::IDC_USER_DATA1_LABEL},
    {D::IDC_USER_DATA2, ControlKind::Edit, nullptr, 82, 185, 48, 14, D::IDC_USER_DATA2_LABEL},
    {ui::IDOK, ControlKind::Button, QT_TRANSLATE_NOOP("KELBRI", "应用"), 29, 216, 50, 14},
    {ui::IDCANCEL, ControlKind::Button, QT_TRANSLATE_NOOP("KELBRI", "取消"), 155, 216, 50, 14},
    {D::IDC_DEFAULTS, ControlKind::Button, QT_TRANSLATE_NOOP("KELBRI", "缺省"), 283, 216, 74, 14},
};
#undef SECTOR_ROW

// The items the template gives each list, in order: an item's position is the stored index.
struct ListItems {
    int id;
    // Two-item lists leave the third slot to aggregate initialisation, which makes it nullptr.
    std::array<const char*, 3> items;  // nullptr ends a shorter list
};
// Reordering the items changes what a stored index means. The same word does not have the same
// index throughout: "Enable" is 1 for VDDA but 0 for STANDBY and STOP.
constexpr ListItems kListItems[] = {
    {D::IDC_VDDA, {"Disable", "Enable"}},
    {D::IDC_BOOT, {QT_TRANSLATE_NOOP("KELBRI", "内置SRAM"), QT_TRANSLATE_NOOP("KELBRI", "系统区")}},
    {D::IDC_STANDBY, {"Enable", "Disable"}},
    {D::IDC_STOP, {"Enable", "Disable"}},
    {D::IDC_WATCHDOG, {QT_TRANSLATE_NOOP("KELBRI", "软件"), QT_TRANSLATE_NOOP("KELBRI", "硬件")}},
    {D::IDC_READ_PROTECTION, {"0", "1", "2"}},
};
// Shared by all the sector lists, so a stored 0 selects "Enable" and 1 selects "Disable".
constexpr std::array<const char*, 2> kSectorItems = {"Enable", "Disable"};

// The tooltips of the notifying labels, in the order they are added.
struct Tip {
    int labelId;
    const char* text;
};
// Tips hang on the labels, not on the lists or edits beside them; the sector rows have none.
constexpr Tip kTips[] = {
    {D::IDC_VDDA_LABEL,
     QT_TRANSLATE_NOOP("KELBRI", "Disable：关闭 VDDA monitor\nEnable：使能 VDDA monitor")},
    {D::IDC_BOOT_LABEL,
     QT_TRANSLATE_NOOP(
         "KELBRI",
         "系统区：当BOOT0=1时，程序从系统区启动\n内置SRAM：当BOOT0=1时，程序从内置SRAM区启动\n"
         "注：当BOOT0=0时，该选项无效，程序从主程序区启动")},
    {D::IDC_STANDBY_LABEL,
     QT_TRANSLATE_NOOP("KELBRI",
                       "Enable：STANDBY模式时自动产生复位\nDisable：STANDBY模式时不会产生复位")},
    {D::IDC_STOP_LABEL,
     QT_TRANSLATE_NOOP("KELBRI", "Enable：STOP时自动产生复位\nDisable：STOP时不会产生复位")},
    {D::IDC_WATCHDOG_LABEL,
     QT_TRANSLATE_NOOP("KELBRI", "软件：WDT须程序启动\n硬件：WDT复位后自动启动")},
    {D::IDC_READ_PROTECTION_LABEL,
     QT_TRANSLATE_NOOP(
         "KELBRI", "0：Flash可读，Option可读\n1：Flash不可读，Option可读\n2：FlashOption不可擦写")},
    {D::IDC_USER_DATA1_LABEL, QT_TRANSLATE_NOOP("KELBRI", "用户自定义使用")},
    {D::IDC_USER_DATA2_LABEL, QT_TRANSLATE_NOOP("KELBRI", "用户自定义使用")},
};
constexpr int kTipDelay = 600;     // ms
constexpr int kTipMaxWidth = 500;  // pixels
// The alpha byte is 0 here, which does no harm because QColor::fromRgb ignores it and makes an
// opaque colour; fromRgba would make it fully transparent.
constexpr QRgb kTipBackground = 0xFFFFFF;
constexpr QRgb kTipText = 0x000000;

// A user-data field as decimal text: a text without digits refuses the exchange.
void DDX_UserData(ui::DataExchange& dx, int id, std::int32_t& value, MessageOwner& owner)
{
    // An earlier field has already been refused and reported; going on would show a second message
    // and replace the field that failed.
    if (dx.failed)
        return;
    auto* edit = qobject_cast<QLineEdit*>(dx.Control(id));
    // A missing control or one of another type is passed over without failing the exchange, and
    // `value` stays as it was.
    if (edit == nullptr)
        return;
    if (!dx.saveAndValidate) {
        edit->setText(QString::fromStdString(FormatUserData(value)));
        return;
    }
    const std::optional<std::int32_t> read = ParseUserData(edit->text().toStdString());
    // On refusal `value` keeps its old number, since it is assigned only after a successful parse.
    if (!read) {
        Message message;
        message.text = kMsgEnterInteger;
        message.caption = kAppTitle;
        owner.ShowMessage(message);
        dx.Fail(id);
        return;
    }
    value = *read;
}

// A list as the index of its item. Typed text counts only as the item it names (ignoring case,
// or the first item it begins), so that no value outside the list is ever encoded; a text that
// names none refuses the exchange.
void DDX_OptionList(ui::DataExchange& dx, int id, std::int32_t& index, MessageOwner& owner)
{
    if (dx.failed)
        return;
    auto* combo = qobject_cast<QComboBox*>(dx.Control(id));
    if (combo == nullptr)
        return;
    // Loading shows the item at `index`; the text matching below applies only when saving.
    if (!dx.saveAndValidate) {
        ui::SetCurSel(combo, index);
        return;
    }
    const QString text = ui::GetComboEditText(combo).trimmed();
    // MatchFixedString compares the whole text, ignoring case. It goes first so that a complete
    // name is never taken for the beginning of an earlier item. In the VDDA list "enable" gives 1
    // here, while "dis" gives -1 and is found as 0 by the prefix search.
    int chosen = combo->findText(text, Qt::MatchFixedString);
    // Every item starts with the empty text, so without this test a blank field would silently
    // choose the first item.
    if (chosen < 0 && !text.isEmpty())
        chosen = combo->findText(text, Qt::MatchStartsWith);
    if (chosen < 0) {
        Message message;
        message.text = app_texts::kMsgChooseListItem;
        message.caption = kAppTitle;
        owner.ShowMessage(message);
        dx.Fail(id);
        return;
    }
    // Selects the matched item, so that after an abbreviated entry the list agrees with the index
    // about to be stored.
    ui::SetCurSel(combo, chosen);
    index = chosen;
}

}  // namespace

// Every event bound for the window or its controls passes the dialog first.
class CDlgOptions::MessageFilter : public QObject {
public:
    // The pointer is not owned. The dialog holds this filter in `filter_`, so the dialog outlives
    // it.
    explicit MessageFilter(CDlgOptions* dialog) : dialog_(dialog) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The type test makes the cast to QWidget valid. Returning true stops the event before the
        // watched widget gets it.
        if (watched->isWidgetType() &&
            dialog_->PreTranslateMessage(static_cast<QWidget*>(watched), event))
            return true;
        return QObject::eventFilter(watched, event);
    }

private:
    CDlgOptions* dialog_;
};

// `sector` must be 1 to 16; it is not checked before indexing. A table is needed because the ids
// do not run evenly: sector 1 is 1029 but sector 2 is 1032.
int CDlgOptions::SectorListId(int sector)
{
    static constexpr int kIds[] = {IDC_SECTOR1,  IDC_SECTOR2,  IDC_SECTOR3,  IDC_SECTOR4,
                                   IDC_SECTOR5,  IDC_SECTOR6,  IDC_SECTOR7,  IDC_SECTOR8,
                                   IDC_SECTOR9,  IDC_SECTOR10, IDC_SECTOR11, IDC_SECTOR12,
                                   IDC_SECTOR13, IDC_SECTOR14, IDC_SECTOR15, IDC_SECTOR16};
    return kIds[sector - 1];
}

// Same range as SectorListId. The label ids rise to 1074 for sector 13, then go on at 1061 for
// sector 14 and fall to 1059 for sector 16.
int CDlgOptions::SectorLabelId(int sector)
{
    static constexpr int kIds[] = {
        IDC_SECTOR1_LABEL,  IDC_SECTOR2_LABEL,  IDC_SECTOR3_LABEL,  IDC_SECTOR4_LABEL,
        IDC_SECTOR5_LABEL,  IDC_SECTOR6_LABEL,  IDC_SECTOR7_LABEL,  IDC_SECTOR8_LABEL,
        IDC_SECTOR9_LABEL,  IDC_SECTOR10_LABEL, IDC_SECTOR11_LABEL, IDC_SECTOR12_LABEL,
        IDC_SECTOR13_LABEL, IDC_SECTOR14_LABEL, IDC_SECTOR15_LABEL, IDC_SECTOR16_LABEL};
    return kIds[sector - 1];
}

CDlgOptions::CDlgOptions(ui::WindowOwner& owner)
    : ui::Dialog(owner, IDD, kWidth, kHeight, kCaption, kControls)
{
}

// Defined here, where MessageFilter is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
CDlgOptions::~CDlgOptions() = default;

// Serves both directions, as `dx.saveAndValidate` says. When a save is refused, the fields listed
// before the refused one have already been stored in `settings` and those after it are untouched,
// so the order of the calls matters.
void CDlgOptions::DoDataExchange(ui::DataExchange& dx)
{
    DDX_OptionList(dx, IDC_VDDA, settings.vddaMonitor, Owner());
    DDX_OptionList(dx, IDC_BOOT, settings.bootMode, Owner());
    DDX_OptionList(dx, IDC_STANDBY, settings.standbyReset, Owner());
    DDX_OptionList(dx, IDC_STOP, settings.stopReset, Owner());
    DDX_OptionList(dx, IDC_WATCHDOG, settings.watchdog, Owner());
    DDX_OptionList(dx, IDC_READ_PROTECTION, settings.readProtection, Owner());
    DDX_UserData(dx, IDC_USER_DATA1, settings.userData1, Owner());
    DDX_UserData(dx, IDC_USER_DATA2, settings.userData2, Owner());
    // Sector numbers start at 1 and the array at 0: sector 16 is stored in element 15.
    // kSectorCount must not exceed the 16 entries of the id tables.
    for (int sector = 1; sector <= static_cast<int>(kSectorCount); ++sector)
        DDX_OptionList(dx, SectorListId(sector),
                       settings.sectorProtect[static_cast<std::size_t>(sector - 1)], Owner());
}

bool CDlgOptions::OnInitDialog()
{
    // The template's list items come with the window, before the settings go in.
    for (const ListItems& list : kListItems) {
        auto* combo = GetDlgItem<QComboBox>(list.id);
        for (const char* item : list.items) {
            // Skips the unused third slot of the two-item lists.
            if (item != nullptr)
                ui::AddString(combo, T(item));
        }
    }
    for (int sector = 1; sector <= static_cast<int>(kSectorCount); ++sector) {
        auto* combo = GetDlgItem<QComboBox>(SectorListId(sector));
        for (const char* item : kSectorItems)
            ui::AddString(combo, QString::fromUtf8(item));
    }
    ui::Dialog::OnInitDialog();

    QWidget* window = Window();
    // A new control is made at each opening with the window as its parent. The QPointer turns null
    // when the window is destroyed, so ToolTips() never returns a dangling pointer.
    toolTip_ = new ui::ToolTipControl(window);
    toolTip_->Activate(true);
    toolTip_->SetDelayTime(kTipDelay);
    toolTip_->SetMaxTipWidth(kTipMaxWidth);
    for (const Tip& tip : kTips)
        toolTip_->AddTool(GetDlgItem(tip.labelId), T(tip.text));
    toolTip_->SetTipBkColor(QColor::fromRgb(kTipBackground));
    toolTip_->SetTipTextColor(QColor::fromRgb(kTipText));

    // Mouse moves reach the window only while it tracks them, also over the labels.
    filter_ = std::make_unique<MessageFilter>(this);
    // Without tracking, Qt sends mouse moves only while a button is held. The setting is not
    // inherited, so each child below needs its own.
    window->setMouseTracking(true);
    window->installEventFilter(filter_.get());
    // The search is recursive and so also finds widgets nested inside others, such as the line
    // edit in an editable combo box. Widgets created after this point get neither tracking nor the
    // filter.
    for (QWidget* child : window->findChildren<QWidget*>()) {
        // The tip's own widget is left out, so that moves over it are not relayed to the control
        // that shows it.
        if (child == toolTip_->Tip())
            continue;
        child->setMouseTracking(true);
        child->installEventFilter(filter_.get());
    }
    return true;
}

void CDlgOptions::ConnectMessageMap()
{
    // With the window as context object the connection ends when the window is destroyed, so
    // reopening the dialog does not leave old connections behind.
    QObject::connect(GetDlgItem<QPushButton>(IDC_DEFAULTS), &QPushButton::clicked, Window(),
                     [this] { OnDefaults(); });
}

bool CDlgOptions::PreTranslateMessage(QWidget* target, QEvent* event)
{
    // The control is null before OnInitDialog makes it and after the window is gone. The event
    // type is tested before the cast, which is valid only for mouse events.
    if (toolTip_ != nullptr && event->type() == QEvent::MouseMove)
        toolTip_->RelayEvent(target, static_cast<QMouseEvent*>(event));
    // The move is only observed, so the widget under the mouse still receives it.
    return false;
}

// Resets `settings` itself and then shows the result. The defaults are therefore in force at once,
// and a later Cancel does not bring back the previous values.
void CDlgOptions::OnDefaults()
{
    ResetOptionSettings(settings);
    UpdateData(false);
}

void CDlgOptions::OnCancel()
{
    // Loads the controls from `settings` again before the base class handles the cancel, so typed
    // changes are overwritten, not stored.
    UpdateData(false);
    ui::Dialog::OnCancel();
}
