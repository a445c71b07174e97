#include "device/rig.h"

#include <stdexcept>

std::unique_ptr<Rig> MakeRig(const vchip::Settings& settings)
{
    auto rig = std::make_unique<Rig>(settings);
    if (!rig->link.port.Open(rig->chip.SlavePath(), "921600", &rig->owner))
        throw std::runtime_error("cannot open the virtual chip's port " + rig->chip.SlavePath());
    return rig;
}
