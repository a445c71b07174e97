/*
 * Stands in for the user: logs each message or file request, then replies from a callback, a queue
 * or a default; dialogs are shown without blocking.
 */
#include "support/owners/scripted_owner.h"

namespace ui {

FileDialogResult ScriptedFileDialogs::Run(const FileDialogRequest& request)
{
    requests.push_back(request);
    if (answers.empty())
        return {};
    FileDialogResult answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}

MessageAnswer ScriptedOwner::ShowMessage(const Message& message)
{
    // RecordingOwner records by itself, so only the callback path pushes the message here.
    if (!respond)
        return boxes.ShowMessage(message);
    boxes.messages.push_back(message);
    return respond(message);
}

FileDialogResult ScriptedOwner::RunFileDialog(QWidget*, const FileDialogRequest& request)
{
    return files.Run(request);
}

int ScriptedOwner::RunModal(Dialog& dialog)
{
    dialog.Window()->show();
    return modal ? modal(dialog) : IDCANCEL;
}

}  // namespace ui
