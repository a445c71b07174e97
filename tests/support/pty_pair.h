// A pseudo-terminal pair for tests that play the far end of the serial line themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct PtyPair {
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Bytes the host wrote, gathered until `count` have come or the deadline passed.
    std::vector<std::uint8_t> ReadFromHost(std::size_t count, std::chrono::milliseconds within);
    void WriteToHost(const std::vector<std::uint8_t>& bytes);
    void CloseMaster();  // the adapter is pulled

    // What the host configured, as the far end sees it.
    unsigned HostRate() const;
    unsigned HostCflag() const;
    unsigned HostLflag() const;
    // Sets the control flags as another program could have left them.
    void SetHostCflag(unsigned cflag);

    int master = -1;
    std::string slavePath;
};
