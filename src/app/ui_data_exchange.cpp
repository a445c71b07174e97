// Dialog data exchange: fields to controls and back.
#include "app/ui_layer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace ui {

// ---- Data exchange ------------------------------------------------------------------------------

void DataExchange::Fail(int id)
{
    // Only the first failure counts: a later call returns here, so focus and selection stay on the
    // field that failed first.
    if (failed)
        return;
    // Set before the control is looked up, so the exchange counts as failed even when no control
    // has this id.
    failed = true;
    QWidget* control = Control(id);
    if (control == nullptr)
        return;
    control->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        edit->selectAll();
    else if (auto* browse = qobject_cast<BrowseEdit*>(control))
        browse->LineEdit()->selectAll();
    else if (auto* combo = qobject_cast<QComboBox*>(control); combo && combo->lineEdit())
        combo->lineEdit()->selectAll();
}

// Carries one text in the direction dx.saveAndValidate gives: true reads the control into value,
// false writes value to the control. After a failure it does nothing, so the remaining fields keep
// their values.
void DDX_Text(DataExchange& dx, int id, QString& value)
{
    if (dx.failed)
        return;
    // A null or unsupported control fails every cast below, and value stays as it was.
    QWidget* control = dx.Control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        if (dx.saveAndValidate)
            value = edit->text();
        else
            edit->setText(value);
    } else if (auto* browse = qobject_cast<BrowseEdit*>(control)) {
        if (dx.saveAndValidate)
            value = browse->Text();
        else
            browse->SetText(value);
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
        if (dx.saveAndValidate)
            value = GetComboEditText(combo);
        else
            SetComboEditText(combo, value);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(control)) {
        // The multi-line edit goes through helpers that turn CR LF into LF for display and back
        // again on saving.
        if (dx.saveAndValidate)
            value = GetEditText(text);
        else
            SetEditText(text, value);
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        if (dx.saveAndValidate)
            value = label->text();
        else
            label->setText(value);
    }
}

// Any non-zero value ticks the box, but saving writes only 0 or 1: a 5 that is loaded comes back
// as 1.
void DDX_Check(DataExchange& dx, int id, int& value)
{
    if (dx.failed)
        return;
    auto* box = qobject_cast<QCheckBox*>(dx.Control(id));
    if (box == nullptr)
        return;
    if (dx.saveAndValidate)
        value = box->isChecked() ? 1 : 0;
    else
        box->setChecked(value != 0);
}

void DDX_CBString(DataExchange& dx, int id, QString& value)
{
    if (dx.failed)
        return;
    auto* combo = qobject_cast<QComboBox*>(dx.Control(id));
    if (combo == nullptr)
        return;
    // Loading first tries to select an item that begins with value; only without a match is value
    // put in as free text.
    if (dx.saveAndValidate) {
        value = GetComboEditText(combo);
    } else if (SelectString(combo, value) < 0) {
        SetComboEditText(combo, value);
    }
}

// Exchanges the position in the list, with -1 for no selection in both directions.
void DDX_CBIndex(DataExchange& dx, int id, int& index)
{
    if (dx.failed)
        return;
    auto* combo = qobject_cast<QComboBox*>(dx.Control(id));
    if (combo == nullptr)
        return;
    if (dx.saveAndValidate)
        index = GetCurSel(combo);
    else
        SetCurSel(combo, index);
}

}  // namespace ui
