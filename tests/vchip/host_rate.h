// Sets the rate of the host's end `fd` with termios2 BOTHER, the way adapters reach rates that
// have no B constant; false when the port refuses it.
#pragma once

bool SetHostRate(int fd, unsigned rate);
