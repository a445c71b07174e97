// The window's owner for tests and benchmarks: records every box and dialog and answers without
// a window of its own (but for the dialogs, which it shows without a modal loop). Linked into
// those only, never into the program.
#pragma once

#include <functional>
#include <vector>

#include "app/ui_layer.h"
#include "support/owners/recording_owner.h"

namespace ui {

struct ScriptedFileDialogs {
    std::vector<FileDialogRequest> requests;
    std::vector<FileDialogResult> answers;  // front to back; none left: cancelled
    FileDialogResult Run(const FileDialogRequest& request);
};

// Records every box and dialog and answers without a window of its own (but for the dialogs,
// which it shows without a modal loop).
class ScriptedOwner : public WindowOwner {
public:
    MessageAnswer ShowMessage(const Message& message) override;
    FileDialogResult RunFileDialog(QWidget* parent, const FileDialogRequest& request) override;
    int RunModal(Dialog& dialog) override;

    RecordingOwner boxes;  // every message; answers from its queue, else the default
    // When set, answers each message in place of the queue (after it was recorded).
    std::function<MessageAnswer(const Message& message)> respond;
    ScriptedFileDialogs files;
    // Drives the shown dialog in place of the user; none: the dialog is cancelled.
    std::function<int(Dialog& dialog)> modal;
};

}  // namespace ui
