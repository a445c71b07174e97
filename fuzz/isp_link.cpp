// IspLink against a peer that answers every frame with arbitrary bytes. The input is split into
// the commands to run and the peer's chunks; a chunk goes out as soon as the host writes, or after
// a short quiet spell when the host is still waiting, and the peer hangs up once it has none left,
// so every input ends within a few milliseconds. Reply buffers are exactly as large as the link's
// contract says, so that the sanitizers see any write past them.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "support/pty_pair.h"

namespace {

constexpr std::size_t kRoom = 257;  // what a read may fill beyond the bytes already collected
constexpr std::size_t kMaxChunks = 48;

struct Input {
    std::vector<std::uint8_t> commands;
    std::vector<std::vector<std::uint8_t>> chunks;
};

Input Split(const std::uint8_t* data, std::size_t size)
{
    Input in;
    std::size_t i = 0;
    const std::size_t commandCount = size > 0 ? data[i++] % 4 + 1 : 0;
    while (in.commands.size() < commandCount * 2 && i < size)
        in.commands.push_back(data[i++]);  // pairs: which command, then its count
    while (i < size && in.chunks.size() < kMaxChunks) {
        const std::size_t length = data[i++] % 40;
        const std::size_t end = std::min(size, i + length);
        in.chunks.emplace_back(data + i, data + end);
        i = end;
    }
    return in;
}

void Peer(PtyPair& pty, const std::vector<std::vector<std::uint8_t>>& chunks,
          const std::atomic<bool>& hostDone)
{
    std::size_t next = 0;
    while (!hostDone && next < chunks.size()) {
        pollfd p{pty.master, POLLIN, 0};
        const timespec quiet{0, 200'000};
        if (ppoll(&p, 1, &quiet, nullptr) > 0 && (p.revents & POLLIN)) {
            std::uint8_t sink[512];
            if (read(pty.master, sink, sizeof sink) <= 0)
                break;
        }
        const auto& chunk = chunks[next++];
        if (!chunk.empty() && write(pty.master, chunk.data(), chunk.size()) < 0)
            break;
    }
    pty.CloseMaster();
}

void Run(IspLink& link, std::uint8_t which, std::uint8_t countByte)
{
    const int count = countByte + 1;  // 1..256
    switch (which % 9) {
    case 0:
        link.Sync();
        break;
    case 1: {
        std::vector<std::uint8_t> r(15 + kRoom);
        link.GetCommands(r.data());
        break;
    }
    case 2: {
        std::vector<std::uint8_t> r(5 + kRoom);
        link.GetVersion(r.data());
        break;
    }
    case 3: {
        std::vector<std::uint8_t> r(5 + kRoom);
        link.GetId(r.data());
        break;
    }
    case 4: {
        std::vector<std::uint8_t> dest(static_cast<std::size_t>(count));
        link.ReadMemory(kFlashAddress + 256u * countByte, count, dest.data());
        break;
    }
    case 5: {
        std::vector<std::uint8_t> source(static_cast<std::size_t>(count), countByte);
        link.WriteMemory(kFlashAddress, count, source.data());
        break;
    }
    case 6:
        link.Go();
        break;
    case 7:
        link.MassErase();
        break;
    case 8:
        link.Unprotect(0x73, 0x8C);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Input in = Split(data, size);
    PtyPair pty;
    IspLink link;
    link.slowAckWindow = std::chrono::milliseconds(200);  // the peer hangs up long before
    if (!link.port.Open(pty.slavePath, "115200", nullptr))
        std::abort();
    std::atomic<bool> hostDone{false};
    std::thread peer(Peer, std::ref(pty), std::cref(in.chunks), std::cref(hostDone));
    for (std::size_t i = 0; i + 1 < in.commands.size(); i += 2)
        Run(link, in.commands[i], in.commands[i + 1]);
    hostDone = true;
    peer.join();
    link.port.Close();
    return 0;
}
