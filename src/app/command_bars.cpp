/*
 * Turns the command table in app_texts into QActions on the frame, and lets the user change their
 * keys and the display options. The table stays the source of names, categories, prompts and
 * default keys, while the current keys live in the actions themselves. An edit changes an action
 * or a flag, rebuilds the prompts where they depend on it, and then emits changed(), so listeners
 * see finished tips. LoadState() and SaveState() move keys and options through a settings group.
 * The dialog keeps no copy of its own: its controls act on CommandBars at once, so closing it has
 * nothing left to apply.
 */
#include "app/command_bars.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/app_texts.h"

namespace {

// Linear search of the static table. The result points into that table, so callers neither free
// nor copy it; an id that is not listed gives nullptr, which the callers turn into an empty value.
const app_texts::CommandText* FindText(int id)
{
    for (const auto& c : app_texts::kCommandTexts) {
        if (c.id == id)
            return &c;
    }
    return nullptr;
}

// Reads the form KeysText() writes, so "Ctrl+O, F2" gives two shortcuts and an empty text gives
// none. Qt also writes ", " between the strokes of one multi-stroke sequence, so "Ctrl+K, Ctrl+C"
// is read here as two separate keys; a shortcut in this form is a single stroke.
QList<QKeySequence> ParseKeys(const QString& text)
{
    QList<QKeySequence> keys;
    for (const QString& part : text.split(QStringLiteral(", "), Qt::SkipEmptyParts))
        keys << QKeySequence(part, QKeySequence::PortableText);
    return keys;
}

// Uses portable text, not native text, so that the saved keys do not depend on the platform's key
// names. The separator must stay the one ParseKeys() splits on.
QString KeysText(const QList<QKeySequence>& keys)
{
    QStringList parts;
    for (const QKeySequence& key : keys)
        parts << key.toString(QKeySequence::PortableText);
    return parts.join(QStringLiteral(", "));
}

}  // namespace

CommandBars::CommandBars(QWidget* frame) : QObject(frame), frame_(frame)
{
    for (const auto& c : app_texts::kCommandTexts) {
        QString text = QString::fromUtf8(c.menuText);
        // The menu draws the shortcut itself, from the action's keys.
        text = text.section(QLatin1Char('\t'), 0, 0);
        // The frame is the QAction's parent and so owns it; actions_ holds plain pointers that are
        // valid while the frame lives.
        auto* action = new QAction(text, frame);
        action->setObjectName(QStringLiteral("command%1").arg(c.id));
        action->setData(c.id);
        action->setShortcuts(ParseKeys(QString::fromUtf8(c.shortcuts)));
        // The frame's shortcuts work wherever the focus is inside the main window.
        action->setShortcutContext(Qt::WindowShortcut);
        // A shortcut fires only for an action that sits on a widget, so this also serves commands
        // that appear on no menu.
        frame->addAction(action);
        // Map and order list are filled together, which is why the loops over order_ use
        // Action(id) without a null check.
        actions_[c.id] = action;
        order_.push_back(c.id);
    }
    // Has to follow the loop: ApplyPrompts() looks up an action for each table entry and uses it
    // unchecked.
    ApplyPrompts();
}

QAction* CommandBars::Action(int id) const
{
    const auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

std::vector<int> CommandBars::Commands() const
{
    return order_;
}

QString CommandBars::Category(int id) const
{
    const auto* c = FindText(id);
    return c ? QString::fromUtf8(c->category) : QString();
}

// Cuts at the tab first, because the shortcut text behind it would hide the trailing dots:
// "&Open...\tCtrl+O" becomes "&Open...", then "Open...", then "Open". An unknown id gives an empty
// name.
QString CommandBars::Name(int id) const
{
    const auto* c = FindText(id);
    if (c == nullptr)
        return {};
    QString name = QString::fromUtf8(c->menuText).section(QLatin1Char('\t'), 0, 0);
    name.remove(QLatin1Char('&'));
    if (name.endsWith(QStringLiteral("...")))
        name.chop(3);
    return name;
}

QList<QKeySequence> CommandBars::DefaultShortcuts(int id) const
{
    const auto* c = FindText(id);
    return c ? ParseKeys(QString::fromUtf8(c->shortcuts)) : QList<QKeySequence>();
}

// An unknown id or an empty key changes nothing and emits nothing.
void CommandBars::Assign(int id, const QKeySequence& key)
{
    QAction* target = Action(id);
    if (target == nullptr || key.isEmpty())
        return;
    // The sweep includes the target itself, so assigning a key it already has makes no duplicate
    // but moves the key to the end: F2, F3 plus F2 becomes F3, F2. The tool tip then names F3,
    // since it shows the first shortcut.
    for (auto& [other, action] : actions_) {
        QList<QKeySequence> keys = action->shortcuts();
        if (keys.removeAll(key) > 0)
            action->setShortcuts(keys);
    }
    QList<QKeySequence> keys = target->shortcuts();
    keys << key;
    target->setShortcuts(keys);
    ApplyPrompts();
    emit changed();
}

// For a known command changed() is emitted even if it did not have the key.
void CommandBars::Remove(int id, const QKeySequence& key)
{
    QAction* target = Action(id);
    if (target == nullptr)
        return;
    QList<QKeySequence> keys = target->shortcuts();
    keys.removeAll(key);
    target->setShortcuts(keys);
    ApplyPrompts();
    emit changed();
}

// Puts back the table's keys for the commands and leaves the three display options as they are.
void CommandBars::ResetShortcuts()
{
    for (int id : order_)
        Action(id)->setShortcuts(DefaultShortcuts(id));
    ApplyPrompts();
    emit changed();
}

void CommandBars::SetShowStatusPrompts(bool on)
{
    showStatusPrompts_ = on;
    ApplyPrompts();
    emit changed();
}

// No ApplyPrompts() here, because this flag plays no part in the prompt texts; listeners read it
// through ShowMenuTips().
void CommandBars::SetShowMenuTips(bool on)
{
    showMenuTips_ = on;
    emit changed();
}

void CommandBars::SetShowShortcutsInTips(bool on)
{
    showShortcutsInTips_ = on;
    ApplyPrompts();
    emit changed();
}

// Rebuilds both texts from the table instead of editing the old ones, so repeated calls do not
// pile up key suffixes. It must run after a change of keys or of the two flags it reads.
void CommandBars::ApplyPrompts()
{
    // A prompt is the status-bar text, a line feed, then the tool tip.
    for (const auto& c : app_texts::kCommandTexts) {
        QAction* action = actions_[c.id];
        const QString prompt = QString::fromUtf8(c.prompt);
        action->setStatusTip(showStatusPrompts_ ? prompt.section(QLatin1Char('\n'), 0, 0)
                                                : QString());
        // Takes everything after the first line feed. For "Opens a file\nOpen" the status text is
        // "Opens a file" and the tip "Open", or "Open (Ctrl+O)" when tips show shortcuts and
        // Ctrl+O is the action's first key.
        QString tip = prompt.section(QLatin1Char('\n'), 1);
        if (showShortcutsInTips_ && !action->shortcut().isEmpty())
            tip +=
                QStringLiteral(" (%1)").arg(action->shortcut().toString(QKeySequence::NativeText));
        action->setToolTip(tip);
    }
}

void CommandBars::LoadState(QSettings& profile, const QString& name)
{
    profile.beginGroup(name);
    // A missing version reads as 0, which differs from kStateVersion, so an empty profile leaves
    // keys and options as they were. Prompts are still rebuilt and changed() is still emitted.
    const bool usable = profile.value(QStringLiteral("Version")).toInt() == kStateVersion;
    if (usable) {
        profile.beginGroup(QStringLiteral("Shortcuts"));
        for (int id : order_) {
            const QString key = QString::number(id);
            // An entry that is present but empty clears the command's keys, which keeps a removal
            // by the user across restarts. A missing entry, as for a command added since the save,
            // leaves its present keys.
            if (profile.contains(key))
                Action(id)->setShortcuts(ParseKeys(profile.value(key).toString()));
        }
        profile.endGroup();
        showStatusPrompts_ = profile.value(QStringLiteral("ShowStatusPrompts"), true).toBool();
        showMenuTips_ = profile.value(QStringLiteral("ShowMenuTips"), false).toBool();
        showShortcutsInTips_ = profile.value(QStringLiteral("ShowShortcutsInTips"), true).toBool();
    }
    profile.endGroup();
    ApplyPrompts();
    emit changed();
}

void CommandBars::SaveState(QSettings& profile, const QString& name) const
{
    profile.beginGroup(name);
    // An empty key removes the whole content of the current group, so entries of commands that no
    // longer exist do not linger.
    profile.remove(QString());
    profile.setValue(QStringLiteral("Version"), kStateVersion);
    profile.beginGroup(QStringLiteral("Shortcuts"));
    // Commands without keys are written too, as empty text; skipping them would bring their
    // default keys back on the next start.
    for (int id : order_)
        profile.setValue(QString::number(id), KeysText(Action(id)->shortcuts()));
    profile.endGroup();
    profile.setValue(QStringLiteral("ShowStatusPrompts"), showStatusPrompts_);
    profile.setValue(QStringLiteral("ShowMenuTips"), showMenuTips_);
    profile.setValue(QStringLiteral("ShowShortcutsInTips"), showShortcutsInTips_);
    profile.endGroup();
}

// ---- The customise dialog -----------------------------------------------------------------------

CustomizeSheet::CustomizeSheet(CommandBars& bars, QWidget* parent) : QDialog(parent), bars_(bars)
{
    using namespace app_texts;
    setWindowTitle(TCustomize(kCustomizeCaption));
    setObjectName(QStringLiteral("CustomizeSheet"));
    auto* tabs = new QTabWidget(this);

    auto* keyboard = new QWidget;
    auto* columns = new QHBoxLayout(keyboard);
    auto* categoryLabel = new QLabel(TCustomize(kCategory));
    categories_ = new QComboBox;
    categoryLabel->setBuddy(categories_);
    categories_->setAccessibleName(TCustomize(kCategory));
    // The menu's categories; the pane keys are on no menu, so only the list of all commands
    // holds them.
    QStringList names;
    // Collects the categories in order of first appearance, without repeats.
    for (int id : bars_.Commands()) {
        if (!bars_.Category(id).isEmpty() && !names.contains(bars_.Category(id)))
            names << bars_.Category(id);
    }
    // Must stay the last entry: FillCommands() recognises it by position, not by text.
    names << TCustomize(kAllCommands);
    categories_->addItems(names);
    auto* commandsLabel = new QLabel(TCustomize(kCommands));
    commands_ = new QListWidget;
    commands_->setAccessibleName(TCustomize(kCommands));
    commandsLabel->setBuddy(commands_);
    auto* keysLabel = new QLabel(TCustomize(kCurrentKeys));
    keys_ = new QListWidget;
    keys_->setAccessibleName(TCustomize(kCurrentKeys));
    keysLabel->setBuddy(keys_);
    auto* newKeyLabel = new QLabel(TCustomize(kNewShortcut));
    newKey_ = new QKeySequenceEdit;
    newKey_->setAccessibleName(TCustomize(kNewShortcut));
    newKeyLabel->setBuddy(newKey_);
    assign_ = new QPushButton(TCustomize(kAssign));
    remove_ = new QPushButton(TCustomize(kRemove));
    resetAll_ = new QPushButton(TCustomize(kResetAll));
    auto* left = new QVBoxLayout;
    left->addWidget(categoryLabel);
    left->addWidget(categories_);
    left->addWidget(commandsLabel);
    left->addWidget(commands_, 1);
    auto* right = new QVBoxLayout;
    right->addWidget(keysLabel);
    right->addWidget(keys_, 1);
    right->addWidget(newKeyLabel);
    right->addWidget(newKey_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(assign_);
    buttons->addWidget(remove_);
    buttons->addWidget(resetAll_);
    right->addLayout(buttons);
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
    tabs->addTab(keyboard, TCustomize(kKeyboardPage));

    auto* optionsPage = new QWidget;
    auto* column = new QVBoxLayout(optionsPage);
    statusPrompts_ = new QCheckBox(TCustomize(kShowStatusPrompts));
    menuTips_ = new QCheckBox(TCustomize(kShowMenuTips));
    shortcutsInTips_ = new QCheckBox(TCustomize(kShowShortcutsInTips));
    // The boxes get their state before toggled is connected, so opening the dialog does not emit
    // changed().
    statusPrompts_->setChecked(bars_.ShowStatusPrompts());
    menuTips_->setChecked(bars_.ShowMenuTips());
    shortcutsInTips_->setChecked(bars_.ShowShortcutsInTips());
    column->addWidget(statusPrompts_);
    column->addWidget(menuTips_);
    column->addWidget(shortcutsInTips_);
    column->addStretch();
    tabs->addTab(optionsPage, TCustomize(kOptionsPage));

    auto* close = new QDialogButtonBox;
    close->addButton(TCustomize(kClose), QDialogButtonBox::AcceptRole);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addWidget(close);

    connect(close, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(categories_, &QComboBox::currentIndexChanged, this, &CustomizeSheet::FillCommands);
    connect(commands_, &QListWidget::currentRowChanged, this, &CustomizeSheet::FillKeys);
    connect(assign_, &QPushButton::clicked, this, [this] {
        if (SelectedCommand() == 0 || newKey_->keySequence().isEmpty())
            return;
        // One key at a time: the first of what was pressed.
        bars_.Assign(SelectedCommand(), QKeySequence(newKey_->keySequence()[0]));
        newKey_->clear();
        FillKeys();
    });
    connect(remove_, &QPushButton::clicked, this, [this] {
        if (SelectedCommand() == 0 || keys_->currentItem() == nullptr)
            return;
        // The list shows native text, so it has to be parsed as native text to give back the key
        // that Remove() compares.
        bars_.Remove(SelectedCommand(),
                     QKeySequence(keys_->currentItem()->text(), QKeySequence::NativeText));
        FillKeys();
    });
    connect(resetAll_, &QPushButton::clicked, this, [this] {
        bars_.ResetShortcuts();
        FillKeys();
    });
    connect(statusPrompts_, &QCheckBox::toggled, &bars_, &CommandBars::SetShowStatusPrompts);
    connect(menuTips_, &QCheckBox::toggled, &bars_, &CommandBars::SetShowMenuTips);
    connect(shortcutsInTips_, &QCheckBox::toggled, &bars_, &CommandBars::SetShowShortcutsInTips);
    FillCommands();
}

// Returns 0 when no row is current; the callers treat 0 as no command.
int CustomizeSheet::SelectedCommand() const
{
    const QListWidgetItem* item = commands_->currentItem();
    return item ? item->data(Qt::UserRole).toInt() : 0;
}

void CustomizeSheet::FillCommands()
{
    const QString category = categories_->currentText();
    const bool all = categories_->currentIndex() == categories_->count() - 1;
    commands_->clear();
    for (int id : bars_.Commands()) {
        if (!all && bars_.Category(id) != category)
            continue;
        auto* item = new QListWidgetItem(bars_.Name(id), commands_);
        item->setData(Qt::UserRole, id);
    }
    commands_->setCurrentRow(0);
    // Called directly as well as through currentRowChanged, so the key list is also refreshed when
    // the new command list is empty and no row can become current.
    FillKeys();
}

// With no command selected Action(0) finds nothing and the list stays empty.
void CustomizeSheet::FillKeys()
{
    keys_->clear();
    if (QAction* action = bars_.Action(SelectedCommand())) {
        for (const QKeySequence& key : action->shortcuts())
            keys_->addItem(key.toString(QKeySequence::NativeText));
    }
}
