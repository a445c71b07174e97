// The event descriptor that wakes the UI thread lives here, and nowhere else in the window.
#include "app/worker_calls.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

WorkerCalls::WorkerCalls(QObject* parent) : QObject(parent), uiThread_(std::this_thread::get_id())
{
    // Non-blocking, so a read in OnWake that finds the counter at zero returns at once and does
    // not stall the UI thread.
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &WorkerCalls::OnWake);
}

WorkerCalls::~WorkerCalls()
{
    // The notifier goes first so that it never watches a descriptor that is already closed.
    delete notifier_;
    ::close(fd_);
}

void WorkerCalls::Wake()
{
    const std::uint64_t one = 1;
    // The counter only saturates after 2^64 - 2 unread wakes; a full one still wakes the reader.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WorkerCalls::Call(const std::function<void()>& call)
{
    if (std::this_thread::get_id() == uiThread_) {
        call();
        return;
    }
    // `pending_` borrows the caller's function, which stays alive because this frame waits until
    // `finished_` is set. The lock is held from here until the wait releases it, so OnWake cannot
    // finish the call before the wait begins.
    std::unique_lock lock(mutex_);
    pending_ = &call;
    finished_ = false;
    Wake();
    done_.wait(lock, [this] { return finished_; });
}

void WorkerCalls::NotifyEnded()
{
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    Wake();
}

bool WorkerCalls::Ended()
{
    std::lock_guard lock(mutex_);
    return ended_;
}

bool WorkerCalls::TakeEnded()
{
    std::lock_guard lock(mutex_);
    return std::exchange(ended_, false);
}

void WorkerCalls::OnWake()
{
    std::uint64_t count = 0;
    // One read takes the whole counter: two wakes before it give a count of 2 and a single pass,
    // which is why both `pending_` and `ended_` are examined below.
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    const std::function<void()>* call;
    bool jobEnded;
    {
        std::lock_guard lock(mutex_);
        call = std::exchange(pending_, nullptr);
        jobEnded = ended_;
    }
    // Runs without the lock, so the function may itself use Ended or TakeEnded without
    // deadlocking.
    if (call != nullptr) {
        (*call)();
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
    }
    if (jobEnded)
        emit ended();
}
