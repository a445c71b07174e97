/*
 * Runs a production job on several serial ports at once and shows it: a form for the settings, a
 * tile per chosen port, the totals and a table of stored records. Start checks the form, borrows
 * the ports from the panel and opens the store on a helper thread; Drain, called by the draw
 * timer, then calls Launch, which starts one worker per port. Workers post events to a locked
 * queue, and Drain applies them on the UI thread until each worker has reported Finished; EndRun
 * then joins them and returns the ports. Records come from a separate reader thread, collected by
 * a second timer.
 */
#include "app/production_pane.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QTableWidget>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <unistd.h>

#include "app/app_texts.h"
#include "app/program_view.h"
#include "images/images.h"
#include "options/options.h"
#include "production/production.h"
#include "serial/serial.h"

namespace {

// The pane's words.
constexpr const char* kPorts = QT_TRANSLATE_NOOP("KELBRI", "串口");
constexpr const char* kStore = QT_TRANSLATE_NOOP("KELBRI", "记录库：");
constexpr const char* kStoreDefault = QT_TRANSLATE_NOOP("KELBRI", "本机记录库（缺省）");
constexpr const char* kStation = QT_TRANSLATE_NOOP("KELBRI", "工位：");
constexpr const char* kSerial = QT_TRANSLATE_NOOP("KELBRI", "写入序列号");
constexpr const char* kSerialAddress = QT_TRANSLATE_NOOP("KELBRI", "序列号地址：");
constexpr const char* kSerialPool = QT_TRANSLATE_NOOP("KELBRI", "序列号池：");
constexpr const char* kSerialFormat = QT_TRANSLATE_NOOP("KELBRI", "序列号格式：");
constexpr const char* kSerialStart = QT_TRANSLATE_NOOP("KELBRI", "起始序列号：");
constexpr const char* kPerBoard = QT_TRANSLATE_NOOP("KELBRI", "每块板程序：");
constexpr const char* kSkipKnown = QT_TRANSLATE_NOOP("KELBRI", "跳过已编程的板子");
constexpr const char* kLot = QT_TRANSLATE_NOOP("KELBRI", "批次：");
// The lot and its passed boards at every station of the store.
constexpr const char* kLotCount = QT_TRANSLATE_NOOP("KELBRI", "批次 %1：已通过 %2 块");
constexpr const char* kStart = QT_TRANSLATE_NOOP("KELBRI", "开始");
constexpr const char* kStop = QT_TRANSLATE_NOOP("KELBRI", "停止");
constexpr const char* kRecords = QT_TRANSLATE_NOOP("KELBRI", "最近记录");
constexpr const char* kTotalsName = QT_TRANSLATE_NOOP("KELBRI", "合计");
// A context of their own: the column's 串口 is one port, the list's label is several.
constexpr const char* kColumnContext = "RecordTable";
// The order is that of the cells ShowRecords fills, and the count must match the six columns the
// constructor gives the table. UID has no translation mark: translate finds no entry for it and
// returns it as it is.
constexpr const char* kColumns[] = {QT_TRANSLATE_NOOP("RecordTable", "时间"),
                                    QT_TRANSLATE_NOOP("RecordTable", "串口"),
                                    "UID",
                                    QT_TRANSLATE_NOOP("RecordTable", "序列号"),
                                    QT_TRANSLATE_NOOP("RecordTable", "结果"),
                                    QT_TRANSLATE_NOOP("RecordTable", "原因")};
// DrawTotals fills the places by number, so a translation may put them in another order.
constexpr const char* kTotals =
    QT_TRANSLATE_NOOP("KELBRI", "通过 %1    失败 %2    跳过 %3    良率 %4    每小时 %5 块");
constexpr const char* kWaitingForPort = QT_TRANSLATE_NOOP("KELBRI", "等待串口");
constexpr const char* kPortRefused = QT_TRANSLATE_NOOP("KELBRI", "串口打不开");
constexpr const char* kPortReplaced = QT_TRANSLATE_NOOP("KELBRI", "串口已换成别的设备");
constexpr const char* kWaitingForBoard = QT_TRANSLATE_NOOP("KELBRI", "等待板子");
// The record store is lost: seconds waited, of the seconds the station waits.
constexpr const char* kWaitingForStore = QT_TRANSLATE_NOOP("KELBRI", "等待记录库（%1 s / %2 s）");
constexpr const char* kConnecting = QT_TRANSLATE_NOOP("KELBRI", "连接中");
constexpr const char* kUnprotecting = QT_TRANSLATE_NOOP("KELBRI", "解除保护");
constexpr const char* kErasing = QT_TRANSLATE_NOOP("KELBRI", "擦除中");
// Only %1 is a place; the last percent sign has no digit after it and stays as text, so 42 gives
// "写入 42%".
constexpr const char* kWriting = QT_TRANSLATE_NOOP("KELBRI", "写入 %1%");
constexpr const char* kVerifying = QT_TRANSLATE_NOOP("KELBRI", "校验 %1%");
constexpr const char* kWritingOptions = QT_TRANSLATE_NOOP("KELBRI", "写入选项字节");
constexpr const char* kStarting = QT_TRANSLATE_NOOP("KELBRI", "运行程序");
constexpr const char* kRemoveBoard = QT_TRANSLATE_NOOP("KELBRI", "请取下板子");
constexpr const char* kStopped = QT_TRANSLATE_NOOP("KELBRI", "已停止");
constexpr const char* kRunStopped = QT_TRANSLATE_NOOP("KELBRI", "运行已停止：%1");
constexpr const char* kNoPort = QT_TRANSLATE_NOOP("KELBRI", "请选择至少一个串口");
constexpr const char* kNoFirmware = QT_TRANSLATE_NOOP("KELBRI", "无法读取下载文件");
constexpr const char* kBadSerial = QT_TRANSLATE_NOOP("KELBRI", "序列号设置无效");
constexpr const char* kStoreFailed = QT_TRANSLATE_NOOP("KELBRI", "记录库打不开");
constexpr const char* kPanelBusy = QT_TRANSLATE_NOOP("KELBRI", "编程面板正忙");
constexpr const char* kFile = QT_TRANSLATE_NOOP("KELBRI", "下载文件：");
constexpr const char* kNoFile = QT_TRANSLATE_NOOP("KELBRI", "（请在编程面板选择下载文件）");
constexpr const char* kAddressExample = QT_TRANSLATE_NOOP("KELBRI", "例如 0x0800FC00");
constexpr const char* kStartExample = QT_TRANSLATE_NOOP("KELBRI", "留空：接着用序列号池");
constexpr const char* kVirtualChip = QT_TRANSLATE_NOOP("KELBRI", "虚拟芯片 %1");
constexpr const char* kOpeningStore = QT_TRANSLATE_NOOP("KELBRI", "正在打开记录库");
constexpr const char* kStopping = QT_TRANSLATE_NOOP("KELBRI", "正在停止：等待进行中的板子完成");

// The count handed to the store with each read. The table takes as many rows as come back.
constexpr int kRecordsShown = 50;
constexpr int kDrawInterval = 100;  // ms: at most ten drawings a second, however many ports

// The default station name; empty when the system gives none.
QString HostName()
{
    // The buffer starts as zeros and its last byte is kept out of the call, so the name ends in a
    // zero even if a long one is cut without one.
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? QString::fromLocal8Bit(name) : QString();
}

// A label as a name in a sentence: without its colon.
QString FieldLabel(const char* label)
{
    // Takes off one colon, full-width or ASCII, and only at the end: "工位：" becomes "工位".
    return T(label).remove(QRegularExpression(QStringLiteral("[：:]$")));
}

QString Utf8(const std::string& text)
{
    return QString::fromStdString(text);
}

// The result column's word. These are fixed and untranslated, like the words on the tiles.
QString ResultText(std::optional<production::BoardResult> outcome)
{
    if (!outcome)
        return QStringLiteral("…");  // unfinished
    switch (*outcome) {
    case production::BoardResult::Pass:
        return QStringLiteral("PASS");
    case production::BoardResult::Fail:
        return QStringLiteral("FAIL");
    case production::BoardResult::Skip:
        return QStringLiteral("SKIP");
    case production::BoardResult::Untouched:
        return QStringLiteral("LEFT");
    }
    // Reached only by a value that no case names.
    return QStringLiteral("…");
}

// The failure, then what the per-board program said of the board.
std::string Reason(const production::StoredBoard& r)
{
    // A failure "timeout" with the note "rev B" gives "timeout; rev B"; a note alone stands
    // without the separator, and with neither the text is empty.
    std::string reason = r.failure;
    if (!r.note.empty())
        reason += (reason.empty() ? "" : "; ") + r.note;
    return reason;
}

}  // namespace

// The one path from the workers to the UI thread: a locked queue, drained by the draw timer.
class CProductionPane::Events : public production::RunEvents {
public:
    // Runs on the posting thread. The event is moved in under the lock, so a worker waits no
    // longer than another post or a Take needs.
    void Post(production::WorkerEvent event) override
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(event));
    }
    std::deque<production::WorkerEvent> Take()
    {
        // The whole queue is swapped for an empty one, so the lock is held for a moment only and
        // the events are applied outside it, in the order they were posted.
        const std::lock_guard lock(mutex_);
        return std::exchange(queue_, {});
    }

private:
    std::mutex mutex_;
    std::deque<production::WorkerEvent> queue_;
};

// One row of the records table as the store gave it: standard types only, so that nothing of Qt
// is made on the reader's thread.
struct CProductionPane::RecordRow {
    // Milliseconds since the epoch; ShowRecords turns them into local time.
    std::int64_t whenMs = 0;
    std::string port;
    std::string uid;
    // Empty for a board that got no serial number; its cell then stays blank.
    std::optional<std::uint64_t> serial;
    std::optional<production::BoardResult> outcome;  // none: unfinished
    // Holds the text Reason joins, so the per-board program's note may be in it too.
    std::string failure;
};

// Reads the latest records on a thread of its own, so that the UI thread never waits for the
// store. The rows wait under the reader's lock until the pane's records timer takes them: no
// event is posted across threads.
class CProductionPane::RecordReader {
public:
    // The thread starts as the last member is set up, and its first read needs no Request because
    // wanted_ begins true.
    RecordReader(std::string url, std::string station, std::string lot)
        : url_(std::move(url)),
          station_(std::move(station)),
          lot_(std::move(lot)),
          thread_([this] { Main(); })
    {
    }
    ~RecordReader()
    {
        {
            // quit_ changes under the lock so that the thread cannot miss it between testing its
            // condition and going to sleep. The join then keeps the members alive for as long as
            // the thread uses them.
            const std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Requests merge: several made before the thread wakes lead to one read. One made during a
    // read sets wanted_ again and brings another read after it.
    void Request()
    {
        {
            const std::lock_guard lock(mutex_);
            wanted_ = true;
        }
        wake_.notify_all();
    }
    // The rows of the last read, once each.
    bool TakeRows(std::vector<RecordRow>& out)
    {
        const std::lock_guard lock(mutex_);
        if (!rows_)
            return false;
        // The rows are handed over and the slot emptied, so a second call before the next read
        // returns false and leaves the caller's list alone.
        out = std::move(*rows_);
        rows_.reset();
        return true;
    }
    // The lot's passed boards at the last read; nullopt without a lot.
    std::optional<std::int64_t> LotPassed()
    {
        const std::lock_guard lock(mutex_);
        // A read that failed leaves the earlier count in place.
        return lotPassed_;
    }
    // Whether a read is asked for, under way, or waiting to be taken.
    bool Pending()
    {
        const std::lock_guard lock(mutex_);
        // When none of the three holds, nothing more will come without a new Request, and
        // TakeRecords may stop its timer.
        return wanted_ || reading_ || rows_;
    }

private:
    void Main()
    {
        // Made on this thread, so that whatever it takes to reach the store stays off the UI
        // thread.
        production::LatestRecords store(url_);
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // The condition covers wake-ups without cause and also a request made before the
                // thread got here.
                wake_.wait(lock, [&] { return quit_ || wanted_; });
                if (quit_)
                    return;
                // Cleared before the read, so a request arriving meanwhile is kept. It changes
                // together with reading_ under one lock, so Pending never sees a gap between the
                // two.
                wanted_ = false;
                reading_ = true;
            }
            std::optional<std::vector<RecordRow>> rows;
            try {
                // An empty list and no list differ: a store without records gives an empty list,
                // which clears the table, while a failed read gives none and leaves the table as
                // it was.
                rows.emplace();
                for (const auto& r : store.Read(station_, kRecordsShown))
                    rows->push_back({r.timeMs, r.port, r.uid, r.serial, r.outcome, Reason(r)});
                if (!lot_.empty()) {
                    const std::int64_t passed = store.LotPassed(lot_);
                    // Taken only after the store has answered, so the UI thread never waits on
                    // this lock while a query runs.
                    const std::lock_guard lock(mutex_);
                    lotPassed_ = passed;
                }
            } catch (const std::exception&) {
                rows.reset();  // tried again with the next record
            }
            const std::lock_guard lock(mutex_);
            // reading_ falls and the rows appear under the same lock; otherwise Pending could
            // answer false just before the rows arrive, and the timer would stop without showing
            // them. Newer rows replace older ones not yet taken.
            reading_ = false;
            if (rows)
                rows_ = std::move(rows);
        }
    }

    std::string url_;
    std::string station_;
    std::string lot_;
    std::optional<std::int64_t> lotPassed_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = true;  // the records of earlier runs, at once
    bool reading_ = false;
    bool quit_ = false;
    std::optional<std::vector<RecordRow>> rows_;
    // Declared last: members are set up in this order, so the lock, the flags and the strings
    // exist before the thread touches them.
    std::thread thread_;
};

// Opens (and may migrate) the run's store on a thread of its own: a server that is slow or gone
// holds this thread, never the window.
class CProductionPane::Opening {
public:
    // The thread takes its own copies of the arguments, so Start may return at once. The draw
    // timer then asks Done at each tick.
    Opening(production::StoreRecords::Settings settings, bool serial,
            std::optional<std::uint64_t> firstSerial)
        : thread_([this, settings = std::move(settings), serial, firstSerial] {
              std::unique_ptr<production::StoreRecords> opened;
              std::string error;
              bool badSerial = false;
              try {
                  opened = std::make_unique<production::StoreRecords>(settings);
                  if (serial)
                      opened->UsePool(firstSerial, std::nullopt);
              } catch (const production::StoreFailure& e) {
                  // Caught apart from the rest, so that a store failure met while taking up the
                  // pool is still reported as the store's and not as bad serial settings.
                  error = e.what();
              } catch (const std::exception& e) {
                  // The pool disagrees with the serial settings.
                  error = e.what();
                  // Without serial numbers no pool was used, so the flag stays false and Launch
                  // shows the message about the store.
                  badSerial = serial;
              }
              // A store may have opened before UsePool threw. It is dropped here, still on this
              // thread, so records_ and error_ are never both set.
              if (!error.empty())
                  opened.reset();
              const std::lock_guard lock(mutex_);
              records_ = std::move(opened);
              error_ = std::move(error);
              badSerial_ = badSerial;
              // Set in the same locked step as the results. Once Done has returned true the thread
              // writes no more to them, so the caller may read the public members without the
              // lock.
              done_ = true;
          })
    {
    }
    // Launch destroys this object only after Done, when the thread has nothing left but to return,
    // so the join there is short.
    ~Opening() { thread_.join(); }
    bool Done()
    {
        const std::lock_guard lock(mutex_);
        return done_;
    }
    // Once Done: the store, else why not.
    std::unique_ptr<production::StoreRecords> records_;
    std::string error_;
    bool badSerial_ = false;

private:
    std::mutex mutex_;
    bool done_ = false;
    // Last for the same reason as in RecordReader: the thread uses the members above it.
    std::thread thread_;
};

// Builds the controls from top to bottom and connects the buttons and two timers, which do not run
// yet. The panel is used here without a check, so it must not be null.
CProductionPane::CProductionPane(CDlgProgramView* panel, ui::WindowOwner& owner, QWidget* parent)
    : QWidget(parent), panel_(panel), owner_(owner)
{
    setObjectName(QStringLiteral("productionPane"));
    // The pane scrolls rather than grows: however long a reason or however many tiles, it never
    // takes the room of the panel beside it.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    // PlaceTiles finds the scroll area by this name.
    scroll->setObjectName(QStringLiteral("productionScroll"));
    // Lets the content follow the width of the viewport, on which the number of tile columns
    // depends.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    // The panel's file is what the boards get: shown here, and Start waits for one.
    file_ = new QLabel;
    file_->setAccessibleName(T(kFile).remove(QRegularExpression(QStringLiteral("[：:]$"))));
    file_->setTextFormat(Qt::PlainText);
    // A long path is shortened in its middle to the room there is (ShowFile).
    file_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(file_);
    // ShowFile also decides whether Start is enabled, so choosing or clearing the panel's file
    // takes effect at once.
    if (panel_->fileField)
        connect(panel_->fileField, &ui::BrowseEdit::textChanged, this, [this] { ShowFile(); });

    auto* portsLabel = new QLabel(T(kPorts));
    // Real check boxes: assistive technology sees each one's state and toggles it.
    ports_ = new QScrollArea;
    ports_->setAccessibleName(T(kPorts));
    ports_->setWidgetResizable(true);
    ports_->setMaximumHeight(90);
    ports_->setFrameShape(QFrame::StyledPanel);
    auto* portBoxes = new QWidget;
    portBoxes->setObjectName(QStringLiteral("portBoxes"));
    auto* portColumn = new QVBoxLayout(portBoxes);
    portColumn->setContentsMargins(4, 2, 4, 2);
    // The stretch stays the last item of the column and keeps the boxes at the top; RefreshPorts
    // inserts in front of it.
    portColumn->addStretch();
    ports_->setWidget(portBoxes);
    portsLabel->setBuddy(ports_);
    layout->addWidget(portsLabel);
    layout->addWidget(ports_);

    auto* form = new QFormLayout;
    // The form shows the label with its colon, while assistive technology gets the name without
    // it.
    auto field = [&](const char* label, QWidget* control) {
        control->setAccessibleName(FieldLabel(label));
        form->addRow(T(label), control);
    };
    store_ = new QLineEdit;
    store_->setPlaceholderText(T(kStoreDefault));
    field(kStore, store_);
    // The host name stands until LoadSettings finds a saved station.
    station_ = new QLineEdit(HostName());
    field(kStation, station_);
    serial_ = new QCheckBox(T(kSerial));
    serial_->setAccessibleName(T(kSerial));
    form->addRow(serial_);
    serialAddress_ = new QLineEdit;
    serialAddress_->setPlaceholderText(T(kAddressExample));
    field(kSerialAddress, serialAddress_);
    serialPool_ = new QLineEdit(QStringLiteral("default"));
    field(kSerialPool, serialPool_);
    serialFormat_ = new QLineEdit(QStringLiteral("u32le"));
    field(kSerialFormat, serialFormat_);
    serialStart_ = new QLineEdit;
    serialStart_->setPlaceholderText(T(kStartExample));
    field(kSerialStart, serialStart_);
    perBoard_ = new QLineEdit;
    field(kPerBoard, perBoard_);
    skipKnown_ = new QCheckBox(T(kSkipKnown));
    skipKnown_->setAccessibleName(T(kSkipKnown));
    form->addRow(skipKnown_);
    lot_ = new QLineEdit;
    field(kLot, lot_);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    start_ = new QPushButton(T(kStart));
    stop_ = new QPushButton(T(kStop));
    start_->setAccessibleName(T(kStart));
    stop_->setAccessibleName(T(kStop));
    // SetEditable switches this button on for a run and off again after it.
    stop_->setEnabled(false);
    // Return on a focused button presses it, as in a dialog.
    start_->setAutoDefault(true);
    stop_->setAutoDefault(true);
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(start_, &QPushButton::clicked, this, [this] { Start(); });
    connect(stop_, &QPushButton::clicked, this, [this] { Stop(); });

    tileArea_ = new QWidget;
    // PlaceTiles casts this layout to a grid, so it must stay one.
    tileArea_->setLayout(new QGridLayout);
    layout->addWidget(tileArea_);
    totalsLabel_ = new QLabel;
    totalsLabel_->setWordWrap(true);
    totalsLabel_->setTextFormat(Qt::PlainText);
    totalsLabel_->setAccessibleName(T(kTotalsName));
    layout->addWidget(totalsLabel_);

    auto* recordsLabel = new QLabel(T(kRecords));
    records_ = new QTableWidget(0, 6);
    QStringList headers;
    for (const char* column : kColumns)
        headers << QCoreApplication::translate(kColumnContext, column);
    records_->setHorizontalHeaderLabels(headers);
    records_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table (the arrows walk its cells), so Stop is reached from the keyboard.
    records_->setTabKeyNavigation(false);
    records_->verticalHeader()->setVisible(false);
    records_->horizontalHeader()->setStretchLastSection(true);
    // Each column as wide as what it holds, on one line; the reason takes the rest.
    records_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    records_->setWordWrap(false);
    // Row height follows the font: a font 16 pixels high gives rows of 22.
    records_->verticalHeader()->setDefaultSectionSize(records_->fontMetrics().height() + 6);
    // Room for the heading and six rows: with a heading of 24 pixels and rows of 22 that is 24 +
    // 132 + 4 = 160.
    records_->setMinimumHeight(records_->horizontalHeader()->sizeHint().height() +
                               6 * records_->verticalHeader()->defaultSectionSize() + 4);
    records_->setAccessibleName(T(kRecords));
    recordsLabel->setBuddy(records_);
    layout->addWidget(recordsLabel);
    layout->addWidget(records_, 1);

    // Started by Start; stopped by EndRun, or by Launch when nothing was started.
    drawTimer_ = new QTimer(this);
    drawTimer_->setInterval(kDrawInterval);
    connect(drawTimer_, &QTimer::timeout, this, &CProductionPane::Drain);
    // Runs apart from the draw timer, because records are also read when there is no run.
    // TakeRecords stops it once nothing is pending.
    recordsTimer_ = new QTimer(this);
    recordsTimer_->setInterval(kDrawInterval);
    connect(recordsTimer_, &QTimer::timeout, this, &CProductionPane::TakeRecords);
    // With no run and no reader yet, the counts are zero and the rates are dashes.
    DrawTotals();
    RefreshPorts();
    ShowFile();
}

namespace {
// Loading and saving share this group; changing the name would leave settings already saved
// behind.
const QString kSection = QStringLiteral("Production");
}  // namespace

// Ports must be read before RefreshPorts, which checks the boxes from them, and the fields before
// ReadRecords, which takes the store and station from them. The lot is neither saved nor loaded.
void CProductionPane::LoadSettings(QSettings& profile)
{
    profile.beginGroup(kSection);
    const QStringList ports = profile.value(QStringLiteral("Ports")).toStringList();
    // May hold keys of ports that are not plugged in now; they are checked again when the port
    // returns.
    checked_ = QSet<QString>(ports.begin(), ports.end());
    const std::pair<QLineEdit*, const char*> fields[] = {{store_, "Store"},
                                                         {station_, "Station"},
                                                         {serialAddress_, "SerialAddress"},
                                                         {serialPool_, "SerialPool"},
                                                         {serialFormat_, "SerialFormat"},
                                                         {serialStart_, "SerialStart"},
                                                         {perBoard_, "PerBoard"}};
    for (const auto& [field, key] : fields) {
        // Only a key that is present replaces the text, so a first start keeps the constructor's
        // station, pool and format. A text saved empty does replace them.
        const QVariant value = profile.value(QLatin1String(key));
        if (value.isValid())
            field->setText(value.toString());
    }
    serial_->setChecked(profile.value(QStringLiteral("Serial"), false).toBool());
    skipKnown_->setChecked(profile.value(QStringLiteral("SkipKnown"), false).toBool());
    profile.endGroup();
    RefreshPorts();
    ReadRecords();
}

// Shows the records of earlier runs before a new one begins. It makes a reader only when there is
// none; Launch later replaces it with one for the run's own store, station and lot.
void CProductionPane::ReadRecords()
{
    if (Running() || reader_)
        return;
    const QString text = store_->text().trimmed();
    QString station = station_->text().trimmed();
    if (station.isEmpty())
        station = HostName();
    // Reading makes no store: one that is not there holds no records yet.
    if (!production::StoreExists(text.toStdString()))
        return;
    reader_ = std::make_unique<RecordReader>(text.toStdString(), station.toStdString(),
                                             lot_->text().trimmed().toStdString());
    // No Request is needed: a new reader reads once by itself, and the timer only has to collect
    // the rows.
    recordsTimer_->start();
}

void CProductionPane::SaveSettings(QSettings& profile) const
{
    profile.beginGroup(kSection);
    QStringList ports(checked_.begin(), checked_.end());
    // A set has no fixed order; sorting writes the same choice the same way each time.
    ports.sort();
    profile.setValue(QStringLiteral("Ports"), ports);
    const std::pair<QLineEdit*, const char*> fields[] = {{store_, "Store"},
                                                         {station_, "Station"},
                                                         {serialAddress_, "SerialAddress"},
                                                         {serialPool_, "SerialPool"},
                                                         {serialFormat_, "SerialFormat"},
                                                         {serialStart_, "SerialStart"},
                                                         {perBoard_, "PerBoard"}};
    // The store is written along with the others, so the removal below must come after this loop.
    for (const auto& [field, key] : fields)
        profile.setValue(QLatin1String(key), field->text());
    // A store's password is not written to the profile: a field that hides one is not kept.
    if (!storeTyped_.empty() && store_->text().toStdString() == storeShown_)
        profile.remove(QStringLiteral("Store"));
    profile.setValue(QStringLiteral("Serial"), serial_->isChecked());
    profile.setValue(QStringLiteral("SkipKnown"), skipKnown_->isChecked());
    profile.endGroup();
}

// Shows the panel's file and sets the state of Start, so it is called again whenever the file, the
// width or the run changes.
void CProductionPane::ShowFile()
{
    const QString file = panel_->fileField ? panel_->fileField->Text().trimmed() : QString();
    const QString label = T(kFile);
    // A label ending in an ASCII colon needs a space before the path; the full-width colon brings
    // its own room.
    const QString full = label + (label.endsWith(u':') ? QStringLiteral(" ") : QString()) +
                         (file.isEmpty() ? T(kNoFile) : file);
    file_->setToolTip(full);
    // At least 40 pixels are assumed, so a label that has no width yet is not shortened to
    // nothing. The tooltip keeps the full path.
    file_->setText(file_->fontMetrics().elidedText(full, Qt::ElideMiddle,
                                                   std::max(file_->contentsRect().width(), 40)));
    start_->setEnabled(!Running() && !file.isEmpty());
}

CProductionPane::~CProductionPane()
{
    // A window that closes mid-run stops its boards between blocks.
    if (run_) {
        // Each worker and the store are told to stop before the first join, so the boards end side
        // by side instead of one after another.
        run_->RequestStop();
        for (auto& worker : workers_)
            worker->CancelNow();
        store_records_->Cancel();
        for (auto& worker : workers_)
            worker->Join();
    }
    reader_.reset();
}

// A port with a by-id path keeps its check when it moves from ttyUSB0 to ttyUSB1. One without is
// known by its device path alone.
QString CProductionPane::PortKey(const PortInfo& port)
{
    // The identity the port is reopened by, which also keeps its check while it is away.
    return QString::fromStdString(port.virtualChip         ? port.announcement
                                  : !port.byIdPath.empty() ? port.byIdPath
                                                           : port.devicePath);
}

void CProductionPane::RefreshPorts()
{
    // The choice is kept in checked_ and not in the boxes, so it outlives them.
    for (QCheckBox* box : portBoxes_)
        delete box;
    portBoxes_.clear();
    // portBoxes_ is refilled in the order of this list; Start pairs the two by index.
    listed_ = ListSerialPorts();
    auto* column = static_cast<QVBoxLayout*>(ports_->widget()->layout());
    for (const PortInfo& port : listed_) {
        // The name the panel's list shows, then the stable name that tells the fixture.
        QString label = QString::fromStdString(port.name);
        // Only the part after the last slash is added: a link ending in /chipA gives "(chipA)"
        // after the name.
        if (port.virtualChip && !port.link.empty()) {
            label += QStringLiteral("  (") + QString::fromStdString(port.link).section(u'/', -1) +
                     QLatin1Char(')');
        } else if (port.virtualChip) {
            // The announcement's file name up to its first dot names the chip: chip1.json gives
            // chip1.
            const QString file = QString::fromStdString(port.announcement).section(u'/', -1);
            label += QStringLiteral("  (") + T(kVirtualChip).arg(file.section(u'.', 0, 0)) +
                     QLatin1Char(')');
        } else if (!port.byIdPath.empty()) {
            label += QStringLiteral("  (") +
                     QString::fromStdString(port.byIdPath).section(u'/', -1) + QLatin1Char(')');
        }
        auto* box = new QCheckBox(label);
        box->setAccessibleName(label);
        box->setToolTip(PortToolTip(port));
        // Set before the signal is connected, so restoring a check does not run the handler.
        box->setChecked(checked_.contains(PortKey(port)));
        // Copied into the handler, since the port it came from belongs to listed_ and goes with
        // the next refresh.
        const QString key = PortKey(port);
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
            if (on)
                checked_.insert(key);
            else
                checked_.remove(key);
        });
        // Goes in front of the closing stretch: with only the stretch there the first box gets
        // index 0, the next one index 1.
        column->insertWidget(column->count() - 1, box);
        portBoxes_.push_back(box);
    }
    // A device change during a run rebuilds the boxes but must not unlock the list.
    ports_->setEnabled(!Running());
}

void CProductionPane::Box(const char* text, const std::string& detail)
{
    Box(T(text), detail);
}

void CProductionPane::Box(const QString& text, const std::string& detail)
{
    Message m;
    m.text = text.toStdString();
    m.caption = kAppTitle;
    m.icon = MessageIcon::Exclamation;
    m.detail = detail;
    owner_.ShowMessage(m);
}

// Names a field as the form labels it, so that the message points to a control the user can see.
std::string CProductionPane::FieldName(production::RequestField field) const
{
    switch (field) {
    case production::RequestField::SerialAt:
        return FieldLabel(kSerialAddress).toStdString();
    case production::RequestField::SerialStart:
        return FieldLabel(kSerialStart).toStdString();
    case production::RequestField::SerialFormat:
        return FieldLabel(kSerialFormat).toStdString();
    // The form has no field for the timeout, so an error in it is shown under the per-board
    // program.
    case production::RequestField::PerBoardTimeout:
        return FieldLabel(kPerBoard).toStdString();
    // Fields without a control of their own go by the key the production code gives them.
    default:
        return std::string(production::FieldKey(field));
    }
}

void CProductionPane::SetEditable(bool editable)
{
    for (QWidget* w : std::initializer_list<QWidget*>{ports_, store_, station_, serial_,
                                                      serialAddress_, serialPool_, serialFormat_,
                                                      serialStart_, perBoard_, skipKnown_, lot_})
        w->setEnabled(editable);
    // Asked before the buttons change, because Qt moves the focus away from a widget that is
    // disabled.
    const bool hadFocus = start_->hasFocus() || stop_->hasFocus();
    stop_->setEnabled(!editable);
    // Start needs a file as well as an idle pane, so ShowFile decides about it.
    ShowFile();
    // The focus stays on the buttons rather than falling into the table.
    if (hadFocus)
        (editable ? start_ : stop_)->setFocus();
}

// Returns true once the store is being opened; Launch does the rest. Each refusal comes before the
// ports are borrowed, so there is nothing to give back on return.
bool CProductionPane::Start()
{
    if (Running())
        return false;
    if (panel_->Busy() || panel_->fields.connecting) {
        Box(kPanelBusy);
        return false;
    }
    std::vector<std::pair<QString, PortInfo>> chosen;  // name, as discovery listed it
    // Box and port share an index. The port's details are copied, so a later refresh of the list
    // does not change the run.
    for (std::size_t i = 0; i < portBoxes_.size() && i < listed_.size(); ++i) {
        if (portBoxes_[i]->isChecked())
            chosen.emplace_back(QString::fromStdString(listed_[i].name), listed_[i]);
    }
    if (chosen.empty()) {
        Box(kNoPort);
        return false;
    }

    // The panel's job: its file, its option bytes when 编程Options is checked, Go when it is
    // to run the program; production always verifies.
    panel_->UpdateData(true);
    production::JobRequest request;
    request.file = panel_->FileFieldText();
    auto* rates = panel_->GetDlgItem<QComboBox>(CDlgProgramView::IDC_RATE);
    request.baud = ui::GetComboEditText(rates).toUInt();
    // Text that is not a number converts to 0 and falls back to 115200.
    if (request.baud == 0)
        request.baud = 115200;
    // A negative value, as with nothing selected, counts as mode 0.
    request.resetMode = static_cast<ResetMode>(std::max(0, panel_->SelectedResetMode()));
    request.loop = true;
    request.go = panel_->fields.runAfterProgramming != 0;
    if (panel_->fields.programOptions) {
        const OptionSettings& settings = panel_->Options();
        if (settings.readProtection == 2) {
            Message ask;
            ask.text = op_texts::Tr(op_texts::kLevel2Warning);
            ask.caption = kAppTitle;
            ask.buttons = MessageButtons::YesNo;
            ask.icon = MessageIcon::Exclamation;
            ask.defaultAnswer = MessageAnswer::No;
            // Level 2 goes ahead only on a clear Yes, with No as the default answer; lockForever
            // is set nowhere else here.
            if (owner_.ShowMessage(ask) != MessageAnswer::Yes)
                return false;
            request.lockForever = true;
        }
        request.optionBytes = Pair16Image(EncodeOptionBytes(settings));
    }
    request.station = station_->text().trimmed().toStdString();
    request.skipKnown = skipKnown_->isChecked();
    request.lot = lot_->text().trimmed().toStdString();
    request.perBoard = perBoard_->text().trimmed().toStdString();
    // Left unset when the box is not checked. The pool's name is not part of the request; it goes
    // into the store settings below.
    if (serial_->isChecked())
        request.serial =
            production::JobRequest::Serial{serialAddress_->text().trimmed().toStdString(),
                                           serialStart_->text().trimmed().toStdString(),
                                           {},
                                           serialFormat_->text().trimmed().toStdString()};
    production::PreparedJob prepared;
    try {
        prepared = production::PrepareJob(request);
    } catch (const production::RequestError& e) {
        // Describe asks FieldName for the label of the field at fault, so the detail speaks in the
        // form's own words.
        Box(e.Field() == production::RequestField::File ? kNoFirmware : kBadSerial,
            e.Describe([this](production::RequestField field) { return FieldName(field); }));
        return false;
    }
    production::Job job = std::move(prepared.job);
    // Travels apart from the job: it is handed to the pool when the store opens.
    const std::optional<std::uint64_t> firstSerial = prepared.serialStart;

    production::StoreRecords::Settings settings;
    // After an earlier Start the field may show the printable form. While that text stands
    // unchanged the typed one is used; once it is edited, the new text counts.
    settings.url = store_->text().trimmed().toStdString();
    // The field shows the store as it may be printed; what was typed stays behind it.
    if (!storeTyped_.empty() && settings.url == storeShown_)
        settings.url = storeTyped_;
    try {
        const std::string shown = production::store::StoreUrl::Parse(settings.url).display;
        // A name whose printable form equals what was typed has nothing to hide and stays as it
        // is, as does the empty field.
        if (!settings.url.empty() && shown != settings.url) {
            storeTyped_ = settings.url;
            storeShown_ = shown;
            store_->setText(QString::fromStdString(shown));
        }
    } catch (const std::exception&) {
        // Not a store's name: the open below says so.
    }
    // Taken from the prepared job, so that the store, the run and the reader work with the same
    // station.
    settings.station = job.station;
    // An empty field leaves the pool that Settings starts with.
    if (!serialPool_->text().trimmed().isEmpty())
        settings.pool = serialPool_->text().trimmed().toStdString();

    // One owner of the ports at a time: the panel lets go of its port and opens none meanwhile.
    panel_->LendPorts(true);
    // Kept as a member because Launch needs it at a later timer tick. The station had to be read
    // from the job before this move.
    job_ = std::move(job);
    chosen_ = std::move(chosen);
    // From here chosen_, tiles_, states_ and tileWidgets_ share one index, which is also the
    // worker's number. The tiles of the last run stay on view until this point.
    tiles_.clear();
    states_.assign(chosen_.size(), {});
    for (QWidget* w : tileWidgets_)
        w->deleteLater();
    tileWidgets_.clear();
    for (std::size_t i = 0; i < chosen_.size(); ++i) {
        tiles_.push_back({chosen_[i].first, T(kOpeningStore), {}, Tile::Neutral});
        auto* tile = new QWidget;
        tile->setObjectName(QStringLiteral("tile%1").arg(i));
        // Without it the background colour DrawTiles sets would not be painted.
        tile->setAutoFillBackground(true);
        auto* v = new QVBoxLayout(tile);
        // Port names and the per-board program's words are outside text: never markup.
        auto* name = new QLabel(chosen_[i].first);
        name->setTextFormat(Qt::PlainText);
        auto* state = new QLabel;
        state->setTextFormat(Qt::PlainText);
        // DrawTiles looks up the two labels by the names "state" and "detail".
        state->setObjectName(QStringLiteral("state"));
        QFont big = state->font();
        big.setPixelSize(28);
        big.setBold(true);
        state->setFont(big);
        auto* detail = new QLabel;
        detail->setTextFormat(Qt::PlainText);
        detail->setObjectName(QStringLiteral("detail"));
        detail->setWordWrap(true);
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        v->addWidget(name);
        v->addWidget(state);
        v->addWidget(detail);
        tile->setAccessibleName(chosen_[i].first);
        tileWidgets_.push_back(tile);
    }
    // PlaceTiles skips its work when the number of columns is unchanged. It never picks 0, so this
    // makes it lay out the new tiles.
    tileColumns_ = 0;
    PlaceTiles();
    totals_ = {};
    problem_.clear();
    finished_ = 0;
    stopClicks_ = 0;
    // The real name, which the field may no longer show.
    storeUrl_ = settings.url;
    // The opening starts here on its own thread; the draw timer started below notices when it is
    // done.
    opening_ = std::make_unique<Opening>(settings, job_.serial.has_value(), firstSerial);
    SetEditable(false);
    DrawTiles();
    DrawTotals();
    drawTimer_->start();
    return true;
}

// Second half of Start, called by Drain when the store has opened or failed. It either starts the
// workers or puts the pane back as it was.
void CProductionPane::Launch()
{
    // Taken out of opening_ at once, so that Stop and Drain no longer see an opening. The local
    // object joins the thread on return and, if nothing starts, drops the store with it.
    const std::unique_ptr<Opening> opened = std::move(opening_);
    const std::string error = opened->error_;
    // Only a run that goes ahead replaces the reader; otherwise the earlier one and its records
    // stay.
    if (error.empty() && stopClicks_ == 0) {
        reader_ = std::make_unique<RecordReader>(storeUrl_, job_.station, job_.lot);
        recordsTimer_->start();
    }
    if (!error.empty() || stopClicks_ > 0) {
        // Nothing was started.
        drawTimer_->stop();
        for (Tile& tile : tiles_)
            tile = {tile.port, T(kStopped), {}, Tile::Neutral};
        DrawTiles();
        SetEditable(true);
        panel_->LendPorts(false);
        DrawTotals();
        // Whoever has already pressed Stop gets no box about the store. It comes after the
        // controls and ports are back in order.
        if (!error.empty() && stopClicks_ == 0)
            Box(opened->badSerial_ ? kBadSerial : kStoreFailed, error);
        // Sent here too, so that a listener waiting for the end hears of a run that never began.
        emit runEnded();
        return;
    }
    // Each object is handed the ones made before it: the store and the queue go to live_, live_ to
    // run_, run_ to the workers. EndRun takes them down with the users first.
    store_records_ = std::move(opened->records_);
    events_ = std::make_unique<Events>();
    std::vector<std::string> portNames;
    for (const auto& chosenPort : chosen_)
        portNames.push_back(chosenPort.first.toStdString());
    // Without serial numbers the last argument is null, here and for the run below.
    live_ = std::make_unique<production::LiveState>(storeUrl_, job_, portNames, *events_,
                                                    *store_records_,
                                                    job_.serial ? store_records_.get() : nullptr);
    run_ = std::make_unique<production::Run>(job_, *live_, live_.get(),
                                             job_.serial ? live_.get() : nullptr);
    for (Tile& tile : tiles_)
        tile.state = T(kWaitingForBoard);
    // Taken after the store has opened, so the hourly rate leaves that wait out. A steady clock is
    // not moved by a change of the system time.
    started_ = std::chrono::steady_clock::now();
    // Worker i serves chosen_[i], and Apply uses the worker number in an event as the index of its
    // tile.
    for (std::size_t i = 0; i < chosen_.size(); ++i)
        workers_.push_back(std::make_unique<production::Worker>(
            *run_, i, chosen_[i].first.toStdString(),
            std::make_unique<production::DiscoveredPortAccess>(chosen_[i].second)));
    for (auto& worker : workers_)
        worker->Start();
    DrawTiles();
    DrawTotals();
}

// Only asks; the run ends in Drain once each worker has reported Finished. The first click lets
// the boards in hand finish, a second one cancels the workers and the store.
void CProductionPane::Stop()
{
    if (opening_) {
        ++stopClicks_;  // nothing starts once the store is open
        DrawTotals();
        return;
    }
    if (!run_)
        return;
    if (++stopClicks_ == 1) {
        run_->RequestStop();
    } else {
        for (auto& worker : workers_)
            worker->CancelNow();
        store_records_->Cancel();
    }
    DrawTotals();
}

// One tick: starts the run if the store is ready, applies the waiting events, then draws once
// however many there were.
void CProductionPane::Drain()
{
    if (opening_ && opening_->Done())
        Launch();
    // Null while the store is opening, and after a Launch that started nothing.
    if (!events_)
        return;
    std::deque<production::WorkerEvent> events = events_->Take();
    for (const production::WorkerEvent& event : events)
        Apply(event);
    if (!events.empty() || finished_ == workers_.size()) {
        DrawTiles();
        DrawTotals();
    }
    // With three workers, the tick that applies the third Finished draws the last state and then
    // ends the run. Results a worker posted earlier have been applied by then.
    if (run_ && finished_ == workers_.size())
        EndRun();
}

// Changes only the tile, the port's state and the counters; Drain does the drawing.
void CProductionPane::Apply(const production::WorkerEvent& e)
{
    // Guards the two lookups below, as states_ has the same length as tiles_.
    if (e.worker >= tiles_.size())
        return;
    Tile& tile = tiles_[e.worker];
    PortState& port = states_[e.worker];
    using production::WorkerEvent;
    using production::WorkerState;
    switch (e.kind) {
    case WorkerEvent::State:
        switch (e.state) {
        case WorkerState::WaitingForPort:
            Waiting(tile, port, kWaitingForPort, {});
            break;
        case WorkerState::PortRefused:
            Waiting(tile, port, kPortRefused, Utf8(e.text));
            break;
        case WorkerState::PortReplaced:
            Waiting(tile, port, kPortReplaced, Utf8(e.text));
            break;
        case WorkerState::WaitingForBoard:
            Waiting(tile, port, kWaitingForBoard, {});
            break;
        case WorkerState::Programming:
            // A new board begins: the colour and detail of the last one go, and clearing the
            // port's state stops Waiting from bringing its result back.
            tile = {tile.port, T(kConnecting), {}, Tile::Neutral};
            port = {};
            break;
        case WorkerState::ReadUnprotect:
        case WorkerState::WriteUnprotect:
            tile.state = T(kUnprotecting);
            break;
        case WorkerState::WaitingForStore:
            // Whole seconds, cut and not rounded: 12.9 s waited of 60 shows as 12 s / 60 s.
            tile.state =
                T(kWaitingForStore)
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(e.waited).count())
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(e.budget).count());
            break;
        case WorkerState::RemoveBoard:
            Waiting(tile, port, kRemoveBoard, {});
            break;
        }
        break;
    case WorkerEvent::Plan:
        break;
    case WorkerEvent::Progress: {
        // Multiplied before dividing: 512 of 2048 gives 51200 / 2048 = 25. The cut means 999 of
        // 1000 shows 99, and an unknown total shows 0.
        const int percent =
            e.progress.total ? static_cast<int>(e.progress.done * 100 / e.progress.total) : 0;
        // Replaces the whole state, so the last board's result is dropped here as well.
        port = {percent, e.progress.phase, {}};
        switch (e.progress.phase) {
        case device::Phase::Connect:
            tile.state = T(kConnecting);
            break;
        case device::Phase::Unprotect:
            tile.state = T(kUnprotecting);
            break;
        case device::Phase::Erase:
            tile.state = T(kErasing);
            break;
        case device::Phase::Write:
            tile.state = T(kWriting).arg(percent);
            break;
        case device::Phase::Verify:
        case device::Phase::Read:
            tile.state = T(kVerifying).arg(percent);
            break;
        case device::Phase::Options:
            tile.state = T(kWritingOptions);
            break;
        case device::Phase::Go:
            tile.state = T(kStarting);
            break;
        }
        break;
    }
    case WorkerEvent::Board: {
        const production::BoardReport& r = e.report;
        const QString uid = Utf8(r.uid);
        switch (r.outcome) {
        case production::BoardResult::Pass:
            ++totals_.passed;
            // 12.34 seconds with serial 1007 reads "PASS 12.3 s  #1007".
            tile.state = QStringLiteral("PASS %1 s").arg(r.seconds, 0, 'f', 1);
            if (r.serial)
                tile.state += QStringLiteral("  #%1").arg(*r.serial);
            tile.colour = Tile::Green;
            tile.detail = uid;
            break;
        case production::BoardResult::Fail:
            ++totals_.failed;
            tile.state = QStringLiteral("FAIL");
            tile.colour = Tile::Red;
            tile.detail =
                Utf8(r.failure) + (uid.isEmpty() ? QString() : QStringLiteral("\n") + uid);
            break;
        case production::BoardResult::Skip:
            ++totals_.skipped;
            tile.state = QStringLiteral("SKIP");
            tile.colour = Tile::Neutral;
            tile.detail = uid;
            break;
        // Moves no counter, so the yield is not touched.
        case production::BoardResult::Untouched:
            // Not a failed board: it was left as it came.
            tile.state = QStringLiteral("LEFT");
            tile.colour = Tile::Neutral;
            tile.detail =
                Utf8(r.failure) + (uid.isEmpty() ? QString() : QStringLiteral("\n") + uid);
            break;
        }
        port.result = tile.detail;
        // The time is added even when there is no other detail, so the result of a finished board
        // is never empty. Waiting relies on this to tell whether there is one to keep.
        port.result += (port.result.isEmpty() ? QString() : QStringLiteral("\n")) +
                       QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
        tile.detail = port.result;
        RequestRecords();
        break;
    }
    case WorkerEvent::Problem:
        problem_ = Utf8(e.text);
        // A problem of kind Port concerns this port alone and goes on its tile; the other kinds
        // ask the whole run to stop.
        if (e.problem != WorkerEvent::ProblemKind::Port && run_)
            run_->RequestStop();
        else
            tile.detail = Utf8(e.text);
        break;
    case WorkerEvent::Finished:
        ++finished_;
        // A green or red tile keeps its last result after the run; a neutral one, which includes
        // SKIP and LEFT, turns to stopped.
        if (tile.colour == Tile::Neutral) {
            tile.state = T(kStopped);
            tile.detail.clear();
        }
        break;
    }
}

// Without a result the tile shows just the waiting state. With one, only the detail changes, and
// it is built anew from port.result each time, so waiting lines do not pile up when the states
// alternate.
void CProductionPane::Waiting(Tile& tile, const PortState& port, const char* state,
                              const QString& why)
{
    if (port.result.isEmpty()) {
        tile = {tile.port, T(state), why, Tile::Neutral};
        return;
    }
    // The last result stays in large letters, with its time, until the next board begins; what
    // the port waits for goes under it.
    tile.detail = port.result + QLatin1Char('\n') + T(state) +
                  (why.isEmpty() ? QString() : QStringLiteral(": ") + why);
}

// Null for an index without a tile. After a run its tiles can still be reached until the next
// Start.
QWidget* CProductionPane::TileWidget(int index) const
{
    return index >= 0 && index < static_cast<int>(tileWidgets_.size())
               ? tileWidgets_[static_cast<std::size_t>(index)]
               : nullptr;
}

void CProductionPane::DrawTiles()
{
    ++draws_;
    for (std::size_t i = 0; i < tiles_.size() && i < tileWidgets_.size(); ++i) {
        const Tile& t = tiles_[i];
        QWidget* w = tileWidgets_[i];
        w->findChild<QLabel*>(QStringLiteral("state"))->setText(t.state);
        w->findChild<QLabel*>(QStringLiteral("detail"))->setText(t.detail);
        // Gives assistive technology the state in words, since the colour alone would not tell it.
        w->setAccessibleDescription(t.state);
        QPalette palette = w->palette();
        // Neutral takes the palette's own base colour, so a tile that was green or red returns to
        // the normal look.
        palette.setColor(QPalette::Window, t.colour == Tile::Green ? QColor(0x2E, 0xA0, 0x43)
                                           : t.colour == Tile::Red ? QColor(0xD0, 0x30, 0x30)
                                                                   : palette.color(QPalette::Base));
        palette.setColor(QPalette::WindowText,
                         t.colour == Tile::Neutral ? palette.color(QPalette::Text) : Qt::white);
        w->setPalette(palette);
    }
    // New text can make a tile wider, which may change how many fit in a row.
    PlaceTiles();
}

void CProductionPane::DrawTotals()
{
    // Skipped boards count neither for the yield nor for the rate: 18 passed, 2 failed and 5
    // skipped give 20 boards and 90.0%.
    const int boards = totals_.passed + totals_.failed;
    // Zero without a run, so the hourly rate becomes a dash once EndRun has dropped it. During a
    // run, 20 boards in half an hour give 40.
    const double hours =
        run_ ? std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() /
                   3600.0
             : 0;
    const QString yield =
        boards ? QStringLiteral("%1%").arg(100.0 * totals_.passed / boards, 0, 'f', 1)
               : QStringLiteral("-");
    const QString perHour =
        hours > 0 && boards ? QString::number(boards / hours, 'f', 0) : QStringLiteral("-");
    // Yield and rate go in together: the yield ends in a percent sign, and a single call does not
    // search inserted text for further places.
    QString text =
        T(kTotals).arg(totals_.passed).arg(totals_.failed).arg(totals_.skipped).arg(yield, perHour);
    if (const auto passed = reader_ ? reader_->LotPassed() : std::nullopt)
        text += QLatin1Char('\n') + T(kLotCount).arg(lot_->text().trimmed()).arg(*passed);
    // A problem takes precedence over the stopping line and stays on view until the next Start
    // clears it.
    if (!problem_.isEmpty())
        text += QLatin1Char('\n') + T(kRunStopped).arg(problem_);
    else if (stopClicks_ > 0 && Running())
        text += QLatin1Char('\n') + T(kStopping);
    totalsLabel_->setText(text);
}

void CProductionPane::EndRun()
{
    drawTimer_->stop();
    // Each worker has already reported Finished, so the joins are short. They must come before the
    // run, the store and the queue are dropped, which the threads use.
    for (auto& worker : workers_)
        worker->Join();
    workers_.clear();
    run_.reset();
    live_.reset();
    store_records_.reset();
    events_.reset();
    // One last read; the reader does not depend on the run's objects and stays after it.
    RequestRecords();
    SetEditable(true);
    // Only after the workers are gone, so that the ports never have two owners.
    panel_->LendPorts(false);
    DrawTotals();
    // Sent last, when a listener finds the pane at rest.
    emit runEnded();
}

void CProductionPane::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    ShowFile();
    PlaceTiles();
}

void CProductionPane::PlaceTiles()
{
    // As many tiles side by side as the pane's width holds, at most four: the tiles follow the
    // pane's width rather than setting it.
    auto* grid = static_cast<QGridLayout*>(tileArea_->layout());
    // The widest tile sets the width for the whole grid, with 160 pixels as the least.
    int tileWidth = 160;
    for (QWidget* tile : tileWidgets_)
        tileWidth = std::max(tileWidth, tile->minimumSizeHint().width());
    // The viewport's width, not the tile area's: that one grows with the tiles it holds.
    const auto* scroll = findChild<QScrollArea*>(QStringLiteral("productionScroll"));
    const QMargins outer = scroll->widget()->layout()->contentsMargins();
    const QMargins margins = grid->contentsMargins();
    const int room = scroll->viewport()->width() - outer.left() - outer.right() - margins.left() -
                     margins.right();
    // One spacing is added to the room because n tiles have n - 1 gaps. With 500 pixels, tiles of
    // 160 and gaps of 6, 506 / 166 gives 3 columns; a room of 100 would give 0 and is raised to 1.
    const int columns = std::clamp(
        (room + grid->horizontalSpacing()) / (tileWidth + grid->horizontalSpacing()), 1, 4);
    // Saves a new layout at each drawing and each small change of width.
    if (columns == tileColumns_)
        return;
    tileColumns_ = columns;
    for (QWidget* tile : tileWidgets_)
        grid->removeWidget(tile);
    for (std::size_t i = 0; i < tileWidgets_.size(); ++i) {
        const int at = static_cast<int>(i);
        // In three columns, tile 5 goes to row 1, column 2, both counted from 0.
        grid->addWidget(tileWidgets_[i], at / columns, at % columns);
    }
}

void CProductionPane::RequestRecords()
{
    if (!reader_)
        return;
    reader_->Request();
    // The timer may have stopped after the last rows, so each request starts it again.
    recordsTimer_->start();
}

void CProductionPane::TakeRecords()
{
    std::vector<RecordRow> rows;
    if (reader_ && reader_->TakeRows(rows)) {
        ShowRecords(rows);
        DrawTotals();  // the lot's count came with them
    }
    // Asked after TakeRows: rows that arrive between the two calls still count as pending and are
    // shown at the next tick. After a failed read nothing is pending, and the old rows stay.
    if (!reader_ || !reader_->Pending())
        recordsTimer_->stop();
}

void CProductionPane::ShowRecords(const std::vector<RecordRow>& rows)
{
    // Also removes rows left over from a longer list.
    records_->setRowCount(static_cast<int>(rows.size()));
    // Newest first.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The last row read goes on top: of three rows, table row 0 shows rows[2].
        const RecordRow& r = rows[rows.size() - 1 - i];
        const QString cells[] = {QDateTime::fromMSecsSinceEpoch(r.whenMs).toString(
                                     QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                 Utf8(r.port),
                                 Utf8(r.uid),
                                 r.serial ? QString::number(*r.serial) : QString(),
                                 ResultText(r.outcome),
                                 Utf8(r.failure)};
        // The table owns the new items and deletes the ones they replace.
        for (std::size_t c = 0; c < std::size(cells); ++c)
            records_->setItem(static_cast<int>(i), static_cast<int>(c),
                              new QTableWidgetItem(cells[c]));
    }
    emit recordsShown();
}
