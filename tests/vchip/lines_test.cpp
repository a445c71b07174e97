// The chip lines of the model's own table, each kind of row as the host sees it through raw
// frames on the in-memory line: the erase command Get lists and its frames, erase units and their
// times, banks, the refused mass erase, option windows (and NACK outside them), the unique-ID and
// flash-size registers, RAM and Go into it, programming that only clears bits, and protection.
// Expectations are written out here from the facts, not taken from the table.
#include <optional>
#include <set>

#include "chip_fixture.h"
#include "vchip/memory/memory_chip.h"

using namespace std::chrono_literals;

namespace {

// Compares the chip model with a hand-written table of rows and with a few single cases. A Host
// owns one model and synchronises it on construction; its helpers send a command, wait for the
// acknowledgement and only then send the next frame. The parameterised tests build a fresh Host
// for each row, so flash contents and protection do not carry over between them. Time is the
// model's own: waits and erase times are measured on its clock, and Elapse moves it on. Commands
// that change protection need a pause and a new 0x7F before the next command.
constexpr std::uint8_t ACK = 0x79;
constexpr std::uint8_t NACK = 0x1F;
constexpr std::uint32_t kBase = 0x08000000;

// A host that speaks raw frames to the model, on virtual time.
struct Host {
    // Leaves the model synchronised, so tests can start with a command straight away. A failed
    // expectation here is recorded but does not stop the test.
    explicit Host(const vchip::Settings& settings) : chip(settings)
    {
        EXPECT_TRUE(chip.Open(115200));
        EXPECT_EQ(Send({0x7F}, 1), Bytes{ACK});
    }

    // Sends one frame and gathers the answer until `expect` bytes are in or the time is up. A
    // short or missing answer comes back as it is, so comparing with the full expected bytes
    // catches it. An empty frame sends nothing and just collects what the chip still has to say.
    Bytes Send(const Bytes& frame, std::size_t expect, std::chrono::seconds within = 120s)
    {
        EXPECT_TRUE(chip.Line().WriteFrame(frame.data(), frame.size()));
        Bytes got;
        // One deadline covers the whole answer, however many reads it takes. The default of 120 s
        // is on the model's clock, long enough for a full erase of a large flash.
        const auto deadline = chip.Now() + within;
        // Room for the longest answer used here: an acknowledgement and 256 data bytes.
        std::uint8_t buffer[257];
        while (got.size() < expect) {
            std::size_t n = chip.Line().ReadBy(buffer, deadline);
            if (n == 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // A command goes out with its complement, 0x43 as 43 BC. The cast is needed because ~ works on
    // int and would give a negative value.
    bool Command(std::uint8_t code) { return Send({code, std::uint8_t(~code)}, 1) == Bytes{ACK}; }

    // Goes through command, address and count, and gives nullopt as soon as one of them is
    // refused. `count` must be 1 to 256.
    std::optional<Bytes> Read(std::uint32_t address, std::size_t count)
    {
        if (!Command(0x11) || Send(Address(address), 1) != Bytes{ACK})
            return std::nullopt;
        // The count travels as N-1, so 256 bytes are asked for as FF 00, the second byte being the
        // complement.
        const auto n = std::uint8_t(count - 1);
        Bytes reply = Send({n, std::uint8_t(~n)}, count + 1);
        if (reply.empty() || reply[0] != ACK)
            return std::nullopt;
        // The length is not checked here; a reply cut short yields fewer bytes and fails the
        // caller's comparison.
        return Bytes(reply.begin() + 1, reply.end());
    }

    bool Write(std::uint32_t address, const Bytes& data)
    {
        if (!Command(0x31) || Send(Address(address), 1) != Bytes{ACK})
            return false;
        // The length byte is N-1 too, and it is part of what the checksum covers. `data` must not
        // be empty, since 0 - 1 would be sent as 0xFF.
        Bytes frame = {std::uint8_t(data.size() - 1)};
        frame.insert(frame.end(), data.begin(), data.end());
        return Send(WithChecksum(frame), 1) == Bytes{ACK};
    }

    // Erase of `units` with the command the line lists; the time until its answer.
    std::pair<std::uint8_t, std::chrono::nanoseconds> Erase(std::uint8_t code,
                                                            const std::vector<unsigned>& units)
    {
        // A refused command looks the same to the caller as a refused unit list, except that the
        // time is zero.
        if (!Command(code))
            return {NACK, {}};
        Bytes frame;
        if (code == 0x43) {
            // Count and unit numbers take one byte each with 0x43, so units above 255 cannot be
            // named; a larger number would be cut to its low byte.
            frame = {std::uint8_t(units.size() - 1)};
            for (unsigned u : units)
                frame.push_back(std::uint8_t(u));
        } else {
            // With 0x44 both the count and the numbers are two bytes, high byte first: unit 256
            // alone goes out as 00 00 01 00 and the checksum 01.
            frame = {std::uint8_t((units.size() - 1) >> 8), std::uint8_t(units.size() - 1)};
            for (unsigned u : units) {
                frame.push_back(std::uint8_t(u >> 8));
                frame.push_back(std::uint8_t(u));
            }
        }
        return Timed(WithChecksum(frame));
    }

    // A special erase: 0x43's 0xFF, or 0x44's 0xFFFF, 0xFFFE, 0xFFFD.
    std::pair<std::uint8_t, std::chrono::nanoseconds> EraseSpecial(std::uint8_t code,
                                                                   std::uint16_t which)
    {
        if (!Command(code))
            return {NACK, {}};
        // `which` plays no part for 0x43, whose only special code is FF with its complement 00.
        // For 0x44 the checksum is the XOR of the two code bytes: 0xFFFE is sent as FF FE 01.
        return Timed(code == 0x43 ? Bytes{0xFF, 0x00}
                                  : WithChecksum({std::uint8_t(which >> 8), std::uint8_t(which)}));
    }

    std::pair<std::uint8_t, std::chrono::nanoseconds> Timed(const Bytes& frame)
    {
        // Taken after the command was acknowledged, so the span holds just this frame, the work
        // and the answer.
        const auto start = chip.Now();
        Bytes answer = Send(frame, 1);
        // 0 stands for no answer at all, which is neither ACK nor NACK and so fails either
        // expectation.
        return {answer.empty() ? 0 : answer[0], chip.Now() - start};
    }

    vchip::MemoryChip chip;
};

// One representative row of each kind, written out from the facts by hand.
struct Row {
    const char* name;
    std::uint16_t id;
    std::uint8_t version;
    std::uint8_t erase;  // the code Get lists
    std::uint32_t flashKiB;
    // Units are numbered from 0, so this count doubles as the first number that must be refused.
    unsigned units;  // how many erase units the flash has
    unsigned unit;   // a unit to erase, and where it is
    // The offset counts from the start of flash, not from address 0.
    std::uint32_t unitOffset, unitSize;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> windows;  // option windows
    std::uint32_t rdpAddress;  // where the read-protection byte is (0: no option bytes)
    // The value of the protection byte that means level 0; it differs between lines, 0xA5 or 0xAA.
    std::uint8_t level0;
    std::array<std::uint32_t, 3> uidWords;
    std::uint32_t flashSizeRegister;
    bool massErase;  // the global erase is accepted
    // ramFree is the first address a loader may be written to, with the boot loader's own RAM
    // below it; 0 marks a row where no RAM write is tried beyond a refused one. ramLast is
    // inclusive.
    std::uint32_t ramFree, ramLast;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of a dump of its bytes.
void PrintTo(const Row& r, std::ostream* out)
{
    *out << r.name;
}

// clang-format off
const Row kRows[] = {
    // name, ID, version, erase, KiB, units, unit, its offset and size, option windows, RDP byte,
    // level 0, unique-ID words, flash-size register, global erase, free RAM, last RAM byte
    {"Erase43Pages1KPair16A5", 0x410, 0x22, 0x43, 128, 128, 5, 5 * 1024, 1024,
     {{0x1FFFF800, 16}}, 0x1FFFF800, 0xA5, {0x1FFFF7E8, 0x1FFFF7EC, 0x1FFFF7F0}, 0x1FFFF7E0,
     true, 0x20000200, 0x20004FFF},
    {"Erase43TwoBanks", 0x430, 0x22, 0x43, 1024, 512, 255, 255 * 2048, 2048,
     {{0x1FFFF800, 16}}, 0x1FFFF800, 0xA5, {0x1FFFF7E8, 0x1FFFF7EC, 0x1FFFF7F0}, 0x1FFFF7E0,
     true, 0x20000800, 0x20017FFF},
    {"Extended44Pages1KPair16", 0x440, 0x31, 0x44, 64, 64, 63, 63 * 1024, 1024,
     {{0x1FFFF800, 16}}, 0x1FFFF800, 0xAA, {0x1FFFF7AC, 0x1FFFF7B0, 0x1FFFF7B4}, 0x1FFFF7CC,
     true, 0x20000800, 0x20001FFF},
    {"Sectors16_64_128Sector16", 0x413, 0x31, 0x44, 1024, 12, 4, 0x10000, 0x10000,
     {{0x1FFFC000, 16}}, 0x1FFFC001, 0xAA, {0x1FFF7A10, 0x1FFF7A14, 0x1FFF7A18}, 0x1FFF7A22,
     true, 0x20003000, 0x2001FFFF},
    {"SectorsTwoBanksTwoWindows", 0x419, 0x31, 0x44, 2048, 24, 12, 0x100000, 0x4000,
     {{0x1FFEC000, 16}, {0x1FFFC000, 16}}, 0x1FFFC001, 0xAA, {0x1FFF7A10, 0x1FFF7A14, 0x1FFF7A18},
     0x1FFF7A22, true, 0x20003000, 0x2002FFFF},
    {"Sectors32_128_256Pair32Boot", 0x449, 0x31, 0x44, 1024, 8, 5, 0x40000, 0x40000,
     {{0x1FFF0000, 32}}, 0x1FFF0001, 0xAA, {0x1FF0F420, 0x1FF0F424, 0x1FF0F428}, 0x1FF0F442,
     true, 0x20004000, 0x2004FFFF},
    {"Pages128Word32NoMassErase", 0x417, 0x31, 0x44, 64, 512, 3, 3 * 128, 128,
     {{0x1FF80000, 32}}, 0x1FF80000, 0xAA, {0x1FF80050, 0x1FF80054, 0x1FF80064}, 0x1FF8007C,
     false, 0x20001000, 0x20001FFF},
    {"Pages256Word32ExtTwoBanks", 0x436, 0x31, 0x44, 384, 1536, 768, 0x30000, 256,
     {{0x1FF80000, 32}, {0x1FF80080, 32}}, 0x1FF80000, 0xAA, {0x1FF800D0, 0x1FF800D4, 0x1FF800E4},
     0x1FF800CC, true, 0x20001000, 0x2000BFFF},
    {"Pages2KRec64TwoBank", 0x415, 0x31, 0x44, 1024, 512, 256, 0x80000, 2048,
     {{0x1FFF7800, 0x28}, {0x1FFFF800, 0x28}}, 0x1FFF7800, 0xAA,
     {0x1FFF7590, 0x1FFF7594, 0x1FFF7598}, 0x1FFF75E0, true, 0x20003100, 0x20017FFF},
    {"Pages2KRec32Area", 0x466, 0x31, 0x44, 64, 32, 31, 31 * 2048, 2048,
     {{0x1FFF7800, 0x80}}, 0x1FFF7800, 0xAA, {0x1FFF7590, 0x1FFF7594, 0x1FFF7598}, 0x1FFF75E0,
     true, 0x20001000, 0x20001FFF},
    {"Pages8KRegisters4MiB", 0x481, 0x31, 0x44, 4096, 512, 256, 0x200000, 8192,
     {}, 0, 0xAA, {0x0BFA0700, 0x0BFA0704, 0x0BFA0708}, 0x0BFA07A0,
     true, 0, 0x2026FFFF},
};
// clang-format on

class Lines : public ::testing::TestWithParam<Row> {
protected:
    Lines() : host(vchip::LineSettings(GetParam().id)) {}
    Host host;
};

}  // namespace

TEST_P(Lines, IdentityCommandsAndRegisters)
{
    const Row& r = GetParam();
    // The length byte is N-1 again: 01 announces the two ID bytes, high byte first, so 0x410
    // arrives as 79 01 04 10 79.
    EXPECT_EQ(host.Send({0x02, 0xFD}, 5),
              (Bytes{ACK, 0x01, std::uint8_t(r.id >> 8), std::uint8_t(r.id), ACK}));
    // 0x0B announces twelve bytes: the version and eleven command codes. With the length and an
    // acknowledgement at either end that makes 15.
    EXPECT_EQ(host.Send({0x00, 0xFF}, 15),
              (Bytes{ACK, 0x0B, r.version, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, r.erase, 0x63, 0x73,
                     0x82, 0x92, ACK}));
    EXPECT_EQ(host.Send({0x01, 0xFE}, 5), (Bytes{ACK, r.version, 0x00, 0x00, ACK}));

    // The register is little-endian, unlike the numbers in frames: 1024 KiB is 0x0400 and reads 00
    // 04.
    EXPECT_EQ(host.Read(r.flashSizeRegister, 2),
              (Bytes{std::uint8_t(r.flashKiB), std::uint8_t(r.flashKiB >> 8)}));
    const vchip::UniqueId id = host.chip.GetUniqueId();
    // Read word by word because the three words need not be adjacent: for 0x417 the third is at
    // 0x1FF80064, not at 0x1FF80058.
    for (std::size_t w = 0; w < 3; ++w) {
        const auto at = static_cast<std::ptrdiff_t>(4 * w);
        EXPECT_EQ(host.Read(r.uidWords[w], 4), Bytes(id.begin() + at, id.begin() + at + 4))
            << "word " << w;
    }
    // The last four bytes answer and the very next address does not, which pins the end of the
    // flash from both sides.
    EXPECT_EQ(host.Read(kBase + r.flashKiB * 1024 - 4, 4), Bytes(4, 0xFF));
    EXPECT_EQ(host.Read(kBase + r.flashKiB * 1024, 1), std::nullopt) << "past the flash";
}

TEST_P(Lines, OptionBytesAnswerInTheirWindowsOnly)
{
    const Row& r = GetParam();
    for (auto [address, size] : r.windows) {
        SCOPED_TRACE(testing::Message() << std::hex << address);
        EXPECT_TRUE(host.Read(address, size));
        EXPECT_EQ(host.Read(address + size, 1), std::nullopt);
        // Starts four bytes inside the window and ends four beyond it: the read is refused as a
        // whole, not answered in part.
        EXPECT_EQ(host.Read(address + size - 4, 8), std::nullopt) << "across the window's end";
    }
    // A row that has no windows has no protection byte either, so the rest of the test does not
    // apply.
    if (r.windows.empty()) {
        EXPECT_TRUE(host.chip.OptionArea().empty());
        return;
    }
    EXPECT_EQ(host.Read(r.rdpAddress, 1), Bytes{r.level0}) << "level 0 from the start";
    EXPECT_EQ(host.chip.ActiveReadProtection(), vchip::ReadProtection::Level0);

    // Written through Write Memory, the level takes hold at the next reset.
    const std::uint32_t word = r.rdpAddress & ~3u;
    auto bytes = host.Read(word, 4);
    ASSERT_TRUE(bytes);
    (*bytes)[r.rdpAddress - word] = 0x00;
    ASSERT_TRUE(host.Write(word, *bytes));
    // Still level 0: the write changed the stored byte, while the active level is the one taken
    // over at reset.
    EXPECT_EQ(host.chip.ActiveReadProtection(), vchip::ReadProtection::Level0);
    host.chip.PulseReset(true);
    EXPECT_EQ(host.chip.ActiveReadProtection(), vchip::ReadProtection::Level1);
}

TEST_P(Lines, AUnitEraseTakesItsTimeAndLeavesTheRest)
{
    const Row& r = GetParam();
    const std::size_t flash = std::size_t{r.flashKiB} * 1024;
    const Bytes image = Pattern(flash, 7);
    host.chip.LoadFlash(image);
    // The pattern covers the whole flash, so the comparison below also catches an erase that
    // spills into a neighbouring unit or hits the wrong one.
    auto [answer, took] = host.Erase(r.erase, {r.unit});
    ASSERT_EQ(answer, ACK);
    EXPECT_GE(took, vchip::UnitEraseTime(r.unitSize));
    // The 5 ms on top leave room for the frame and its answer on the line at 115200 baud.
    EXPECT_LT(took, vchip::UnitEraseTime(r.unitSize) + 5ms);
    Bytes expected = image;
    std::fill_n(expected.begin() + r.unitOffset, r.unitSize, 0xFF);
    EXPECT_EQ(host.chip.Flash(), expected);

    // With 0x43 a number has one byte: on the row with 512 units, 512 would be sent as 0 and erase
    // a valid page instead of being refused.
    if (r.units < 256 || r.erase == 0x44) {
        EXPECT_EQ(host.Erase(r.erase, {r.units}).first, NACK) << "one past the last unit";
        EXPECT_EQ(host.Erase(r.erase, {r.units - 1}).first, ACK);
    }
}

TEST_P(Lines, TheGlobalEraseIsRefusedWhereTheLineSaysSo)
{
    const Row& r = GetParam();
    host.chip.LoadFlash(Pattern(1024, 3));
    auto [answer, took] = host.EraseSpecial(r.erase, 0xFFFF);
    EXPECT_EQ(answer, r.massErase ? ACK : NACK);
    // Looks at the flash as well as the answer: a refused erase must leave the first byte of the
    // pattern in place.
    EXPECT_EQ(host.chip.ReadFlash(0, 1) == Bytes{0xFF}, r.massErase);
    // The other erase command is not this line's.
    EXPECT_FALSE(host.Command(r.erase == 0x43 ? 0x44 : 0x43));
}

TEST_P(Lines, ProgrammingOnlyClearsBitsAndRamTakesALoader)
{
    const Row& r = GetParam();
    // Sets the starting bytes directly, zeros and ones mixed, so that the write over the line has
    // something to combine with.
    host.chip.WriteFlash(0x100, {0xF0, 0xF0, 0x00, 0xFF});
    ASSERT_TRUE(host.Write(kBase + 0x100, {0x0F, 0xFF, 0xFF, 0x5A}));
    // Each result is the old byte AND the new one: F0 & 0F = 00, F0 & FF = F0, 00 & FF = 00, FF &
    // 5A = 5A.
    EXPECT_EQ(host.chip.ReadFlash(0x100, 4), (Bytes{0x00, 0xF0, 0x00, 0x5A}));

    const Bytes loader = Pattern(64, 9);
    // For the row with ramFree 0 this is a write to address 0, which must be refused.
    EXPECT_EQ(host.Write(r.ramFree, loader), r.ramFree != 0);
    if (r.ramFree == 0)
        return;
    EXPECT_EQ(host.Read(r.ramFree, 64), loader);
    EXPECT_FALSE(host.Write(r.ramFree - 4, {1, 2, 3, 4})) << "the boot loader's own RAM";
    // Begins at the last four bytes of RAM and runs four past them; with 0x20004FFF as the last
    // byte it covers 0x20004FFC to 0x20005003.
    EXPECT_FALSE(host.Write(r.ramLast - 3, Bytes(8, 0))) << "past the end of RAM";
    ASSERT_TRUE(host.Command(0x21));
    EXPECT_EQ(host.Send(Address(r.ramFree), 1), Bytes{ACK});
    // The jump shows in the state once the model's clock has moved on after the acknowledgement.
    host.chip.Elapse(1ms);
    EXPECT_EQ(host.chip.State(), vchip::ChipState::UserProgram);
}

TEST_P(Lines, ProtectionCommandsWorkOnEveryLine)
{
    const Row& r = GetParam();
    host.chip.LoadFlash(Pattern(4096, 1));
    ASSERT_TRUE(host.Command(0x63));
    // One group, sent as N-1 = 0, and its number 0; the checksum of the two is 0 as well.
    EXPECT_EQ(host.Send(WithChecksum({0x00, 0x00}), 1), Bytes{ACK});
    host.chip.Elapse(10ms);
    // The command ended the session, so the host synchronises anew before it can ask for anything.
    EXPECT_EQ(host.Send({0x7F}, 1), Bytes{ACK});
    EXPECT_EQ(host.chip.WriteProtectedGroups(), std::vector<int>{0});
    EXPECT_FALSE(host.Write(kBase, {0, 0, 0, 0})) << "the first group is protected";
    EXPECT_EQ(host.Erase(r.erase, {0}).first, NACK);

    ASSERT_TRUE(host.Command(0x73));
    // This command takes no data: nothing is sent, and the second acknowledgement comes by itself.
    EXPECT_EQ(host.Send({}, 1), Bytes{ACK});
    host.chip.Elapse(10ms);
    EXPECT_EQ(host.Send({0x7F}, 1), Bytes{ACK});
    EXPECT_TRUE(host.chip.WriteProtectedGroups().empty());

    ASSERT_TRUE(host.Command(0x82));
    EXPECT_EQ(host.Send({}, 1), Bytes{ACK});
    host.chip.Elapse(10ms);
    EXPECT_EQ(host.Send({0x7F}, 1), Bytes{ACK});
    EXPECT_EQ(host.chip.ActiveReadProtection(), vchip::ReadProtection::Level1);
    EXPECT_EQ(host.Read(kBase, 4), std::nullopt);

    ASSERT_TRUE(host.Command(0x92));
    EXPECT_EQ(host.Send({}, 1), Bytes{ACK});
    // Unprotecting erases the flash, and on the larger lines a full erase alone takes more than 10
    // s of the model's time.
    host.chip.Elapse(100s);
    EXPECT_EQ(host.Send({0x7F}, 1), Bytes{ACK});
    EXPECT_EQ(host.chip.ActiveReadProtection(), vchip::ReadProtection::Level0);
    EXPECT_EQ(host.chip.ReadFlash(0, 4096), Bytes(4096, 0xFF)) << "unprotecting costs the flash";
    if (r.rdpAddress != 0) {
        EXPECT_EQ(host.Read(r.rdpAddress, 1), Bytes{r.level0});
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rows, Lines, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.name); });

// The frames an erase of pages 0-2 takes with Erase 0x43: N-1, the numbers, their XOR.
TEST(LineErase, Erase43FrameOfPagesZeroToTwo)
{
    Host host(vchip::LineSettings(0x410));
    const Bytes image = Pattern(8 * 1024, 5);
    host.chip.LoadFlash(image);
    ASSERT_TRUE(host.Command(0x43));
    EXPECT_EQ(host.Send({0x02, 0x00, 0x01, 0x02, 0x01}, 1), Bytes{ACK});
    EXPECT_EQ(host.chip.ReadFlash(0, 3 * 1024), Bytes(3 * 1024, 0xFF));
    // Page 3 onwards must be untouched: an erase that took one page too many would show here.
    EXPECT_EQ(host.chip.ReadFlash(3 * 1024, 5 * 1024),
              Bytes(image.begin() + 3 * 1024, image.end()));
    ASSERT_TRUE(host.Command(0x43));
    // The same list as above, whose XOR is 01, sent with 00.
    EXPECT_EQ(host.Send({0x02, 0x00, 0x01, 0x02, 0x00}, 1), Bytes{NACK}) << "a wrong checksum";
}

TEST(LineErase, BankCodesEraseOneBankWhereTheLineHasTwo)
{
    // 0x437 refuses the global erase but takes each bank.
    Host host(vchip::LineSettings(0x437));
    const std::size_t half = 256 * 1024;
    host.chip.LoadFlash(Pattern(2 * half, 3));
    EXPECT_EQ(host.EraseSpecial(0x44, 0xFFFF).first, NACK);
    // 0xFFFD stands for bank 2, the upper half here, and 0xFFFE for bank 1. Taking the upper one
    // first shows that the code picks the bank and the lower half keeps its data.
    auto [answer, took] = host.EraseSpecial(0x44, 0xFFFD);
    EXPECT_EQ(answer, ACK);
    EXPECT_EQ(host.chip.ReadFlash(half, half), Bytes(half, 0xFF));
    EXPECT_NE(host.chip.ReadFlash(0, half), Bytes(half, 0xFF));
    EXPECT_EQ(host.EraseSpecial(0x44, 0xFFFE).first, ACK);
    EXPECT_EQ(host.chip.Flash(), Bytes(2 * half, 0xFF));

    Host single(vchip::LineSettings(0x413));
    EXPECT_EQ(single.EraseSpecial(0x44, 0xFFFE).first, NACK) << "one bank only";
}

TEST(LineErase, EraseTimesSpanThreeOrdersOfMagnitude)
{
    Host small(vchip::LineSettings(0x417));
    const auto page = small.Erase(0x44, {0}).second;
    Host large(vchip::LineSettings(0x419));
    const auto sector = large.Erase(0x44, {11}).second;  // 128 KiB
    const auto all = large.EraseSpecial(0x44, 0xFFFF).second;
    // The bounds are wide on purpose: they fix the order of magnitude, from milliseconds for a
    // 128-byte page to seconds for a 128 KiB sector, not the exact times.
    EXPECT_GE(page, 1ms);
    EXPECT_LT(page, 10ms);
    EXPECT_GE(sector, 1s);
    EXPECT_LT(sector, 5s);
    EXPECT_GE(all, 10s);
    EXPECT_LT(all, 60s);

    vchip::Settings quick = vchip::LineSettings(0x419);
    quick.timings.eraseScale = 0.01;
    Host scaled(quick);
    // A scale of 0.01 would give a hundredth; allowing a fiftieth leaves room for the time on the
    // line, which the scale does not shorten.
    EXPECT_LT(scaled.Erase(0x44, {11}).second, sector / 50);
}

TEST(LineMap, ASmallerFlashKeepsTheFirstUnitsAndItsRegisterSaysSo)
{
    vchip::Settings s = vchip::LineSettings(0x419);
    s.flashKiB = 1024;  // bank 1 only
    Host host(s);
    EXPECT_EQ(host.Read(0x1FFF7A22, 2), (Bytes{0x00, 0x04}));
    EXPECT_EQ(host.Read(kBase + 0x100000, 1), std::nullopt);
    EXPECT_EQ(host.EraseSpecial(0x44, 0xFFFD).first, NACK) << "no bank 2";
    // Unit 12 starts at 0x100000, exactly where the 1 MiB flash ends, so 11 is the last unit left.
    EXPECT_EQ(host.Erase(0x44, {12}).first, NACK);
    EXPECT_EQ(host.Erase(0x44, {11}).first, ACK);

    // A flash size has to end where a unit ends; this one would cut a sector in two.
    s.flashKiB = 100;  // inside the 64 KiB sector that starts at 64 KiB
    EXPECT_NE(vchip::SettingsProblem(s), "");
    // More than the 2048 KiB this line has at most.
    s.flashKiB = 4096;
    EXPECT_NE(vchip::SettingsProblem(s), "");
    s.productId = 0x0999;
    EXPECT_NE(vchip::SettingsProblem(s), "");
    EXPECT_THROW(vchip::LineSettings(0x0999), std::invalid_argument);
}

// The gap between two option windows, and between the words of a split unique ID, are no
// option bytes: reads across the gap are refused, while a unique ID read as 12 contiguous bytes
// is answered with what lies there (not the ID).
TEST(LineMap, SplitAreasAreReadPieceByPiece)
{
    Host host(vchip::LineSettings(0x419));
    // The first window has 16 bytes from 0x1FFEC000, so this is the first address after it; the
    // next read takes the last one before the second window.
    EXPECT_EQ(host.Read(0x1FFEC010, 1), std::nullopt);
    EXPECT_EQ(host.Read(0x1FFFBFFF, 1), std::nullopt);

    Host word32(vchip::LineSettings(0x417));
    const vchip::UniqueId id = word32.chip.GetUniqueId();
    // Bytes 0 to 7 are the first two words of the ID, but bytes 8 to 11 come from 0x1FF80058,
    // while the third word is at 0x1FF80064.
    auto contiguous = word32.Read(0x1FF80050, 12);
    ASSERT_TRUE(contiguous);
    EXPECT_NE(*contiguous, Bytes(id.begin(), id.end()));
}

TEST(LineMap, WriteProtectSetsTheLayoutsBits)
{
    // sector16: nWRP at +8, one bit per sector, 1 = not protected.
    Host host(vchip::LineSettings(0x413));
    ASSERT_TRUE(host.Command(0x63));
    // Two sectors, sent as N-1 = 1, then their numbers 1 and 4.
    EXPECT_EQ(host.Send(WithChecksum({0x01, 0x01, 0x04}), 1), Bytes{ACK});
    host.chip.Elapse(10ms);
    EXPECT_EQ(host.Send({0x7F}, 1), Bytes{ACK});
    // Twelve sectors unprotected read 0x0FFF; clearing bits 1 and 4 takes away 0x12 and leaves
    // 0x0FED, low byte first.
    EXPECT_EQ(host.Read(0x1FFFC008, 2), (Bytes{0xED, 0x0F}));
    EXPECT_EQ(host.chip.WriteProtectedGroups(), (std::vector<int>{1, 4}));
    EXPECT_EQ(host.Erase(0x44, {4}).first, NACK);
    EXPECT_EQ(host.Erase(0x44, {5}).first, ACK);
    ASSERT_TRUE(host.Command(0x63));
    EXPECT_EQ(host.Send(WithChecksum({0x00, 12}), 1), Bytes{NACK}) << "no sector 12";

    // Sixteen sectors: bits 0-14 stand for the first fifteen, bit 15 is the mode.
    Host sixteen(vchip::LineSettings(0x463));
    // 0x7FFF: the fifteen protection bits are set, meaning not protected, and the mode bit is
    // clear.
    EXPECT_EQ(sixteen.Read(0x1FFFC008, 2), (Bytes{0xFF, 0x7F}));
    EXPECT_TRUE(sixteen.chip.WriteProtectedGroups().empty());

    // pair16: WRP0 at +8 with its complement, one bit per 4 KiB.
    Host pair(vchip::LineSettings(0x440));
    ASSERT_TRUE(pair.Command(0x63));
    EXPECT_EQ(pair.Send(WithChecksum({0x00, 0x02}), 1), Bytes{ACK});
    pair.chip.Elapse(10ms);
    EXPECT_EQ(pair.Send({0x7F}, 1), Bytes{ACK});
    // Group 2 clears bit 2 of 0xFF, which gives 0xFB, and the complement beside it is 0x04.
    EXPECT_EQ(pair.Read(0x1FFFF808, 2), (Bytes{0xFB, 0x04}));
    // At 4 KiB per bit, group 2 covers 0x2000 to 0x2FFF; the write at 0x3000 is already in group 3
    // and passes.
    EXPECT_FALSE(pair.Write(kBase + 0x2000, {0, 0, 0, 0}));
    EXPECT_TRUE(pair.Write(kBase + 0x3000, {0, 0, 0, 0}));
}

TEST(LineTable, EveryRowIsWholeAndEachProductIdOnce)
{
    std::set<std::uint16_t> seen;
    for (const vchip::ChipLine& line : vchip::ChipLines()) {
        SCOPED_TRACE(testing::Message() << std::hex << line.productId);
        EXPECT_TRUE(seen.insert(line.productId).second);
        std::uint64_t end = 0;
        // An offset of 0 means there is no second bank, so nothing is left to find; otherwise some
        // run must begin exactly at bank 2, or a bank erase would split a run.
        bool bankStartsARun = line.bank2Offset == 0;
        for (const vchip::UnitRun& run : line.geometry) {
            EXPECT_EQ(run.offset, end) << "runs follow each other";
            bankStartsARun |= run.offset == line.bank2Offset;
            // Widened before the multiplication so that it is done in 64 bits.
            end = run.offset + std::uint64_t{run.unitSize} * run.count;
        }
        EXPECT_EQ(end, line.flashMax);
        EXPECT_TRUE(bankStartsARun);
        // Ties the two columns together: lines with boot loader version 0x22 list 0x43, and the
        // others must not.
        EXPECT_EQ(line.eraseCommand == vchip::EraseCommand::Erase, line.bootLoaderVersion == 0x22);
        EXPECT_NO_THROW(vchip::MemoryChip(vchip::LineSettings(line.productId)));
    }
    // Has to be changed along with the table when a line is added or removed.
    EXPECT_EQ(seen.size(), 83u);
}
