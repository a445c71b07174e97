#include "app/program_view.h"

#include <QComboBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStringList>

#include <utility>

#include "app/app_texts.h"
#include "app/output_view.h"
#include "app/result_view.h"
#include "images/images.h"
#include "options/options.h"
#include "serial/serial.h"

namespace {

using K = ui::ControlKind;
using V = CDlgProgramView;
namespace t = app_texts;

// Template 130, in template order, which is also the tab order.
const ui::ControlTemplate kTemplate130[] = {
    {V::IDC_FILE_LABEL, K::Label, t::kFileLabel, 21, 97, 41, 8},
    {V::IDC_FILE, K::BrowseEdit, nullptr, 65, 94, 156, 14, V::IDC_FILE_LABEL},
    {V::IDC_DEVICE, K::ComboEdit, nullptr, 65, 74, 48, 30, V::IDC_DEVICE_LABEL},
    {V::IDC_DEVICE_LABEL, K::Label, t::kDeviceLabel, 21, 76, 25, 8},
    {V::IDC_PROGRAM, K::Button, t::kProgram, 33, 158, 50, 36},
    {V::IDC_ERASE, K::Button, t::kEraseChip, 79, 118, 50, 14},
    {V::IDC_READ_FLASH, K::Button, t::kReadFlash, 189, 118, 50, 14},
    {V::IDC_PROGRAM_OPTIONS, K::CheckBox, t::kProgramOptions, 104, 164, 57, 10},
    {V::IDC_SET_OPTIONS, K::Button, t::kSetOptions, 24, 118, 50, 14},
    {V::IDC_DEVICE_INFO, K::Button, t::kDeviceInfo, 134, 118, 50, 14},
    {V::IDC_CONNECTION_GROUP, K::GroupBox, t::kConnectionGroup, 7, 7, 242, 52},
    {V::IDC_PORT_LABEL, K::Label, t::kPortLabel, 21, 21, 25, 8},
    {V::IDC_RATE, K::ComboEdit, nullptr, 65, 36, 48, 30, V::IDC_RATE_LABEL},
    {V::IDC_RATE_LABEL, K::Label, t::kRateLabel, 21, 37, 33, 8},
    {V::IDC_PROGRAM_GROUP, K::GroupBox, t::kProgramGroup, 7, 61, 242, 152},
    {V::IDC_RESET_MODE_LABEL, K::Label, t::kResetModeLabel, 21, 222, 41, 8},
    {V::IDC_RESET_MODE, K::ComboEdit, nullptr, 65, 220, 162, 169, V::IDC_RESET_MODE_LABEL},
    {V::IDC_OPTIONS_GROUP, K::GroupBox, t::kProgramOptionsGroup, 19, 144, 222, 59},
    {V::IDC_VERIFY, K::CheckBox, t::kVerify, 104, 174, 32, 10},
    {V::IDC_RUN_AFTER, K::CheckBox, t::kRunAfterProgramming, 104, 184, 56, 10},
    {V::IDC_PROGRAM_FLASH, K::CheckBox, t::kProgramFlash, 104, 154, 53, 10},
    {V::IDC_PORT, K::ComboSorted, nullptr, 66, 19, 48, 30, V::IDC_PORT_LABEL},
};

}  // namespace

QString PortToolTip(const PortInfo& port)
{
    QStringList lines{QString::fromStdString(port.devicePath)};
    auto add = [&](const char* label, const std::string& value) {
        if (!value.empty())
            lines << Q(label) + QString::fromStdString(value);
    };
    if (port.virtualChip)
        lines << Q(t::kPortTipVirtualChip);
    add(t::kPortTipManufacturer, port.manufacturer);
    add(t::kPortTipProduct, port.product);
    if (port.vendorId != 0 || port.productId != 0)
        lines << Q(t::kPortTipUsbIds) + QStringLiteral("%1:%2")
                                            .arg(port.vendorId, 4, 16, QLatin1Char('0'))
                                            .arg(port.productId, 4, 16, QLatin1Char('0'));
    add(t::kPortTipSerial, port.serial);
    add(t::kPortTipDriver, port.driver);
    add(t::kPortTipById, port.byIdPath);
    return lines.join(QLatin1Char('\n'));
}

CDlgProgramView::CDlgProgramView(ui::WindowOwner& owner, CKELBRIView* results, CDlgOutputView* log,
                                 QWidget* parent)
    : ui::FormView(IDD, 256, 247, parent),
      baudText(Q(t::kDefaultRate)),
      options(owner),
      deviceModel(Q(t::kDefaultModel)),
      owner_(owner),
      results_(results),
      log_(log)
{
    setObjectName(QStringLiteral("CDlgProgramView"));
    BuildTemplate(kTemplate130);
    // The template's list items.
    auto* device = GetDlgItem<QComboBox>(IDC_DEVICE);
    for (const char* model : t::kDeviceModels)
        ui::AddString(device, Q(model));
    auto* rate = GetDlgItem<QComboBox>(IDC_RATE);
    for (const char* r : t::kRates)
        ui::AddString(rate, Q(r));
    // The file field scrolls its text rather than cutting it off; a long path stays whole.
    connectTimer_.setInterval(kConnectTimerPeriodMs);
    ConnectMessageMap();
    connect(this, &CDlgProgramView::jobFinished, this, [this] {
        // A change queued behind a box or a job is tried again now; one the user asked for
        // speaks whatever happened before it.
        if (reapplyPending_)
            ReapplyConnectionSettings(!std::exchange(pendingUserChange_, false));
    });
}

CDlgProgramView::~CDlgProgramView()
{
    OnDestroy();
}

void CDlgProgramView::ConnectMessageMap()
{
    // In the order of the panel's message map.
    connect(GetDlgItem<QPushButton>(IDC_SET_OPTIONS), &QPushButton::clicked, this,
            &CDlgProgramView::OnSetOptions);
    connect(GetDlgItem<QPushButton>(IDC_DEVICE_INFO), &QPushButton::clicked, this,
            &CDlgProgramView::OnDeviceInfo);
    connect(&connectTimer_, &QTimer::timeout, this, &CDlgProgramView::OnTimer);
    connect(GetDlgItem<QPushButton>(IDC_PROGRAM), &QPushButton::clicked, this,
            &CDlgProgramView::OnProgram);
    connect(GetDlgItem<QPushButton>(IDC_READ_FLASH), &QPushButton::clicked, this,
            &CDlgProgramView::OnReadFlash);
    connect(GetDlgItem<QPushButton>(IDC_ERASE), &QPushButton::clicked, this,
            &CDlgProgramView::OnEraseChip);
    auto* file = GetDlgItem<ui::BrowseEdit>(IDC_FILE);
    // Every change: typed ones are told apart, so that a half-typed path stays quiet.
    connect(file, &ui::BrowseEdit::textChanged, this,
            [this, file] { OnFileFieldChange(file->LineEdit()->isModified()); });
    connect(file, &ui::BrowseEdit::editingFinished, this,
            &CDlgProgramView::OnFileFieldEditingFinished);
    ui::ConnectSelChange(GetDlgItem<QComboBox>(IDC_RATE), this, [this] { OnPortOrBaudChange(); });
    ui::ConnectSelChange(GetDlgItem<QComboBox>(IDC_PORT), this, [this] { OnPortOrBaudChange(); });
    ui::ConnectSelChange(GetDlgItem<QComboBox>(IDC_RESET_MODE), this,
                         [this] { OnResetModeChange(); });
    connect(GetDlgItem<QComboBox>(IDC_PORT)->lineEdit(), &QLineEdit::textChanged, this,
            &CDlgProgramView::UpdatePortToolTip);
    connect(this, &CDlgProgramView::jobFinished, this, [this] {
        if (hangUpWatch_ && !Busy())
            hangUpWatch_->setEnabled(true);
    });
}

// ---- Data exchange ------------------------------------------------------------------------------

void CDlgProgramView::DoDataExchange(ui::DataExchange& dx)
{
    ui::DDX_Control(dx, IDC_FILE, fileField);
    ui::DDX_Text(dx, IDC_RATE, baudText);
    ui::DDX_CBString(dx, IDC_PORT, portName);
    ui::DDX_CBString(dx, IDC_DEVICE, deviceModel);
    ui::DDX_Check(dx, IDC_VERIFY, fields.verify);
    ui::DDX_Check(dx, IDC_PROGRAM_OPTIONS, fields.programOptions);
    ui::DDX_Check(dx, IDC_RUN_AFTER, fields.runAfterProgramming);
    ui::DDX_Control(dx, IDC_PORT, portList);
    ui::DDX_Check(dx, IDC_PROGRAM_FLASH, fields.programFlash);
}

// ---- Start-up -----------------------------------------------------------------------------------

void CDlgProgramView::OnInitialUpdate()
{
    ui::FormView::OnInitialUpdate();
    // The frame delivers the initial update more than once; the start-up runs on the first.
    if (startedUp_)
        return;
    FillResetModeList();
    fileField->SetDlgOpenFile(Q(t::kHexFilter), owner_);
    FillPortList();
    ApplyConnectionSettings();
    startedUp_ = true;
}

void CDlgProgramView::FillPortList()
{
    auto* list = GetDlgItem<QComboBox>(IDC_PORT);
    ui::ResetContent(list);
    std::vector<PortInfo> found = ListSerialPorts();
    if (found.size() > static_cast<std::size_t>(kMaxPorts))
        found.resize(kMaxPorts);
    for (const PortInfo& each : found) {
        const int at = ui::AddString(list, QString::fromStdString(each.name));
        list->setItemData(at, QString::fromStdString(each.devicePath), kDevicePathRole);
        list->setItemData(at, PortToolTip(each), Qt::ToolTipRole);
    }
    if (list->count() > 0) {
        ui::SetCurSel(list, 0);
        // The first one discovered is the default, wherever the sorting put it.
        portName = QString::fromStdString(found[0].name);
    }
    UpdateData(false);
    UpdatePortToolTip();
}

QString CDlgProgramView::PortDevice(const QString& text) const
{
    auto* list = GetDlgItem<QComboBox>(IDC_PORT);
    const int at = list->findText(text, Qt::MatchExactly);
    if (at >= 0)
        return list->itemData(at, kDevicePathRole).toString();
    return QString::fromStdString(PortDevicePath(text.toStdString()));
}

void CDlgProgramView::UpdatePortToolTip()
{
    // The closed box tells what its item tells; a typed name, the device it stands for.
    auto* list = GetDlgItem<QComboBox>(IDC_PORT);
    const QString text = ui::GetComboEditText(list);
    const int at = list->findText(text, Qt::MatchExactly);
    list->setToolTip(at >= 0          ? list->itemData(at, Qt::ToolTipRole).toString()
                     : text.isEmpty() ? QString()
                                      : PortDevice(text));
}

void CDlgProgramView::FillResetModeList()
{
    auto* list = GetDlgItem<QComboBox>(IDC_RESET_MODE);
    ui::ResetContent(list);
    for (const char* text : kResetModeTexts)
        ui::AddString(list, Q(text));
    ui::SetCurSel(list, 0);
}

// ---- Change handlers ----------------------------------------------------------------------------

void CDlgProgramView::OnFileFieldChange(bool typing)
{
    const QString text = GetDlgItem<ui::BrowseEdit>(IDC_FILE)->Text();
    if (text.isEmpty()) {
        skippedTypedPath_.clear();
        return;
    }
    // While the user types, the loader stays quiet: a half-typed path may name no file yet, or
    // a file other than the one meant (bad.hex on the way to bad.hex.bak). A path that does not
    // load is passed over and has its say once editing ends.
    if (typing && !QFileInfo(text).isFile()) {
        skippedTypedPath_ = text;
        return;
    }
    FlashImage image;  // fresh: 64 KiB of 0xFF; the bounds are the panel's own
    image.firstAddress = fields.firstAddress;
    image.length = fields.length;
    const bool loaded = LoadHexFile(typing ? nullptr : Owner(), text.toStdString(), image);
    if (typing && !loaded) {
        skippedTypedPath_ = text;  // the bounds stay: the load at the end starts from them
        return;
    }
    skippedTypedPath_.clear();
    loadFailed_ = !loaded;
    fields.firstAddress = image.firstAddress;
    fields.length = image.length;
    if (!loaded)
        return;
    if (results_ == nullptr)
        return;
    results_->WritePage(PageWrite, QString::fromStdString(RenderHexDump(image.bytes)));
    if (fields.programOptions) {
        const OptionBytes bytes = EncodeOptionBytes(options.settings);
        results_->WritePage(PageOptionWrite, QString::fromStdString(RenderOptionReport(bytes)));
    }
}

void CDlgProgramView::OnFileFieldEditingFinished()
{
    const QString text = GetDlgItem<ui::BrowseEdit>(IDC_FILE)->Text();
    if (skippedTypedPath_.isEmpty() || skippedTypedPath_ != text)
        return;
    // A skipped path gets its load now, with the loader's message when it cannot be opened.
    skippedTypedPath_.clear();
    // The focus may be leaving because a button is being pressed: a box now must not leave that
    // press half done.
    const bool pressing = QGuiApplication::mouseButtons() != Qt::NoButton;
    OnFileFieldChange(false);
    if (pressing && loadFailed_)
        ui::DiscardInterruptedClick();
}

void CDlgProgramView::OnPortOrBaudChange()
{
    ReapplyConnectionSettings();
}

void CDlgProgramView::OnResetModeChange()
{
    port.ApplyResetMode(SelectedResetMode());
}

void CDlgProgramView::OnSetOptions()
{
    const int result = options.DoModal(window());
    if (result == 0)
        return;
    // Also after a cancel: the page shows the settings as they stand.
    const OptionBytes bytes = EncodeOptionBytes(options.settings);
    if (results_)
        results_->WritePage(PageOptionWrite, QString::fromStdString(RenderOptionReport(bytes)));
}

void CDlgProgramView::OnDestroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    connectTimer_.stop();
    StopHangUpWatch();
    port.Close();
}

// ---- The panel as the operations see it ---------------------------------------------------------

std::string CDlgProgramView::FileFieldText()
{
    return GetDlgItem<ui::BrowseEdit>(IDC_FILE)->Text().toStdString();
}

int CDlgProgramView::SelectedResetMode()
{
    return ui::GetCurSel(GetDlgItem<QComboBox>(IDC_RESET_MODE));
}

void CDlgProgramView::ApplyConnectionSettings()
{
    UpdateData(true);
    auto* rateList = GetDlgItem<QComboBox>(IDC_RATE);
    auto* ports = GetDlgItem<QComboBox>(IDC_PORT);
    const int rateSelected = ui::GetCurSel(rateList);
    const QString rate = rateSelected >= 0 ? ui::GetLBText(rateList, rateSelected) : baudText;
    const int portSelected = ui::GetCurSel(ports);
    const QString chosen = portSelected >= 0 ? ui::GetLBText(ports, portSelected) : portName;
    if (ports->count() == 0)
        return;
    StopHangUpWatch();  // the port is closed and opened again under it
    const SerialPort::OpenResult opened =
        port.Open(PortDevice(chosen).toStdString(), rate.toStdString());
    if (!opened) {
        ShowOpenFailure(opened);
        return;
    }
    toldFailure_.clear();
    WatchForHangUp();
    port.ApplyResetMode(SelectedResetMode());
}

void CDlgProgramView::ShowOpenFailure(const SerialPort::OpenResult& failure)
{
    // The changes of one removal (the hang-up, the node going) come one after the other, some
    // while the first one's box is still open: the first tells it, the rest find the port as
    // missing as that box said and add nothing.
    if (deviceChangeOpen_ && failure.error == SerialPort::OpenError::CannotOpen &&
        failure.reason == toldFailure_)
        return;
    toldFailure_ = deviceChangeOpen_ && failure.error == SerialPort::OpenError::CannotOpen
                       ? failure.reason
                       : "";
    Message m;
    m.text = failure.error == SerialPort::OpenError::NoPortName ? kMsgChoosePort
             : failure.error == SerialPort::OpenError::NoRate   ? kMsgChooseRate
                                                                 : kMsgOpenFailed;
    m.caption = kAppTitle;
    m.icon = MessageIcon::Exclamation;
    m.detail = failure.reason;
    ShowMessage(Owner(), m);
}

void CDlgProgramView::WatchForHangUp()
{
    StopHangUpWatch();
    hangUpWatch_ = new QSocketNotifier(port.handle, QSocketNotifier::Read, this);
    // An operation reads its own answers and notices a vanished line itself.
    hangUpWatch_->setEnabled(!Busy());
    connect(hangUpWatch_, &QSocketNotifier::activated, this, &CDlgProgramView::OnPortActivity);
}

void CDlgProgramView::StopHangUpWatch()
{
    if (hangUpWatch_ == nullptr)
        return;
    // Off at once, gone later: this may run inside the notifier's own signal.
    hangUpWatch_->setEnabled(false);
    hangUpWatch_->deleteLater();
    hangUpWatch_ = nullptr;
}

void CDlgProgramView::OnPortActivity()
{
    if (Busy()) {
        hangUpWatch_->setEnabled(false);  // again once the operation has ended
        return;
    }
    if (port.HungUp()) {
        // A pulled adapter whose node removal went unseen: closing frees its name for the next.
        StopHangUpWatch();
        port.Close();
        emit portHungUp();
        return;
    }
    // Bytes nobody asked for (a program on the chip talking) are dropped, as every exchange drops
    // what came before it; a readable port with nothing to read would only wake us again.
    std::uint8_t scratch[257];
    bool any = false;
    while (port.Read(scratch) > 0)
        any = true;
    if (!any)
        hangUpWatch_->setEnabled(false);
}

void CDlgProgramView::EnablePanelControls(bool enable)
{
    for (int id : kLockedControls)
        GetDlgItem(id)->setEnabled(enable);
}

void CDlgProgramView::ShowPage(ResultPage page, const std::string& text)
{
    if (results_)
        results_->WritePage(page, QString::fromStdString(text));
}

bool CDlgProgramView::AskSaveFile(const std::string& filter, SaveChoice& choice)
{
    ui::FileDialogRequest request;
    request.save = true;
    request.filter = QString::fromStdString(filter);
    const ui::FileDialogResult result = owner_.RunFileDialog(window(), request);
    if (!result.accepted)
        return false;
    choice.path = result.path.toStdString();
    choice.fileName = QFileInfo(result.path).fileName().toStdString();
    choice.filterIndex = result.filterIndex;
    return true;
}

void CDlgProgramView::WaitForJob()
{
    jobRunning_ = true;
    if (!workerCalls_.Ended()) {
        QEventLoop loop;
        connect(&workerCalls_, &WorkerCalls::ended, &loop, &QEventLoop::quit);
        loop.exec();
    }
    workerCalls_.TakeEnded();
    jobRunning_ = false;
    // Whatever was held off while the worker had the link may run once this frame unwinds.
    QMetaObject::invokeMethod(this, &CDlgProgramView::jobFinished, Qt::QueuedConnection);
}

void CDlgProgramView::JobEnded()
{
    workerCalls_.NotifyEnded();
}

void CDlgProgramView::CallOnUiThread(const std::function<void()>& call)
{
    workerCalls_.Call(call);
}

void CDlgProgramView::SetProgress(int position)
{
    CallOnUiThread([this, position] {
        if (results_)
            results_->SetProgressPos(position);
    });
}

void CDlgProgramView::AppendOutput(const std::string& text, OutputMode mode)
{
    CallOnUiThread([this, &text, mode] {
        if (log_)
            log_->AppendOutput(QString::fromStdString(text), mode);
    });
}
