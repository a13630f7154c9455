// The sending side of the protocol library: frames on the wire byte for byte, payload limits,
// and opening a port.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/device/orva_fixture.h"

namespace orvatest {
namespace {

using OrvaSend = OrvaConnection;

// One case of the table: what is passed to orvaSendMessage and the exact bytes expected on the
// line, ending with the zero delimiter.
struct WorkedFrame {
    const char* name;
    uint8_t destination;
    uint8_t channel;
    uint8_t flags;
    Bytes payload;
    Bytes wire;  // the frame, delimiter included
};

// The cases go out one after another on the same connection. orvaSendMessage returns the number of
// bytes written, delimiter included: the one-byte 'S' request gives 7.
TEST_F(OrvaSend, WorkedFramesByteForByte) {
    const WorkedFrame cases[] = {
        {"status request to TX", ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, {'S'},
         {0x06, 0x01, 0xC1, 0xA1, 0x08, 0x53, 0x00}},
        {"status request to RX", ORVA_ADDR_RX, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, {'S'},
         {0x06, 0x01, 0xC1, 0x81, 0x08, 0x53, 0x00}},
        {"remove custom timing slot 3", ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, {'Q', 0, 'R', 3},
         {0x06, 0x04, 0xC1, 0xA1, 0x08, 0x51, 0x03, 0x52, 0x03, 0x00}},
        {"first PROM read chunk", ORVA_ADDR_TX, ORVA_CHANNEL_PROM, ORVA_FLAG_FIRST | ORVA_FLAG_ACK, {'E', 48, 0, 0},
         {0x07, 0x04, 0xDD, 0xBD, 0x09, 0x45, 0x30, 0x01, 0x01, 0x00}},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orvaSendMessage(handle, c.destination, c.channel, c.flags, c.payload.data(), c.payload.size(), 0),
                  static_cast<int>(c.wire.size()));
        // Frames pile up in the simulator, so the wait is for this case's running count, after
        // which back() is this case's frame.
        ASSERT_TRUE(sim.waitForFrames(++sent, 5s));
        // The simulator's wire copy lacks the delimiter, so a zero is appended before comparing.
        Bytes wire = sim.frames().back().wire;
        wire.push_back(0);
        EXPECT_EQ(wire, c.wire);
    }
}

// The 71-byte payload plus the 4-byte header makes a 75-byte message. It travels as 76 bytes, and
// 77 with the delimiter.
TEST_F(OrvaSend, LargestPayloadIsOneFrameWithoutInnerDelimiter) {
    Bytes p = payload('M', 70, 0);  // zeros inside, as in the EDID request
    ASSERT_EQ(p.size(), 71u);
    EXPECT_EQ(orvaSendMessage(handle, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, 0, p.data(), p.size(), 0), 77);
    ASSERT_TRUE(sim.waitForFrames(1, 5s));
    const sim::ReceivedFrame f = sim.frames().back();
    EXPECT_EQ(f.wire.size(), 76u);
    // A zero byte only ever ends a frame, so none may appear inside it, even though the payload
    // holds zeros.
    for (uint8_t b : f.wire) ASSERT_NE(b, 0);
    // Header: the length, then host and destination addresses each shifted left by 5 and joined
    // with the channel, then the flags.
    Bytes want = {71, (ORVA_ADDR_HOST << 5) | ORVA_CHANNEL_CONTROL, (ORVA_ADDR_TX << 5) | ORVA_CHANNEL_CONTROL, 0};
    want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(f.message, want);
}

TEST_F(OrvaSend, DelayPausesTheSenderAfterTheWrite) {
    const uint8_t req[] = {'S'};
    for (int delay : {static_cast<int>(ORVA_PAUSE_DEFAULT), 30}) {
        SCOPED_TRACE(delay);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(orvaSendMessage(handle, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, req, 1, delay), 7);
        const auto paused = std::chrono::steady_clock::now() - start;
        // ORVA_PAUSE_DEFAULT means a pause of ORVA_PAUSE_MS; any other value is taken as
        // milliseconds.
        EXPECT_GE(paused, std::chrono::milliseconds(delay == ORVA_PAUSE_DEFAULT ? ORVA_PAUSE_MS : delay));
    }
}

// An oversized payload trips an assertion before the handle is used, so an invalid handle is
// enough here.
TEST(OrvaSendDeath, PayloadOfSeventyTwoBytesStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Bytes p = payload('M', 71);
    EXPECT_DEATH(orvaSendMessage(INVALID_HANDLE_VALUE, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, 0, p.data(), p.size(), 0),
                 "sizeof\\(msg.data\\) > txCount");
}

// A path of `length` characters that leads to `target` through a symbolic link.
std::string linkOfLength(const std::string& dir, size_t length, const std::string& target) {
    // The 200-character directory keeps each path component short. With the 21-character temporary
    // directory, a length of 255 leaves 255 - 223 = 32 'l' characters for the link name.
    std::string path = dir + "/" + std::string(200, 'd');
    mkdir(path.c_str(), 0700);
    path += "/";
    path += std::string(length - path.size(), 'l');
    // Removes any earlier link of that name, so that symlink can succeed.
    unlink(path.c_str());
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
}

// orvaInit prints the name, then the tty pointer, which is "(nil)" when the port does not open.
TEST(OrvaInit, PortNameMustFitThePathBuffer) {
    sim::ModuleSimulator module;
    char dir[] = "/tmp/orva-init-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);

    struct Case {
        std::string name;
        bool opens;
    };
    const Case cases[] = {
        {"/dev/orva-no-such-port", false},
        {linkOfLength(dir, 255, module.portPath()), true},   // with its terminator, 256 characters
        {linkOfLength(dir, 256, module.portPath()), false},  // no room for the terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        testing::internal::CaptureStdout();
        const OrvaHandle h = orvaInit(c.name.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        // rfind at position 0 tests for a prefix only.
        EXPECT_EQ(out.rfind("orvaInit: " + c.name + "\norvaInit: tty = ", 0), 0u) << out;
        if (!c.opens) {
            EXPECT_EQ(out, "orvaInit: " + c.name + "\norvaInit: tty = (nil)\n");
        }
        orvaClose(h);  // closing no connection does nothing
    }
    // Removes the links and directories made by linkOfLength.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvatest
