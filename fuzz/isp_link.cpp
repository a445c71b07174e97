// IspLink against a peer that answers every frame with arbitrary bytes, on an in-memory line on
// virtual time. The input is split into the commands to run and the peer's chunks; a chunk goes
// out as soon as a frame from the host begins to arrive, or after a short quiet spell when the
// host is still waiting, and the peer hangs up once it has none left, so every input ends within a
// few milliseconds of virtual time and no real time at all. Reply buffers are exactly as large as
// the link's contract says, so that the sanitizers see any write past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/protocol.h"
#include "vchip/memory/memory_chip.h"

namespace {

constexpr std::size_t kRoom = 257;  // what a read may fill beyond the bytes already collected
constexpr std::size_t kMaxChunks = 48;
constexpr unsigned kRate = 115200;
constexpr std::chrono::microseconds kQuietSpell{200};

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

class Peer : public vchip::MemoryLine::End {
public:
    Peer(vchip::MemoryLine& line, const std::vector<std::vector<std::uint8_t>>& chunks)
        : line_(line), chunks_(chunks)
    {
        line_.Attach(this);
        line_.Change([this](TimePoint now) { next_ = now + kQuietSpell; });
    }
    ~Peer() override { line_.Attach(nullptr); }

    void Receive(std::uint8_t, TimePoint arrival) override
    {
        // The first byte of a frame; the rest of it follows byte after byte.
        const bool frameBegins = !lastByte_ || arrival - *lastByte_ > vchip::ByteTime(kRate);
        lastByte_ = arrival;
        if (frameBegins && next_)
            Speak(arrival);
    }
    std::optional<TimePoint> NextTimer() const override { return next_; }
    void Advance(TimePoint now) override { Speak(now); }

private:
    void Speak(TimePoint now)
    {
        if (sent_ == chunks_.size()) {
            line_.VanishAt(now);  // hangs up
            next_.reset();
            return;
        }
        for (std::uint8_t b : chunks_[sent_++])
            line_.Send(b, now);
        next_ = now + kQuietSpell;
    }

    vchip::MemoryLine& line_;
    const std::vector<std::vector<std::uint8_t>>& chunks_;
    std::size_t sent_ = 0;
    std::optional<TimePoint> next_;
    std::optional<TimePoint> lastByte_;
};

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
        link.ReadMemory(vchip::kFlashBase + 256u * countByte, count, dest.data());
        break;
    }
    case 5: {
        std::vector<std::uint8_t> source(static_cast<std::size_t>(count), countByte);
        link.WriteMemory(vchip::kFlashBase, count, source.data());
        break;
    }
    case 6:
        link.GoTo(vchip::kFlashBase);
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
    vchip::MemoryLine line;
    if (!line.Open(kRate))
        std::abort();
    Peer peer(line, in.chunks);
    IspLink link;
    link.UseLine(&line);
    for (std::size_t i = 0; i + 1 < in.commands.size(); i += 2)
        Run(link, in.commands[i], in.commands[i + 1]);
    return 0;
}
