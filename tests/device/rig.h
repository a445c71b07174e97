// A virtual chip and a link to it with the port open: what every session test runs against.
#pragma once

#include <memory>

#include "protocol/protocol.h"
#include "vchip/vchip.h"

struct Rig {
    explicit Rig(const vchip::Settings& settings) : chip(settings) {}
    vchip::VirtualChip chip;
    IspLink link;
    RecordingOwner owner;
};

// The one place that decides how the link reaches the chip. The boot loader is not yet
// synchronised.
std::unique_ptr<Rig> MakeRig(const vchip::Settings& settings = {});
