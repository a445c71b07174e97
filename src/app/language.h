// The window's language: Chinese (the source texts) or English.
//
// Offers: choosing the language (--lang, the profile, the locale); installing it for the whole
// process (the window's catalogue, Qt's own texts, the operations' texts); the renderings of what
// reaches a box from below the window (texts, captions, details) and of the option reports; and
// LanguageOwner, which renders every box and file dialog of the windows in the language.
// Called by: the application object at start-up, the View menu, the tests.
// Threads: the UI thread, but for TranslateOperationText, which block jobs call from their worker.
#pragma once

#include <QString>

#include <optional>
#include <span>
#include <string>

#include "app/ui_layer.h"

class QSettings;

enum class Language { Chinese, English };

// "zh" or "en" (any case); nothing for anything else.
std::optional<Language> ParseLanguage(const QString& code);
QString LanguageCode(Language language);
// The language of a locale name as LC_ALL, LC_MESSAGES or LANG give it: Chinese for zh*, C and
// POSIX (with or without a code set), English for every other.
Language LanguageOfLocale(const QString& localeName);
// The locale name that decides the messages' language: the first set of LC_ALL, LC_MESSAGES and
// LANG; "C" when none is.
QString MessagesLocaleName();

// The profile's choice, from View > Language.
std::optional<Language> SavedLanguage(QSettings& profile);
void SaveLanguage(QSettings& profile, Language language);

// The command line's choice wins over the profile's, which wins over the locale's.
Language ChooseLanguage(std::optional<Language> commandLine, std::optional<Language> saved,
                        const QString& localeName);

// Puts the catalogues of `language` in place of those installed before. Windows made afterwards
// speak it; those already made keep their texts.
void InstallLanguage(Language language);
// Takes every catalogue away again: the source texts, Chinese.
void UninstallLanguage();
Language CurrentLanguage();

// A text of a box from below the window (context "messages"), or a box's detail: the line
// prefix, our reasons and the system's error texts, each part rendered on its own.
QString TranslateMessageText(const std::string& text);
QString TranslateDetail(const std::string& detail);
// The system's error texts that have a rendering, as the C library words them.
struct SystemErrorText {
    int code;
    const char* text;
};
std::span<const SystemErrorText> SystemErrorTexts();
// An option report with its labels in the window's language; the values stay.
QString TranslateReport(const QString& report);

// Renders the boxes and file dialogs of the windows in the window's language, then hands them on.
class LanguageOwner : public ui::WindowOwner {
public:
    explicit LanguageOwner(ui::WindowOwner& inner) : inner_(inner) {}
    MessageAnswer ShowMessage(const Message& message) override;
    ui::FileDialogResult RunFileDialog(QWidget* parent,
                                       const ui::FileDialogRequest& request) override;
    int RunModal(ui::Dialog& dialog) override { return inner_.RunModal(dialog); }

private:
    ui::WindowOwner& inner_;
};
