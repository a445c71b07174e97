#include "app/language.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QTranslator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/app_texts.h"
#include "operations/operations.h"
#include "options/options.h"

namespace {

// The state behind CurrentLanguage and the lookups. Qt does not take ownership of an installed
// translator, so the two pointers must keep each one alive until it is removed.
Language current = Language::Chinese;
std::unique_ptr<QTranslator> windowCatalogue;
std::unique_ptr<QTranslator> qtCatalogue;

// Used with no group open on the profile; inside one, QSettings would put the group's name in
// front and the choice would be stored or sought elsewhere.
constexpr const char* kLanguageKey = "Settings/Language";

// The hook handed to op_texts. It looks the text up anew at each call, so nothing it returned
// earlier has to be refreshed here after a change of language.
std::string TranslateOperation(const char* text)
{
    return QCoreApplication::translate("operations", text).toStdString();
}

// Our own reasons under a box, as patterns: %1 and %2 stand for the parts that are rendered on
// their own (a reason inside a reason, a system error text) or kept (a number, a path).
constexpr const char* kDetailPatterns[] = {
    QT_TRANSLATE_NOOP("details", "line %1: %2"),
    QT_TRANSLATE_NOOP("details", "a zero byte, with more after it"),
    QT_TRANSLATE_NOOP("details", "a record begins with ':'"),
    QT_TRANSLATE_NOOP("details", "record too short"),
    QT_TRANSLATE_NOOP("details", "not a hexadecimal digit in column %1"),
    QT_TRANSLATE_NOOP("details", "shorter than its byte count"),
    QT_TRANSLATE_NOOP("details", "longer than its byte count"),
    QT_TRANSLATE_NOOP("details", "checksum mismatch"),
    QT_TRANSLATE_NOOP("details", "an extended address record holds 2 bytes, not %1"),
    QT_TRANSLATE_NOOP("details", "unknown record type %1"),
    QT_TRANSLATE_NOOP("details", "address %1 is below the flash"),
    QT_TRANSLATE_NOOP("details", "data up to %1 does not fit the image"),
    QT_TRANSLATE_NOOP("details", "not a regular file"),
    QT_TRANSLATE_NOOP("details", "larger than %1 MiB"),
    QT_TRANSLATE_NOOP("details", "%1 (read-only file)"),
    QT_TRANSLATE_NOOP("details", "permission denied (%1)"),
    QT_TRANSLATE_NOOP("details",
                      "permission denied (%1); the device belongs to group \"%2\": "
                      "add your user to it and log in again"),
    QT_TRANSLATE_NOOP("details", "device busy: another program holds %1"),
    QT_TRANSLATE_NOOP("details", "no such device: %1"),
    QT_TRANSLATE_NOOP("details", "not a serial device: %1"),
};

// A pattern in two forms: the source text is the key into the catalogue, the expression recognises
// a finished reason and captures its parts.
struct DetailPattern {
    const char* source;
    QRegularExpression match;
};

// Built at the first call and kept for the rest of the run, since compiling the expressions for
// every reason would be wasted work. The order of kDetailPatterns is kept, and it decides which
// pattern is tried first.
const std::vector<DetailPattern>& DetailPatterns()
{
    static const std::vector<DetailPattern> patterns = [] {
        std::vector<DetailPattern> made;
        for (const char* source : kDetailPatterns) {
            // The parts between the placeholders match as they are; the first part is the
            // shortest that lets the rest match, the second what is left.
            const QStringList pieces =
                QString::fromUtf8(source).split(QRegularExpression(QStringLiteral("%[12]")));
            // "line %1: %2" splits into "line ", ": " and an empty piece, which gives line (.*?):
            // (.*) once joined. The pieces are escaped because some hold parentheses, which would
            // otherwise become groups and shift the capture numbers.
            QString expression;
            for (qsizetype i = 0; i < pieces.size(); ++i) {
                if (i > 0)
                    expression += i == 1 ? QStringLiteral("(.*?)") : QStringLiteral("(.*)");
                expression += QRegularExpression::escape(pieces[i]);
            }
            made.push_back(
                {source, QRegularExpression(QRegularExpression::anchoredPattern(expression))});
        }
        return made;
    }();
    return patterns;
}

}  // namespace

// The system's error texts that the file and port layers pass on, as the C library words them.
// Their renderings live in the catalogue's context "system errors".
static const SystemErrorText kSystemErrorTexts[] = {
    {EPERM, QT_TRANSLATE_NOOP("system errors", "Operation not permitted")},
    {ENOENT, QT_TRANSLATE_NOOP("system errors", "No such file or directory")},
    {EIO, QT_TRANSLATE_NOOP("system errors", "Input/output error")},
    {ENXIO, QT_TRANSLATE_NOOP("system errors", "No such device or address")},
    {EACCES, QT_TRANSLATE_NOOP("system errors", "Permission denied")},
    {EBUSY, QT_TRANSLATE_NOOP("system errors", "Device or resource busy")},
    {EEXIST, QT_TRANSLATE_NOOP("system errors", "File exists")},
    {ENODEV, QT_TRANSLATE_NOOP("system errors", "No such device")},
    {ENOTDIR, QT_TRANSLATE_NOOP("system errors", "Not a directory")},
    {EISDIR, QT_TRANSLATE_NOOP("system errors", "Is a directory")},
    {EINVAL, QT_TRANSLATE_NOOP("system errors", "Invalid argument")},
    {ENFILE, QT_TRANSLATE_NOOP("system errors", "Too many open files in system")},
    {EMFILE, QT_TRANSLATE_NOOP("system errors", "Too many open files")},
    {ETXTBSY, QT_TRANSLATE_NOOP("system errors", "Text file busy")},
    {EFBIG, QT_TRANSLATE_NOOP("system errors", "File too large")},
    {ENOSPC, QT_TRANSLATE_NOOP("system errors", "No space left on device")},
    {EROFS, QT_TRANSLATE_NOOP("system errors", "Read-only file system")},
    {ENAMETOOLONG, QT_TRANSLATE_NOOP("system errors", "File name too long")},
    {ELOOP, QT_TRANSLATE_NOOP("system errors", "Too many levels of symbolic links")},
    {EAGAIN, QT_TRANSLATE_NOOP("system errors", "Resource temporarily unavailable")},
    {EDQUOT, QT_TRANSLATE_NOOP("system errors", "Disk quota exceeded")},
    {ENOMEM, QT_TRANSLATE_NOOP("system errors", "Cannot allocate memory")},
    {EINTR, QT_TRANSLATE_NOOP("system errors", "Interrupted system call")},
};

// The span views a static table, so it stays valid for the whole run.
std::span<const SystemErrorText> SystemErrorTexts()
{
    return kSystemErrorTexts;
}

// Takes the bare code in either case: "EN" is English, while "en_US" and an empty string give no
// language. Command line and profile share this rule.
std::optional<Language> ParseLanguage(const QString& code)
{
    const QString lower = code.toLower();
    if (lower == QStringLiteral("zh"))
        return Language::Chinese;
    if (lower == QStringLiteral("en"))
        return Language::English;
    return std::nullopt;
}

// The inverse of ParseLanguage: what it returns is read back as the same language.
QString LanguageCode(Language language)
{
    return language == Language::English ? QStringLiteral("en") : QStringLiteral("zh");
}

// The encoding and the modifier are cut off first: "C.UTF-8" becomes "C" and counts as Chinese,
// "de_DE@euro" becomes "de_DE" and counts as English. An empty name is treated like "C".
Language LanguageOfLocale(const QString& localeName)
{
    const QString name = localeName.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    if (name.isEmpty() || name == QStringLiteral("C") || name == QStringLiteral("POSIX") ||
        name.startsWith(QStringLiteral("zh")))
        return Language::Chinese;
    return Language::English;
}

QString MessagesLocaleName()
{
    // The order of precedence POSIX gives these variables. One that is set but empty counts as
    // unset, so the next is asked.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty())
            return value;
    }
    return QStringLiteral("C");
}

std::optional<Language> SavedLanguage(QSettings& profile)
{
    // A missing key reads as an empty string, so it gives no language, just as an unknown value
    // does, and the choice falls to the locale.
    return ParseLanguage(profile.value(QLatin1String(kLanguageKey)).toString());
}

void SaveLanguage(QSettings& profile, Language language)
{
    profile.setValue(QLatin1String(kLanguageKey), LanguageCode(language));
    // Written out at once, so the choice does not wait for the settings object to be destroyed.
    profile.sync();
}

Language ChooseLanguage(std::optional<Language> commandLine, std::optional<Language> saved,
                        const QString& localeName)
{
    if (commandLine)
        return *commandLine;
    if (saved)
        return *saved;
    return LanguageOfLocale(localeName);
}

// Why a catalogue may not be used, or empty: a printf text of the layers below translated with
// other placeholders would hand printf arguments it does not have.
static std::string RefusedCatalogue(const QTranslator& catalogue)
{
    for (const char* text : op_texts::kFormatTexts) {
        const QString translated = catalogue.translate("operations", text);
        if (translated.isEmpty())
            continue;  // not in it: the text stands for itself
        if (std::string why = op_texts::PlaceholderMismatch(text, translated.toStdString());
            !why.empty())
            return why;
    }
    return {};
}

// The catalogues come with the program in its resources; a catalogue in the installed folder
// takes their place, so that a corrected translation needs no new build.
static std::unique_ptr<QTranslator> LoadCatalogue(const QString& name)
{
    const QString installed =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share/kelbri/translations");
    for (const QString& folder : {installed, QStringLiteral(":/kelbri/translations")}) {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(name, folder))
            continue;
        if (std::string why = RefusedCatalogue(*translator); !why.empty()) {
            std::fprintf(stderr, "kelbri: the translations %s are not used: %s\n",
                         translator->filePath().toLocal8Bit().constData(), why.c_str());
            continue;
        }
        return translator;
    }
    return nullptr;
}

// Returns to the state before any installation. Each translator is removed from the application
// before it is deleted, and a slot that is empty is passed over, so calling this twice does no
// harm.
void UninstallLanguage()
{
    for (auto* catalogue : {&windowCatalogue, &qtCatalogue}) {
        if (*catalogue) {
            QCoreApplication::removeTranslator(catalogue->get());
            catalogue->reset();
        }
    }
    op_texts::SetTranslation(nullptr);
    current = Language::Chinese;
}

void InstallLanguage(Language language)
{
    // The old translators must go first, or they would still answer for texts the new catalogue
    // lacks.
    UninstallLanguage();
    // Set before the translators are installed, because Qt sends a language-change event on
    // installation and a handler that asks CurrentLanguage should get the new one.
    current = language;
    windowCatalogue = LoadCatalogue(language == Language::English ? QStringLiteral("kelbri_en")
                                                                  : QStringLiteral("kelbri_zh_CN"));
    if (windowCatalogue)
        QCoreApplication::installTranslator(windowCatalogue.get());
    // Qt's own words (the buttons of the boxes, the file dialogs) are English without one.
    if (language == Language::Chinese) {
        // Comes from Qt's own translations folder. When it cannot be loaded the slot is emptied
        // again, and Qt's words stay English while the program's own are still Chinese.
        qtCatalogue = std::make_unique<QTranslator>();
        if (qtCatalogue->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                              QStringLiteral("_"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(qtCatalogue.get());
        else
            qtCatalogue.reset();
    }
    // Set for both languages, as UninstallLanguage has just cleared it.
    op_texts::SetTranslation(&TranslateOperation);
}

Language CurrentLanguage()
{
    return current;
}

QString TranslateMessageText(const std::string& text)
{
    return QCoreApplication::translate("messages", text.c_str());
}

QString TranslateDetail(const std::string& detail)
{
    const QString text = QString::fromStdString(detail);
    for (const SystemErrorText& error : kSystemErrorTexts) {
        if (text == QLatin1String(error.text))
            return QCoreApplication::translate("system errors", error.text);
    }
    for (const DetailPattern& pattern : DetailPatterns()) {
        const QRegularExpressionMatch match = pattern.match.match(text);
        if (!match.hasMatch())
            continue;
        QString rendered = QCoreApplication::translate("details", pattern.source);
        // A pattern without placeholders captures nothing, its last index is 0 and the loop is
        // skipped.
        for (int i = 1; i <= match.lastCapturedIndex(); ++i) {
            const QString part = match.captured(i);
            // A reason inside a reason, or a system error text, has its own rendering.
            const QString arg = TranslateDetail(part.toStdString());
            // The first percent sign is literal and %1 takes the number, so i = 2 searches for
            // "%2".
            rendered.replace(QStringLiteral("%%1").arg(i), arg);
        }
        return rendered;
    }
    return text;
}

namespace {

QString ReportText(std::string_view source)
{
    return QCoreApplication::translate("report", std::string(source).c_str());
}

// A sector item ("扇区16写保护：\tDisable") in English words, on one line.
QString EnglishSector(QString item)
{
    namespace o = option_texts;
    item.replace(QString::fromUtf8(o::kSectorPrefix.data(), qsizetype(o::kSectorPrefix.size())),
                 ReportText(o::kSectorPrefix));
    item.replace(QString::fromUtf8(o::kSectorSuffix.data(), qsizetype(o::kSectorSuffix.size())),
                 ReportText(o::kSectorSuffix));
    return item.replace(QLatin1Char('\t'), QLatin1Char(' ')).simplified();
}

}  // namespace

QString TranslateReport(const QString& report)
{
    if (current == Language::Chinese)
        return report;
    namespace o = option_texts;
    // The Chinese report is padded for its own labels, with tabs; the English one is laid out
    // again in spaces, each column as wide as its widest English text.
    const std::string_view labels[] = {o::kVddaLabel,           o::kBootLabel,     o::kStandbyLabel,
                                       o::kStopLabel,           o::kWatchdogLabel, o::kReadProtectionLabel,
                                       o::kUserData1Label,      o::kUserData2Label};
    QStringList lines = report.split(QStringLiteral("\r\n"));
    if (lines.size() < 8)
        return report;
    struct Line {
        QString label, value, first, second;
    };
    std::vector<Line> table;
    for (std::size_t k = 0; k < 8; ++k) {
        const QString& line = lines[static_cast<qsizetype>(k)];
        const QString label = QString::fromUtf8(labels[k].data(), qsizetype(labels[k].size()));
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        const QStringList sectors = line.mid(tab + 1).split(QString::fromUtf8(o::kColumnGap.data()));
        if (!line.startsWith(label) || tab < 0 || sectors.size() != 2)
            return report;
        QString value = line.mid(label.size(), tab - label.size()).trimmed();
        value.replace(QString::fromUtf8(o::kHardware.data(), qsizetype(o::kHardware.size())),
                      ReportText(o::kHardware));
        value.replace(QString::fromUtf8(o::kSoftware.data(), qsizetype(o::kSoftware.size())),
                      ReportText(o::kSoftware));
        table.push_back({ReportText(labels[k]).trimmed(), value, EnglishSector(sectors[0]),
                         EnglishSector(sectors[1])});
    }
    qsizetype labelWidth = 0, valueWidth = 0, firstWidth = 0;
    for (const Line& l : table) {
        labelWidth = std::max(labelWidth, l.label.size());
        valueWidth = std::max(valueWidth, l.value.size());
        firstWidth = std::max(firstWidth, l.first.size());
    }
    for (std::size_t k = 0; k < 8; ++k) {
        const Line& l = table[k];
        lines[static_cast<qsizetype>(k)] = l.label.leftJustified(labelWidth + 1) +
                                           l.value.leftJustified(valueWidth + 4) +
                                           l.first.leftJustified(firstWidth + 4) + l.second;
    }
    return lines.join(QStringLiteral("\r\n"));
}

MessageAnswer LanguageOwner::ShowMessage(const Message& message)
{
    // Works on a copy, so the caller's message keeps its source texts. Only the three texts
    // change; the remaining fields and the answer pass through untouched.
    Message shown = message;
    shown.text = TranslateMessageText(message.text).toStdString();
    shown.caption = TranslateMessageText(message.caption).toStdString();
    shown.detail = TranslateDetail(message.detail).toStdString();
    return inner_.ShowMessage(shown);
}

ui::FileDialogResult LanguageOwner::RunFileDialog(QWidget* parent,
                                                  const ui::FileDialogRequest& request)
{
    // Only an empty title is filled in, by whether the dialog saves or opens; a title the caller
    // has set is passed on as it stands.
    ui::FileDialogRequest shown = request;
    if (shown.title.isEmpty())
        shown.title = request.save ? T(QT_TRANSLATE_NOOP("KELBRI", "Save As"))
                                   : T(QT_TRANSLATE_NOOP("KELBRI", "Open"));
    return inner_.RunFileDialog(parent, shown);
}
