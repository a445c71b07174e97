// The one place where DTR and RTS change.
#include <sys/ioctl.h>

#include <map>
#include <mutex>

#include "serial/serial.h"

namespace {

std::mutex& ObserverMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<int, ModemLineCarrier>& Observers()
{
    static std::map<int, ModemLineCarrier> observers;
    return observers;
}

int nextObserverId = 1;

}  // namespace

int AddModemLineObserver(ModemLineObserver observer)
{
    return AddModemLineCarrier([observer = std::move(observer)](int fd, LineCode code) {
        observer(fd, code);
        return false;
    });
}

int AddModemLineCarrier(ModemLineCarrier carrier)
{
    std::lock_guard lock(ObserverMutex());
    int id = nextObserverId++;
    Observers().emplace(id, std::move(carrier));
    return id;
}

void RemoveModemLineObserver(int id)
{
    std::lock_guard lock(ObserverMutex());
    Observers().erase(id);
}

bool ChangeModemLine(int fd, LineCode code)
{
    bool carried = false;
    {
        std::lock_guard lock(ObserverMutex());
        for (auto& [id, observer] : Observers())
            carried |= observer(fd, code);
    }
    if (carried)
        return true;
    // Set means the line is asserted (TIOCMBIS), clear means released (TIOCMBIC), as the mode
    // texts' "high" and "low" assume.
    int bits = (code == SETDTR || code == CLRDTR) ? TIOCM_DTR : TIOCM_RTS;
    unsigned long request = (code == SETDTR || code == SETRTS) ? TIOCMBIS : TIOCMBIC;
    return ioctl(fd, request, &bits) == 0;
}
