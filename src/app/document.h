// The framework's document and its recent-file list.
//
// Offers: CKELBRIDoc (the framework's empty document: a title and a path, nothing else) and
// RecentFileList (four paths kept in the profile), which the app makes and hands to the frame.
// Called by: the application at start-up, the main frame's File commands, the GUI tests.
// Threads: the UI thread only.
#pragma once

#include <string>

#include <QObject>
#include <QString>
#include <QStringList>

class QSettings;

// The framework's empty document: it holds no data; the File commands change its title, its
// path and the recent-file list, and never read the file.
class CKELBRIDoc : public QObject {
    Q_OBJECT
public:
    bool OnNewDocument();
    bool OnOpenDocument(const QString& path);
    // Writes the empty document to `path`, replacing a file only with a complete one, refused
    // where the read-back's save is (another user's link or file in a shared folder); `reason`
    // gets why it failed.
    bool OnSaveDocument(const QString& path, std::string* reason = nullptr);

    QString GetTitle() const { return title_; }
    QString GetPathName() const { return path_; }
    void SetPathName(const QString& path);

signals:
    void titleChanged();

private:
    QString title_;
    QString path_;
};

// The framework's recent-file list: four entries, newest first, kept in the profile.
class RecentFileList : public QObject {
    Q_OBJECT
public:
    static constexpr int kSize = 4;

    explicit RecentFileList(QSettings& profile);
    QStringList Files() const { return files_; }
    // Moves or adds the full path to the front, dropping the oldest beyond four.
    void Add(const QString& path);
    void Remove(int index);

signals:
    void changed();

private:
    void Save();

    QSettings& profile_;
    QStringList files_;
};
