/*
 * Keeps the title and path of an empty document, and a short list of recent paths in the profile.
 * The two classes do not call each other, and saving changes neither title nor path, so the caller
 * updates those and the list itself.
 */
#include "app/document.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "app/app_texts.h"
#include "images/file_io.h"

// ---- The document -------------------------------------------------------------------------------

bool CKELBRIDoc::OnNewDocument()
{
    path_.clear();
    title_ = Q(app_texts::kUntitled);
    emit titleChanged();
    return true;
}

bool CKELBRIDoc::OnOpenDocument(const QString& path)
{
    // The document holds nothing, so the file is not read.
    SetPathName(path);
    return true;
}

bool CKELBRIDoc::OnSaveDocument(const QString& path, std::string* reason)
{
    // The read-back's checked write: QSaveFile would follow another user's link in /tmp itself,
    // where the kernel cannot stop it.
    const images_io::WriteResult result =
        images_io::ReplaceFile(QFile::encodeName(path).toStdString(), {});
    // Assigned on success too, so text from an earlier call does not linger.
    if (reason)
        *reason = result.reason;
    return result.status == images_io::WriteStatus::Ok;
}

void CKELBRIDoc::SetPathName(const QString& path)
{
    // A relative path is resolved against the current directory now, so a later change of
    // directory does not affect it.
    path_ = QFileInfo(path).absoluteFilePath();
    title_ = QFileInfo(path).fileName();
    emit titleChanged();
}

// ---- The recent-file list -----------------------------------------------------------------------

RecentFileList::RecentFileList(QSettings& profile) : profile_(profile)
{
    profile_.beginGroup(Q(app_texts::kRecentFileSection));
    for (int i = 1; i <= kSize; ++i) {
        const QString path = profile_.value(QStringLiteral("File%1").arg(i)).toString();
        // Gaps close up: with only File1 and File3 set, they become entries 0 and 1.
        if (!path.isEmpty())
            files_ << path;
    }
    profile_.endGroup();
}

void RecentFileList::Add(const QString& path)
{
    const QString full = QFileInfo(path).absoluteFilePath();
    // Removed before the insertion, so a known path moves to the front instead of appearing twice.
    files_.removeAll(full);
    files_.prepend(full);
    while (files_.size() > kSize)
        files_.removeLast();
    Save();
}

void RecentFileList::Remove(int index)
{
    if (index < 0 || index >= files_.size())
        return;
    files_.removeAt(index);
    Save();
}

void RecentFileList::Save()
{
    profile_.beginGroup(Q(app_texts::kRecentFileSection));
    // An empty key removes the whole current group; otherwise a shortened list would leave its old
    // last entry behind.
    profile_.remove(QString());
    for (int i = 0; i < files_.size(); ++i)
        profile_.setValue(QStringLiteral("File%1").arg(i + 1), files_[i]);
    profile_.endGroup();
    profile_.sync();
    emit changed();
}
