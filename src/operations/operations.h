// The window's device operations: connect and device information, the job runner, programming,
// erase, read-back and save, as adapters over the device core.
//
// Offers: the output-log modes; JobHost, the narrow view of the panel that the block jobs use
// (the link, the progress bar, the log); ProgramPanel, the panel as the operations see it (its
// fields, its controls' choices, the lock, the pages, the message and save-file seams, the wait
// for a worker); the block progress rule, WriteMemoryBlocks and ReadMemoryBlocks; JobRunner; and
// the operations themselves in namespace ops, which the panel's handlers call. Every command goes
// through a device::Session; these functions turn its results and events into the window's texts,
// pages and progress positions.
// Called by: the program panel (the app), the end-to-end tests and the benchmark, which implement
// ProgramPanel without a window.
// Threads: the operations run on the UI thread; the programming job, the erase and the block jobs
// run on one worker thread while the UI thread waits in ProgramPanel::WaitForJob. A job reaches
// the panel only through JobHost, whose calls the panel carries out on its UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/message.h"
#include "common/texts.h"
#include "device/device.h"
#include "images/images.h"
#include "options/options.h"
#include "protocol/protocol.h"

// ---- The output log ---------------------------------------------------------------------------
enum OutputMode : int { OutputClear = 0, OutputEntry = 1, OutputInline = 2 };

// ---- The system's texts of the device operations -----------------------------------------------
namespace op_texts {
inline constexpr const char* kConnectAttempt = KELBRI_TEXT("operations", "开始连接 ... %d ，");
inline constexpr const char* kSucceeded = KELBRI_TEXT("operations", "成功");
inline constexpr const char* kConnectFailed = KELBRI_TEXT("operations", "连接失败");
inline constexpr const char* kCancelled = KELBRI_TEXT("operations", "取消");
inline constexpr const char* kVersion = KELBRI_TEXT("operations", "BootLoader版本：%d.%d");
inline constexpr const char* kReadProtected = KELBRI_TEXT("operations", "芯片读保护");
inline constexpr const char* kChipId = KELBRI_TEXT("operations", "芯片ID：%04X");
inline constexpr const char* kOptionsLine = "Options : ";
inline constexpr const char* kIdLine = "ID : ";
inline constexpr const char* kFlashSizeLine = "Flash size : ";
inline constexpr const char* kDone = KELBRI_TEXT("operations", "完成");
inline constexpr const char* kFailed = KELBRI_TEXT("operations", "失败");
inline constexpr const char* kErasing = KELBRI_TEXT("operations", "擦除 ... ");
inline constexpr const char* kWritingFlash = KELBRI_TEXT("operations", "烧录Flash ... ");
inline constexpr const char* kWritingOptions = KELBRI_TEXT("operations", "烧录Options ... ");
inline constexpr const char* kReadingFlash = KELBRI_TEXT("operations", "读FLASH ... ");
inline constexpr const char* kGoFailed = KELBRI_TEXT("operations", "运行失败");
inline constexpr const char* kVerifyDifference =
    KELBRI_TEXT("operations", "地址%08X烧录错误：%02X(Write) -- %02X(Read) ");
inline constexpr const char* kNoFile = KELBRI_TEXT("operations", "请先导入烧录文件");
inline constexpr const char* kWriteProtectedFlashOnly =
    KELBRI_TEXT("operations", "芯片写保护，不能单独编程FALSH");
// The dialog shows one option layout; a chip of another line keeps its option bytes.
inline constexpr const char* kOptionLayoutRefused =
    KELBRI_TEXT("operations", "此芯片的Options格式（%s）与选项对话框不同，不能在此编程Options");
inline constexpr const char* kThreadFailed = KELBRI_TEXT("operations", "创建线程失败!");
inline constexpr const char* kLevel2Warning = KELBRI_TEXT(
    "operations", "读保护级别2将永久锁定芯片，之后不能再读写Flash和Options。确定要继续吗？");
inline constexpr const char* kReplaceQuestion =
    KELBRI_TEXT("operations", "%s 已经存在，要替换它吗？");
inline constexpr const char* kReplaceCaption = KELBRI_TEXT("operations", "文件覆盖询问");
inline constexpr const char* kSaveFilter = "BIN Files (*bin)|*bin|HEX File (*hex)|*hex||";

// The window's rendering of one of these texts in its language; the text itself until the window
// sets one. Set once at start-up, before any job; block jobs call Tr from their worker.
using Translation = std::string (*)(const char* text);
void SetTranslation(Translation translation);
std::string Tr(const char* text);
// For the texts that are printf formats: the translation when its conversions (%d, %04X, %s...)
// are those of the text, in order; else the text itself, so that a catalogue can never hand
// printf a conversion its arguments do not have.
std::string TrFormat(const char* text);
// Why `translated` may not stand for the printf text `text` (their conversions differ), or empty.
std::string PlaceholderMismatch(const char* text, const std::string& translated);
// Every text of this layer that is a printf format, for a catalogue's check when it loads.
inline constexpr const char* kFormatTexts[] = {kConnectAttempt, kVersion, kChipId,
                                               kVerifyDifference, kReplaceQuestion};
}  // namespace op_texts

// ---- What a block job sees of the panel --------------------------------------------------------
class JobHost {
public:
    virtual ~JobHost() = default;
    virtual IspLink& Link() = 0;
    // Both return only once the UI thread has carried them out, so the display is current after
    // every block and the log has one writer at a time.
    virtual void SetProgress(int position) = 0;
    virtual void AppendOutput(const std::string& text, OutputMode mode) = 0;
    // A token that stops a job between blocks (a closing window); none by default.
    virtual const device::CancelToken* Cancellation() { return nullptr; }
};

// The progress bar position after the block at byte offset `offset` of a job over `count` bytes.
int BlockProgressPosition(std::int32_t offset, std::int32_t count);

// Writes `count` bytes from `data` to `address` on, in blocks of up to 256, each read back and
// compared when `verify` is set. Every failure ends the log's line with "失败"; a difference adds
// its address entry.
bool WriteMemoryBlocks(bool verify, std::uint32_t address, std::int32_t count,
                       const std::uint8_t* data, JobHost& host);
// Reads `count` bytes from `address` on into `dest`, in blocks of up to 256.
bool ReadMemoryBlocks(std::uint32_t address, std::int32_t count, std::uint8_t* dest, JobHost& host);

// ---- The panel as the operations see it --------------------------------------------------------
enum ResultPage : int { PageWrite = 0, PageRead = 1, PageOptionWrite = 2, PageOptionRead = 3 };

// The panel's fields that the operations read and set.
struct PanelFields {
    std::int32_t programFlash = 1;
    std::int32_t programOptions = 1;
    std::int32_t verify = 1;
    std::int32_t runAfterProgramming = 0;  // starting the program is the user's explicit choice
    std::int32_t connecting = 0;
    std::int32_t connectAttempt = 0;
    std::int32_t readProtected = 0;
    std::int32_t writeProtected = 0;
    std::int32_t firstAddress = -1;
    std::int32_t length = 0;
};

// The answer of the save-file dialog.
struct SaveChoice {
    std::string path;      // the full path as chosen
    std::string fileName;  // the file name without its folder
    int filterIndex = 1;   // 1 BIN, 2 HEX
};

class ProgramPanel : public JobHost {
public:
    PanelFields fields;

    virtual MessageOwner* Owner() = 0;
    // Copies the controls into the fields (the save direction of the data exchange).
    virtual void UpdateData() = 0;
    virtual std::string FileFieldText() = 0;
    virtual int SelectedResetMode() = 0;  // -1 when nothing is selected
    virtual void ApplyConnectionSettings() = 0;
    // Enables or disables the panel's 14 controls, in their fixed order.
    virtual void EnablePanelControls(bool enable) = 0;
    virtual const OptionSettings& Options() = 0;
    // Replaces a result page's text, then shows the selected page.
    virtual void ShowPage(ResultPage page, const std::string& text) = 0;
    // The save-file dialog with the given filter; false when it did not end with OK.
    virtual bool AskSaveFile(const std::string& filter, SaveChoice& choice) = 0;
    // Keeps the window alive (repainting, movable, carrying out the job's calls) until the
    // worker has called JobEnded. The UI thread calls it right after the worker has started.
    virtual void WaitForJob() = 0;
    virtual void JobEnded() = 0;  // called by the worker as its last step
    // Starts a job's worker thread; throws std::system_error when none can be made. A test
    // panel fails it on purpose.
    virtual std::thread StartWorker(std::function<void()> routine)
    {
        return std::thread(std::move(routine));
    }
    // True when the last job's thread could not be created ("创建线程失败!" was shown).
    bool jobThreadFailed = false;
};

// ---- Firmware files as the window reads and writes them ---------------------------------------
// The image layer's readers and writers, each refusal shown as one message box (the system's
// text; the line and the reason, or the OS reason, as its detail): false after the message.
// LoadHexFile and LoadHexData read into `image`, whose bytes the caller has set to 0xFF; what was
// applied before a failing line stays. ParseHexRecord applies one line. WriteBinFile and
// WriteHexFile show "文件不能打开!" (the file cannot be created or replaced) or "文件写入失败!" (a
// write, the flush or the close failed).
bool LoadHexFile(MessageOwner* owner, const std::string& path, FlashImage& image);
bool LoadHexData(MessageOwner* owner, std::span<const std::uint8_t> fileBytes, FlashImage& image);
bool ParseHexRecord(MessageOwner* owner, std::string_view line, FlashImage& image,
                    HexLoaderState& state);
bool WriteBinFile(MessageOwner* owner, const std::string& path, FlashArea bytes);
bool WriteHexFile(MessageOwner* owner, const std::string& path, FlashArea bytes);

// ---- The job runner ---------------------------------------------------------------------------
// Written by the worker before it ends and read by the runner after joining it.
extern int jobResult;

class JobRunner {
public:
    static bool RunReadJob(std::uint32_t address, std::uint8_t* dest, ProgramPanel& panel);
    static bool RunWriteJob(bool verify, std::uint32_t address, std::int32_t count,
                            const std::uint8_t* data, ProgramPanel& panel);
    // Any other step that must not freeze the window (the erase): `job` runs on the worker.
    static bool RunOnWorker(const std::function<bool()>& job, ProgramPanel& panel);
};

// ---- The operations ---------------------------------------------------------------------------
namespace ops {

// printf into a string of whatever length the text needs.
std::string Format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

bool Connect(ProgramPanel& panel);
// As above, on `session`, which then knows the chip for the steps that follow.
bool Connect(ProgramPanel& panel, device::Session& session);
void ReadDeviceInfo(ProgramPanel& panel);
void ReadDeviceInfo(ProgramPanel& panel, device::Session& session);
// One timer-driven attempt; `panel.fields.connectAttempt` is its number.
bool TryConnect(ProgramPanel& panel);

void OnProgram(ProgramPanel& panel);
void OnEraseChip(ProgramPanel& panel);
bool EraseChip(ProgramPanel& panel, device::Session& session);
void OnReadFlash(ProgramPanel& panel);
void SaveReadBack(ProgramPanel& panel, FlashArea area);

// The save step's extension rule: ".bin" for filter 1, else ".hex", appended unless the lower-cased
// file name contains it anywhere.
std::string SavePathFor(const SaveChoice& choice);

}  // namespace ops
