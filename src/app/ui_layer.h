// Our small layer in place of the Windows class library and its window toolkit.
//
// Offers:
// - DialogUnits: dialog units to pixels with the dialog font's metrics, as the class library maps
//   them: x * average character width / 4, y * character height / 8 (rounded). DialogFont() is
//   the template font ("MS Shell Dlg" 8 pt), a CJK-capable face here.
// - Templates: ControlTemplate rows {id, kind, text, x, y, cx, cy, labelId}; CreateControls()
//   builds them as children of a form at their rectangles, keeps each id (SetControlId: object
//   name "id<N>" and the property "controlId"), sets the tab order to the template order, and
//   gives each control its text, or the text of the label `labelId`, as its accessible name.
// - Lookup by id: GetDlgItem(form, id) and GetDlgItem<T>(form, id), searching all descendants.
// - Combo boxes with the platform's semantics: editable lists take no completer, neither insert
//   nor select anything on Enter or when the focus leaves, lose their selection when the user
//   types (as a drop-down combo does), and select nothing on their own when items are added.
//   AddString (sorted for kinds ComboSorted), ResetContent, SelectString (first item that begins
//   with the text, ignoring case), SetComboEditText (edit text without a selection),
//   GetComboEditText, GetLBText, GetCurSel / SetCurSel. Selections made from code raise no
//   change signal, as on the platform; ConnectSelChange runs a handler when the user picks
//   another item, and only then.
// - Controls: BrowseEdit (text field with a browse button: textChanged for every change,
//   textEdited for typing, pathChosen after a browse, editingFinished on Enter or focus out);
//   TabControl (a tab row over a frame; SetCurSel notifies nobody, a click raises selChange);
//   PushButton (Enter presses a focused button, as Space does);
//   SetProgressPos clamps to the bar's range.
// - Data exchange: DataExchange {form, saveAndValidate}; DDX_Text, DDX_Check, DDX_CBString,
//   DDX_CBIndex, DDX_Control. saveAndValidate true copies controls into fields. Fail(id) ends an
//   exchange: the control gets the focus with its text selected and later DDX calls do nothing.
// - FormView: a scrolling form built on a template (the class library's form view with the
//   toolkit's anchors). UpdateData(saveAndValidate) runs the virtual DoDataExchange;
//   OnInitialUpdate's base copies the fields into the controls; SetResize(id, l, t, r, b) anchors
//   a control by fractions of the form's growth; OnSize() runs after the anchors. The form itself
//   takes no focus, and Tab goes round its controls without leaving for another pane.
// - Dialog: a modal dialog object that builds its window from a template at each DoModal and
//   destroys it afterwards; its owner runs the window. DoModal returns IDOK (1), IDCANCEL (2) or
//   what EndDialog gave. Buttons 1 and 2 call OnOK / OnCancel; Esc and the close box call
//   OnCancel; Enter presses a focused push button, else button 1.
// - The owner (WindowOwner): the one seam through which the windows show message boxes, file
//   dialogs and modal dialogs. Every window that shows one is handed its owner. PlatformOwner
//   shows them (QMessageBox with the detail as informative text, QFileDialog, a modal loop);
//   the tests' ScriptedOwner records and answers them. File-dialog filters are written
//   as the class library writes them ("HEX(*.hex)|*.hex||"); a result has the path and the
//   1-based filter index. DiscardInterruptedClick tidies up after a box that a mouse press's
//   focus change opened.
// - Edit texts: SetEditText / GetEditText exchange texts with CR LF line ends with the text
//   controls, which keep LF inside.
// Called by: the app's windows (main frame, program panel, result view, output log, dialogs).
// Threads: the UI thread only.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <QFont>
#include <QRect>
#include <QScrollArea>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/message.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QTabBar;
class QToolButton;

namespace ui {

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// ---- Fonts and dialog units ---------------------------------------------------------------------
QFont DialogFont();
// Makes DialogFont() the application's font; call once after the application object exists.
void InstallDialogFont();

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int X(int x) const;
    int Y(int y) const;
    QRect Rect(int x, int y, int cx, int cy) const;
    QSize Size(int cx, int cy) const;
    int BaseX() const { return baseX_; }
    int BaseY() const { return baseY_; }

private:
    int baseX_;
    int baseY_;
};

// ---- Templates and ids --------------------------------------------------------------------------
enum class ControlKind {
    Label,
    GroupBox,
    Button,
    DefaultButton,
    CheckBox,
    Edit,         // single line, scrolls horizontally
    BrowseEdit,   // single line with a browse button
    ComboEdit,    // editable drop-down list in the order items are added
    ComboSorted,  // editable drop-down list kept sorted by text
    ComboList,    // drop-down list without an edit field
    Icon,
    ProgressBar,
    TabControl,
    LogEdit,  // multi-line, read-only, both scroll bars
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;  // UTF-8; nullptr for none
    int x, y, cx, cy;  // dialog units; for lists, the height of the dropped-down list
    int labelId = 0;   // the label beside the control, whose text names it for accessibility
};

void SetControlId(QWidget* control, int id);
int ControlId(const QWidget* control);  // 0 for none
QWidget* GetDlgItem(const QWidget* form, int id);
template <class T>
T* GetDlgItem(const QWidget* form, int id)
{
    return qobject_cast<T*>(GetDlgItem(form, id));
}

// Builds the controls in template order; returns them in that order.
std::vector<QWidget*> CreateControls(QWidget* form, const DialogUnits& units,
                                     std::span<const ControlTemplate> controls);

// ---- Controls -----------------------------------------------------------------------------------
class WindowOwner;

// The text field with a browse button. In file-choosing mode the button opens a file-open dialog
// for an existing file through the owner; the chosen path replaces the text.
class BrowseEdit : public QWidget {
    Q_OBJECT
public:
    explicit BrowseEdit(QWidget* parent = nullptr);
    QLineEdit* LineEdit() const { return edit_; }
    QToolButton* BrowseButton() const { return button_; }
    QString Text() const;
    void SetText(const QString& text);
    // Filter as the class library writes it, e.g. "HEX(*.hex)|*.hex||".
    void SetDlgOpenFile(const QString& filter, WindowOwner& owner);
    bool InFileMode() const { return fileMode_; }
    void Browse();  // what a click on the button does

signals:
    void textChanged(const QString& text);  // every change, typed or set; every browse
    void textEdited(const QString& text);   // changes the user typed
    void pathChosen(const QString& path);   // after a browse replaced the text
    void editingFinished();                 // Enter or the focus leaving the field

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QLineEdit* edit_;
    QToolButton* button_;
    bool fileMode_ = false;
    QString filter_;
    WindowOwner* owner_ = nullptr;
};

// The push button of the templates: Enter on it, while it has the focus, presses it, in a form
// as in a dialog.
class PushButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// The tab control: a row of tabs over a framed area. Pages are children placed by their owner.
class TabControl : public QWidget {
    Q_OBJECT
public:
    explicit TabControl(QWidget* parent = nullptr);
    int InsertItem(int index, const QString& text);
    int GetCurSel() const;  // -1 without tabs
    void SetCurSel(int index);
    int GetItemCount() const;
    QString ItemText(int index) const;
    QTabBar* Bar() const;
    static constexpr int kTabRowHeight = 22;  // pages sit 23 pixels below the top

signals:
    void selChange();  // the user picked another tab

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTabBar* bar_;
};

// ---- Combo boxes --------------------------------------------------------------------------------
int AddString(QComboBox* combo, const QString& text);
void ResetContent(QComboBox* combo);
int SelectString(QComboBox* combo, const QString& prefix);  // -1: no match, selection unchanged
void SetComboEditText(QComboBox* combo, const QString& text);
QString GetComboEditText(const QComboBox* combo);  // the edit field, or the selected item's text
QString GetLBText(const QComboBox* combo, int index);
int GetCurSel(const QComboBox* combo);
void ConnectSelChange(QComboBox* combo, QObject* receiver, std::function<void()> handler);
void SetCurSel(QComboBox* combo, int index);

// ---- Progress bar -------------------------------------------------------------------------------
// Positions outside the range show as its nearest end, as the platform's bar clamps them.
void SetProgressPos(QProgressBar* bar, int position);

// ---- Edit texts ---------------------------------------------------------------------------------
void SetEditText(QPlainTextEdit* edit, const QString& crlfText);
QString GetEditText(const QPlainTextEdit* edit);  // CR LF line ends

// ---- Data exchange ------------------------------------------------------------------------------
class DataExchange {
public:
    DataExchange(QWidget* formWidget, bool toFields) : form(formWidget), saveAndValidate(toFields)
    {
    }
    QWidget* Control(int id) const { return GetDlgItem(form, id); }
    void Fail(int id);

    QWidget* const form;
    const bool saveAndValidate;  // true: controls to fields
    bool failed = false;
};

void DDX_Text(DataExchange& dx, int id, QString& value);
void DDX_Check(DataExchange& dx, int id, int& value);
void DDX_CBString(DataExchange& dx, int id, QString& value);
void DDX_CBIndex(DataExchange& dx, int id, int& index);
template <class T>
void DDX_Control(DataExchange& dx, int id, T*& control)
{
    if (!dx.failed && control == nullptr)
        control = GetDlgItem<T>(dx.form, id);
}

// ---- Form view ----------------------------------------------------------------------------------
class FormView : public QScrollArea {
    Q_OBJECT
public:
    FormView(int templateId, int cx, int cy, QWidget* parent = nullptr);
    ~FormView() override;

    int TemplateId() const { return templateId_; }
    QWidget* Form() const { return form_; }
    const DialogUnits& Units() const { return units_; }
    QWidget* GetDlgItem(int id) const { return ui::GetDlgItem(form_, id); }
    template <class T>
    T* GetDlgItem(int id) const
    {
        return ui::GetDlgItem<T>(form_, id);
    }

    bool UpdateData(bool saveAndValidate = true);
    virtual void DoDataExchange(DataExchange& dx);
    virtual void OnInitialUpdate();

    void SetResize(int id, double left, double top, double right, double bottom);

protected:
    std::vector<QWidget*> BuildTemplate(std::span<const ControlTemplate> controls);
    virtual void OnSize() {}
    // Tab and Shift+Tab go round the form's own controls in their order, as in a dialog.
    bool focusNextPrevChild(bool next) override;

private:
    class FormWidget;
    struct Anchor {
        QWidget* control;
        QRect origin;
        double left, top, right, bottom;
    };
    void LayoutAnchors();

    int templateId_;
    DialogUnits units_;
    QSize templateSize_;
    QWidget* form_;  // a FormWidget
    std::vector<Anchor> anchors_;
};

// ---- Dialog -------------------------------------------------------------------------------------
class Dialog {
public:
    Dialog(WindowOwner& owner, int templateId, int cx, int cy, const char* caption,
           std::span<const ControlTemplate> controls);
    virtual ~Dialog();

    int DoModal(QWidget* parent = nullptr);
    void EndDialog(int result);
    bool Ended() const { return ended_; }  // EndDialog ran since the window was built
    int ModalResult() const { return result_; }
    QDialog* Window() const { return window_.get(); }
    QWidget* GetDlgItem(int id) const;
    template <class T>
    T* GetDlgItem(int id) const
    {
        return window_ ? ui::GetDlgItem<T>(window_.get(), id) : nullptr;
    }
    bool UpdateData(bool saveAndValidate = true);
    int TemplateId() const { return templateId_; }
    WindowOwner& Owner() const { return owner_; }

protected:
    virtual void DoDataExchange(DataExchange& dx);
    virtual bool OnInitDialog();  // base: copies the fields into the controls
    virtual void ConnectMessageMap() {}
    virtual void OnOK();      // base: UpdateData(true), then EndDialog(IDOK)
    virtual void OnCancel();  // base: EndDialog(IDCANCEL)

private:
    class ModalWindow;
    friend class ModalWindow;
    void Build(QWidget* parent);

    WindowOwner& owner_;
    int templateId_;
    int cx_, cy_;
    QString caption_;
    std::vector<ControlTemplate> controls_;
    std::unique_ptr<QDialog> window_;
    int result_ = 0;
    bool ended_ = false;
};

// ---- The owner: message boxes, file dialogs, modal dialogs --------------------------------------
struct FileDialogRequest {
    bool save = false;
    QString title;       // empty: "Open" or "Save As"
    QString filter;      // "Name|pattern|...||"; empty: all files
    QString defaultExt;  // added when the user types a name without one (save dialogs)
    QString initialPath;
};

struct FileDialogResult {
    bool accepted = false;
    QString path;
    int filterIndex = 0;  // 1-based, as the platform's dialog reports it
};

// "A|*.a;*.b||" to Qt's "A (*.a *.b)"; a name that already ends with its patterns in
// parentheses, as "HEX(*.hex)" does, stays as it is.
QStringList NameFilters(const QString& filter);

class WindowOwner : public MessageOwner {
public:
    // ShowMessage (from MessageOwner): a modal message box.
    virtual FileDialogResult RunFileDialog(QWidget* parent, const FileDialogRequest& request) = 0;
    // Runs a dialog whose window is built and initialised until it ends; returns its result.
    virtual int RunModal(Dialog& dialog) = 0;
};

// For a box or dialog that a focus change opened while a mouse press was being delivered (the
// press moved the focus): the rest of that click, the press and its release unless the box took
// it, reaches no widget. The button under it is neither left drawn pressed nor clicked unseen.
void DiscardInterruptedClick();

class PlatformOwner : public WindowOwner {
public:
    // Over the active modal window, else the active window.
    MessageAnswer ShowMessage(const Message& message) override;
    FileDialogResult RunFileDialog(QWidget* parent, const FileDialogRequest& request) override;
    int RunModal(Dialog& dialog) override;
};

}  // namespace ui
