// The program panel: the form in the "Promgram" pane through which the user drives every device
// operation, and the owner of what the operations share (the link, the option settings, the
// image bounds, the protection and check-box flags).
//
// Offers: CDlgProgramView, a form view on template 130 that is also the ProgramPanel of the
// device operations: its data exchange, start-up, change handlers, the port and reset-mode lists,
// the panel lock, and the job host side that carries a worker's calls over to the UI thread.
// It is handed the result view and the output log it writes to, so it can be built without a
// frame (the benchmark does).
// Called by: the main frame (creation, initial update, device changes), the device operations.
// Threads: the UI thread, except SetProgress, AppendOutput and JobEnded, which a job's worker
// may call; they return once the UI thread has carried them out (JobEnded only wakes it).
#pragma once

#include <QString>
#include <QTimer>

#include <functional>

#include "app/dlg_options.h"
#include "app/ui_layer.h"
#include "app/worker_calls.h"
#include "common/message.h"
#include "operations/operations.h"
#include "protocol/protocol.h"

class CDlgOutputView;
class CKELBRIView;
class QComboBox;
struct PortInfo;

// The tooltip of a port list item: the device, then each thing the system knows of it.
QString PortToolTip(const PortInfo& port);

class CDlgProgramView : public ui::FormView, public ProgramPanel {
    Q_OBJECT
public:
    enum : int {
        IDD = 130,
        IDC_FILE = 1000,
        IDC_DEVICE = 1001,
        IDC_PORT = 1002,
        IDC_PROGRAM = 1003,
        IDC_ERASE = 1004,
        IDC_READ_FLASH = 1005,
        IDC_DEVICE_INFO = 1006,
        IDC_PROGRAM_OPTIONS = 1007,
        IDC_SET_OPTIONS = 1008,
        IDC_RATE = 1011,
        IDC_CONNECTION_GROUP = 1012,
        IDC_PROGRAM_GROUP = 1013,
        IDC_PORT_LABEL = 1015,
        IDC_RATE_LABEL = 1016,
        IDC_DEVICE_LABEL = 1017,
        IDC_FILE_LABEL = 1018,
        IDC_RESET_MODE = 1019,
        IDC_RESET_MODE_LABEL = 1020,
        IDC_OPTIONS_GROUP = 1021,
        IDC_VERIFY = 1022,
        IDC_RUN_AFTER = 1023,
        IDC_PROGRAM_FLASH = 1025,
    };
    // The controls of the panel lock, in the order it changes them.
    static constexpr int kLockedControls[14] = {
        IDC_PORT,          IDC_RATE,        IDC_DEVICE,    IDC_FILE,      IDC_PROGRAM_OPTIONS,
        IDC_PROGRAM_FLASH, IDC_SET_OPTIONS, IDC_PROGRAM,   IDC_ERASE,     IDC_DEVICE_INFO,
        IDC_READ_FLASH,    IDC_VERIFY,      IDC_RUN_AFTER, IDC_RESET_MODE};
    static constexpr int kConnectTimerId = 1;
    static constexpr int kConnectTimerPeriodMs = 300;

    // `results` and `log` may be null: nothing is shown there then.
    CDlgProgramView(ui::WindowOwner& owner, CKELBRIView* results, CDlgOutputView* log,
                    QWidget* parent = nullptr);
    ~CDlgProgramView() override;

    // ---- Form ----
    void DoDataExchange(ui::DataExchange& dx) override;
    void OnInitialUpdate() override;
    bool UpdateData(bool saveAndValidate) { return ui::FormView::UpdateData(saveAndValidate); }

    // ---- Lists ----
    // The list shows each port's name under /dev; the item keeps its device path and tooltip.
    void FillPortList();
    static constexpr int kDevicePathRole = Qt::UserRole;
    // The device a port text stands for: a listed name's device, else the name under /dev.
    QString PortDevice(const QString& text) const;
    void FillResetModeList();

    // ---- Handlers ----
    void OnSetOptions();
    void OnDeviceInfo();
    void OnTimer();
    void OnDestroy();
    void OnProgram();
    void OnReadFlash();
    void OnEraseChip();
    // A change of the file field's text; `typing` when the user typed it.
    void OnFileFieldChange(bool typing = false);
    void OnFileFieldEditingFinished();
    void OnPortOrBaudChange();
    void OnResetModeChange();

    // ---- ProgramPanel ----
    MessageOwner* Owner() override { return &owner_; }
    void UpdateData() override { ui::FormView::UpdateData(true); }
    std::string FileFieldText() override;
    int SelectedResetMode() override;
    void ApplyConnectionSettings() override;
    void EnablePanelControls(bool enable) override;
    const OptionSettings& Options() override { return options.settings; }
    void ShowPage(ResultPage page, const std::string& text) override;
    bool AskSaveFile(const std::string& filter, SaveChoice& choice) override;
    void WaitForJob() override;
    void JobEnded() override;
    IspLink& Link() override { return link; }
    const device::CancelToken* Cancellation() override { return &jobCancel_; }
    void SetProgress(int position) override;
    void AppendOutput(const std::string& text, OutputMode mode) override;

    // ApplyConnectionSettings as an operation of its own, so that no timer tick starts an
    // attempt while its message box is open. While another operation holds the link it is done
    // once that has ended. `deviceChange`: a device came or went, or the open port hung up; a
    // port that still fails as its last box said is not told again then (one removal, one box).
    void ReapplyConnectionSettings(bool deviceChange = false);

    bool JobRunning() const { return jobRunning_; }
    // Stops the operation under way between two blocks (the window is closing); the chip's
    // boot loader is left between commands, listening.
    void CancelOperation() { jobCancel_.Cancel(); }
    // An operation or a connection attempt holds the link (a job's wait included).
    // While the production pane runs, the panel has let go of its port and opens none; its
    // controls are disabled. Lending back enables them and opens the selected port again.
    void LendPorts(bool lent);
    bool PortsLent() const { return portsLent_; }
    bool Busy() const { return jobRunning_ || operationDepth_ > 0; }
    // A reapply that waits for the operation under way to end.
    bool ReapplyPending() const { return reapplyPending_; }
    // Runs `call` on the UI thread and returns once it has run; at once when already there.
    void CallOnUiThread(const std::function<void()>& call);
    QTimer& ConnectTimer() { return connectTimer_; }

    // ---- Fields, in the panel's order (the rest are in ProgramPanel::fields) ----
    SerialPort port;  // the line under the link; the panel opens it
    IspLink link{port};
    ui::BrowseEdit* fileField = nullptr;
    QString baudText;
    QComboBox* portList = nullptr;
    CDlgOptions options;
    QString portName;
    QString deviceModel;

signals:
    // Queued when an operation or a job's wait has ended: what was held off may run then.
    void jobFinished();
    // The open port hung up (its adapter went away) while no operation had the link; the port
    // is closed already.
    void portHungUp();

private:
    bool portsLent_ = false;
    void ConnectMessageMap();
    // The box of a port that did not open: which one, and the OS reason as its detail.
    void ShowOpenFailure(const SerialPort::OpenResult& failure);
    void UpdatePortToolTip();
    // The watch on the open port for a hang-up: it runs while no operation has the link.
    void WatchForHangUp();
    void StopHangUpWatch();
    void OnPortActivity();
    // Runs one device operation unless another holds the link.
    void RunOperation(void (*operation)(ProgramPanel&));
    ui::WindowOwner& owner_;
    CKELBRIView* results_;
    CDlgOutputView* log_;
    QTimer connectTimer_;
    class QSocketNotifier* hangUpWatch_ = nullptr;
    bool startedUp_ = false;
    bool destroyed_ = false;
    bool jobRunning_ = false;
    int operationDepth_ = 0;
    bool reapplyPending_ = false;
    bool pendingUserChange_ = false;  // the user asked for a reapply that is pending
    bool deviceChangeOpen_ = false;   // set while a reapply for a device change runs
    // The reason of the last port box when a device change showed it; an open or another box
    // clears it.
    std::string toldFailure_;
    WorkerCalls workerCalls_;
    device::CancelToken jobCancel_;
    QString skippedTypedPath_;  // a typed path that did not load quietly; loaded when editing ends
    bool loadFailed_ = false;   // the last load showed the loader's box
};
