#include <signal.h>

#include <atomic>

#include "cli/cli.h"

namespace cli {

namespace {

device::CancelToken token;
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler stores it");

extern "C" void OnSignal(int signo)
{
    caught.store(signo, std::memory_order_relaxed);
    token.Cancel();
}

}  // namespace

device::CancelToken& InterruptToken()
{
    return token;
}

int InterruptSignal()
{
    return caught.load(std::memory_order_relaxed);
}

void InstallInterruptHandler()
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // The first signal stops the work between blocks; a second one, for a user who will not wait
    // for the block under way, ends the program as the default would.
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace cli
