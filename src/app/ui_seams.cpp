// The owner: message boxes, file dialogs and modal dialogs, shown for real or scripted.
#include "app/ui_layer.h"

#include <QApplication>
#include <QMouseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QTreeView>

#include <algorithm>

namespace ui {

// ---- Filters ------------------------------------------------------------------------------------

QStringList NameFilters(const QString& filter)
{
    // "Name|pattern|Name|pattern||": pairs until the empty entry that closes the list.
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty())
            break;
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        // The dialog takes the patterns from the name's last parentheses: a name that already
        // ends with its own, as "HEX(*.hex)" does, is shown as it is.
        const QString tail = QStringLiteral("(%1)").arg(patterns.simplified());
        if (parts[i].endsWith(tail))
            filters << parts[i];
        else
            filters << QStringLiteral("%1 %2").arg(parts[i], tail);
    }
    return filters;
}

// ---- A click cut in two by a box -----------------------------------------------------------------

namespace {

class ClickEater : public QObject {
public:
    ClickEater() : QObject(QCoreApplication::instance())
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            if (pressEaten_)
                return false;
            pressEaten_ = true;
            // The release may already have gone to the box.
            if (QGuiApplication::mouseButtons() == Qt::NoButton)
                Done();
            return true;
        case QEvent::MouseButtonRelease:
            Done();
            return true;
        default:
            return false;
        }
    }

private:
    void Done()
    {
        QCoreApplication::instance()->removeEventFilter(this);
        deleteLater();
    }
    bool pressEaten_ = false;
};

}  // namespace

void DiscardInterruptedClick()
{
    new ClickEater;
}

// ---- The platform's windows ---------------------------------------------------------------------

namespace {

// The detail list's columns as wide as what they hold, the name taking what is left: the widths
// the dialog starts with cut a date with its time short. Off again (`fit` false) before the
// dialog saves its header for the next file dialog of any program.
void FitFileDialogColumns(QFileDialog& dialog, bool fit)
{
    for (QTreeView* tree : dialog.findChildren<QTreeView*>()) {
        QHeaderView* header = tree->header();
        header->setStretchLastSection(false);
        for (int column = 0; column < header->count(); ++column)
            header->setSectionResizeMode(column, !fit          ? QHeaderView::Interactive
                                                 : column == 0 ? QHeaderView::Stretch
                                                               : QHeaderView::ResizeToContents);
    }
    // Room for a name beside the three columns.
    if (fit)
        dialog.resize(std::max(dialog.width(), 760), std::max(dialog.height(), 440));
}

}  // namespace

MessageAnswer PlatformOwner::ShowMessage(const Message& message)
{
    QWidget* parent = QApplication::activeModalWidget();
    if (parent == nullptr)
        parent = QApplication::activeWindow();
    QMessageBox box(parent);
    box.setWindowTitle(QString::fromStdString(message.caption));
    box.setText(QString::fromStdString(message.text));
    // File names, a program's words and the system's reasons are outside text: never markup.
    box.setTextFormat(Qt::PlainText);
    if (!message.detail.empty()) {
        box.setInformativeText(QString::fromStdString(message.detail));
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
    }
    switch (message.icon) {
    case MessageIcon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case MessageIcon::Exclamation:
        box.setIcon(QMessageBox::Warning);
        break;
    case MessageIcon::Error:
        box.setIcon(QMessageBox::Critical);
        break;
    case MessageIcon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case MessageIcon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    }
    if (message.buttons == MessageButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(message.defaultAnswer == MessageAnswer::No ? QMessageBox::No
                                                                        : QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    const int answer = box.exec();
    if (message.buttons == MessageButtons::YesNo)
        return answer == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
    return MessageAnswer::Ok;
}

FileDialogResult PlatformOwner::RunFileDialog(QWidget* parent, const FileDialogRequest& request)
{
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::DontUseNativeDialog, false);
    dialog.setWindowTitle(!request.title.isEmpty() ? request.title
                          : request.save           ? QStringLiteral("Save As")
                                                   : QStringLiteral("Open"));
    QStringList filters = NameFilters(request.filter);
    if (filters.isEmpty())
        filters << QStringLiteral("All Files (*)");
    dialog.setNameFilters(filters);
    if (request.save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // The caller asks before replacing a file, in its own words.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        if (!request.defaultExt.isEmpty())
            dialog.setDefaultSuffix(request.defaultExt);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    if (!request.initialPath.isEmpty()) {
        const QFileInfo info(request.initialPath);
        if (info.isDir())
            dialog.setDirectory(info.absoluteFilePath());
        else if (info.dir().exists())
            dialog.selectFile(info.absoluteFilePath());
    }
    FitFileDialogColumns(dialog, true);
    const int answer = dialog.exec();
    FitFileDialogColumns(dialog, false);
    FileDialogResult result;
    if (answer != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return result;
    result.accepted = true;
    result.path = dialog.selectedFiles().front();
    result.filterIndex =
        std::max(0, static_cast<int>(filters.indexOf(dialog.selectedNameFilter()))) + 1;
    return result;
}

int PlatformOwner::RunModal(Dialog& dialog)
{
    dialog.Window()->exec();
    return dialog.ModalResult();
}

}  // namespace ui
