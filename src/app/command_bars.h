// The command bars: every command of the menu as an action with its id, its prompts and its
// shortcuts; the shortcuts the user changes; the display options; their saved state; and the
// customise dialog with its keyboard and options pages.
// Called by: the main frame. UI thread only.
#pragma once

#include <QDialog>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <vector>

class QAction;
class QComboBox;
class QKeySequenceEdit;
class QListWidget;
class QCheckBox;
class QPushButton;
class QSettings;
class QWidget;

class CommandBars : public QObject {
    Q_OBJECT
public:
    // Bumped when the saved form changes; an older or newer state is ignored.
    static constexpr int kStateVersion = 1;

    explicit CommandBars(QWidget* frame);

    // The command's action, made with its menu text, prompts and default shortcuts.
    QAction* Action(int id) const;
    std::vector<int> Commands() const;  // in menu order
    QString Category(int id) const;
    QString Name(int id) const;  // the menu text without its mnemonic and shortcut
    QList<QKeySequence> DefaultShortcuts(int id) const;

    // A key belongs to one command at a time: assigning it takes it from any other.
    void Assign(int id, const QKeySequence& key);
    void Remove(int id, const QKeySequence& key);
    void ResetShortcuts();

    bool ShowStatusPrompts() const { return showStatusPrompts_; }
    bool ShowMenuTips() const { return showMenuTips_; }
    bool ShowShortcutsInTips() const { return showShortcutsInTips_; }
    void SetShowStatusPrompts(bool on);
    void SetShowMenuTips(bool on);
    void SetShowShortcutsInTips(bool on);

    void LoadState(QSettings& profile, const QString& name);
    void SaveState(QSettings& profile, const QString& name) const;

signals:
    void changed();  // shortcuts or options changed; menus refresh their tips

private:
    void ApplyPrompts();

    QWidget* frame_;
    std::vector<int> order_;
    std::map<int, QAction*> actions_;
    bool showStatusPrompts_ = true;
    bool showMenuTips_ = false;
    bool showShortcutsInTips_ = true;
};

// The customise dialog (command 35001): a keyboard page where any command's shortcuts are
// assigned and removed, and an options page.
class CustomizeSheet : public QDialog {
    Q_OBJECT
public:
    CustomizeSheet(CommandBars& bars, QWidget* parent);

    QComboBox* CategoryList() const { return categories_; }
    QListWidget* CommandList() const { return commands_; }
    QListWidget* KeyList() const { return keys_; }
    QKeySequenceEdit* NewKeyEdit() const { return newKey_; }
    QPushButton* AssignButton() const { return assign_; }
    QPushButton* RemoveButton() const { return remove_; }
    QPushButton* ResetAllButton() const { return resetAll_; }
    QCheckBox* StatusPromptsBox() const { return statusPrompts_; }
    QCheckBox* MenuTipsBox() const { return menuTips_; }
    QCheckBox* ShortcutsInTipsBox() const { return shortcutsInTips_; }
    int SelectedCommand() const;

private:
    void FillCommands();
    void FillKeys();

    CommandBars& bars_;
    QComboBox* categories_;
    QListWidget* commands_;
    QListWidget* keys_;
    QKeySequenceEdit* newKey_;
    QPushButton* assign_;
    QPushButton* remove_;
    QPushButton* resetAll_;
    QCheckBox* statusPrompts_;
    QCheckBox* menuTips_;
    QCheckBox* shortcutsInTips_;
};
