// How a job's worker thread reaches the UI thread without ever calling into Qt: the worker only
// takes a lock, waits on a condition and writes to an event descriptor; a socket notifier on the
// UI thread reads it and carries out what the worker handed over. A thread that calls Qt is
// adopted by it, and what Qt keeps of such a thread is not the worker's to release.
//
// Offers: WorkerCalls: Call (run on the UI thread, return when done), NotifyEnded, and the
// ended() signal with TakeEnded for the UI thread's wait.
// Called by: the program panel (its JobHost side and its wait for a job).
// Threads: construct, destroy, TakeEnded and ended() on the UI thread; Call from any thread;
// NotifyEnded from the worker.
#pragma once

#include <QObject>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class QSocketNotifier;

class WorkerCalls : public QObject {
    Q_OBJECT
public:
    explicit WorkerCalls(QObject* parent = nullptr);
    ~WorkerCalls() override;

    // Runs `call` on the UI thread and returns once it has run; at once when already there.
    void Call(const std::function<void()>& call);
    // The worker's last step: the UI thread's wait may end.
    void NotifyEnded();
    // UI thread: whether NotifyEnded came since the last TakeEnded; clears it.
    bool TakeEnded();
    bool Ended();

signals:
    void ended();  // on the UI thread, after NotifyEnded

private:
    void Wake();
    void OnWake();

    const std::thread::id uiThread_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::mutex mutex_;
    std::condition_variable done_;
    const std::function<void()>* pending_ = nullptr;
    bool finished_ = false;
    bool ended_ = false;
};
