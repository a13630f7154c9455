// The module simulator seen from a raw descriptor on its slave end: hand-built frames in,
// replies read back byte by byte.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device/orva.h"
#include "device/orva_records.h"
#include "tests/support/module_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Board addresses, placed in the top three bits of a header address byte beside a five-bit
// channel; with the host at 6, TX on channel 1 is 0xA1 and RX is 0x81.
constexpr uint8_t kTx = 5;
constexpr uint8_t kRx = 4;
constexpr uint8_t kHostControl = 0xC1;  // (6 << 5) | 1

// COBS-encodes a message and appends the zero delimiter, the way a frame goes on the line.
Bytes frameOf(const Bytes& message) {
    Bytes out(message.size() + message.size() / 254 + 2);
    out.resize(orvaCobsEncode(message.data(), message.size(), out.data()));
    out.push_back(0);
    return out;
}

// Header of a host request: payload length, host as source, board as destination, then flags;
// request(kTx, 0x08, {'S'}) gives 1, 0xC1, 0xA1, 0x08, 'S'.
Bytes request(uint8_t board, uint8_t flags, const Bytes& payload, uint8_t channel = 1) {
    Bytes m{static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(6 << 5 | channel),
            static_cast<uint8_t>(board << 5 | channel), flags};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <size_t N>
Bytes bytesOf(const std::array<uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The size byte counts the letter with the body, and source and destination swap relative to a
// request: reply(kRx, 's', {1, 2, 3}) is 4, 0x81, 0xC1, 0, 's', 1, 2, 3.
Bytes reply(uint8_t board, char letter, const Bytes& body, uint8_t channel = 1) {
    Bytes m{static_cast<uint8_t>(body.size() + 1), static_cast<uint8_t>(board << 5 | channel),
            static_cast<uint8_t>(6 << 5 | channel), 0, static_cast<uint8_t>(letter)};
    return concat(m, body);
}

class ModuleSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        fd = ::open(sim.portPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << sim.portPath();
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }

    void write(const Bytes& bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void send(const Bytes& message) { write(frameOf(message)); }

    // The bytes of the next frame, without its delimiter; nothing on time-out.
    std::optional<Bytes> nextWire(milliseconds timeout = milliseconds(2000)) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            // Bytes after a delimiter stay in pending for the next call, so two frames that arrive
            // in one read are returned one after the other.
            for (size_t i = 0; i < pending.size(); ++i) {
                if (pending[i] == 0) {
                    Bytes wire(pending.begin(), pending.begin() + i);
                    pending.erase(pending.begin(), pending.begin() + i + 1);
                    return wire;
                }
            }
            // One deadline covers the whole wait, so each poll gets only the time left rather than
            // the full timeout again.
            const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            uint8_t buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) pending.insert(pending.end(), buf, buf + n);
        }
    }

    std::optional<Bytes> nextMessage(milliseconds timeout = milliseconds(2000)) {
        auto wire = nextWire(timeout);
        if (!wire) return std::nullopt;
        // An undecodable frame yields an empty message rather than nullopt, so callers can tell it
        // apart from a time-out.
        Bytes m(300);
        const int n = orvaCobsDecode(wire->data(), wire->size(), m.data(), m.size());
        if (n < 0) return Bytes{};
        m.resize(n);
        return m;
    }

    sim::ModuleSimulator sim;
    int fd = -1;
    Bytes pending;
};

TEST_F(ModuleSimTest, StatusComesFromTheBoardAskedAndTheFrameIsRecorded) {
    struct Case {
        const char* name;
        Bytes wire;  // the request as the tool frames it
        uint8_t board;
    };
    const std::vector<Case> cases = {
        {"TX", {0x06, 0x01, 0xC1, 0xA1, 0x08, 0x53, 0x00}, kTx},
        {"RX", {0x06, 0x01, 0xC1, 0x81, 0x08, 0x53, 0x00}, kRx},
    };
    // Replies are compared with this snapshot taken before any request; each case clears the
    // recorded frames so its one request is frames[0].
    const sim::ModuleState state = sim.state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearFrames();
        write(c.wire);
        const Bytes status = bytesOf(c.board == kTx ? state.txStatus : state.rxStatus);
        EXPECT_EQ(nextMessage(), reply(c.board, 's', status));

        ASSERT_TRUE(sim.waitForFrames(1, milliseconds(1000)));
        const auto frames = sim.frames();
        ASSERT_EQ(frames.size(), 1u);
        // The recorded wire is the frame as written minus its delimiter, and message is its
        // decoded form.
        EXPECT_EQ(frames[0].wire, Bytes(c.wire.begin(), c.wire.end() - 1));
        EXPECT_EQ(frames[0].message, request(c.board, 0x08, {'S'}));
        EXPECT_EQ(frames[0].destination(), c.board);
        EXPECT_EQ(frames[0].flags(), 0x08);
        EXPECT_EQ(frames[0].letter(), 'S');
    }
    EXPECT_STREQ(sim::getRecord<_OrvaStatus>(state.txStatus).serial, "TX-1001");
    EXPECT_EQ(sim::getRecord<_OrvaStatus>(state.txStatus).txType, 1);
}

TEST_F(ModuleSimTest, AbsentBoardStaysSilent) {
    sim.update([](sim::ModuleState& s) { s.rxPresent = false; });
    // The RX request goes unanswered, so the first message back is the TX reply, whose letter sits
    // at index 4 after the four header bytes.
    send(request(kRx, 0x08, {'S'}));
    send(request(kTx, 0x08, {'C'}));
    const auto first = nextMessage();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at(4), 'c');
}

TEST_F(ModuleSimTest, RequestsAreAnsweredFromTheState) {
    _OrvaCustomTiming stored{};
    stored.pixelClock = 65000000;
    stored.hDisplay = 1024;
    stored.vSyncPolarity = '-';
    Bytes storeRequest{'Q'};
    // The store payload is 'Q' and a 35-byte record; bytes 2 and 3 are then overwritten with
    // sub-command 'A' and slot 5, which become bytes 1 and 2 of the record the reply echoes.
    storeRequest.resize(36, 0);
    std::memcpy(storeRequest.data() + 1, &stored, sizeof stored);
    storeRequest[2] = 'A';
    storeRequest[3] = 5;

    const sim::ModuleState s = sim.state();
    // Builds an expected 35-byte record with its sub-command in byte 1 and, unless slot is -1, the
    // slot in byte 2; current timing passes -1 to keep its own slot byte.
    auto withSub = [](std::array<uint8_t, 35> rec, char sub, int slot) {
        rec[1] = static_cast<uint8_t>(sub);
        if (slot >= 0) rec[2] = static_cast<uint8_t>(slot);
        return Bytes(rec.begin(), rec.end());
    };
    Bytes storedBytes(storeRequest.begin() + 1, storeRequest.end());
    std::array<uint8_t, 35> storedRec{};
    std::copy(storedBytes.begin(), storedBytes.end(), storedRec.begin());
    Bytes queryPayload(36, 0);
    queryPayload[0] = 'Q';
    queryPayload[2] = 'Q';
    queryPayload[3] = 5;

    struct Case {
        const char* name;
        Bytes payload;
        Bytes expected;  // letter and body
    };
    // The cases depend on their order: slot 5 reads empty, is stored, reads back as stored with
    // 'Q' in place of 'A', is removed and reads empty again.
    const std::vector<Case> cases = {
        {"connection", {'C'}, concat({'c'}, bytesOf(s.connectionInfo))},
        {"timing", {'T'}, concat({'t'}, bytesOf(s.timingInfo))},
        {"analog", {'A'}, concat({'a'}, bytesOf(s.analogSettings))},
        {"current timing", concat({'Q', 0, 'C'}, Bytes(33, 0)), concat({'q'}, withSub(s.currentTiming, 'C', -1))},
        {"empty slot", queryPayload, concat({'q'}, withSub({}, 'Q', 5))},
        {"store", storeRequest, concat({'q'}, storedBytes)},
        {"stored slot", queryPayload, concat({'q'}, withSub(storedRec, 'Q', 5))},
        {"remove", {'Q', 0, 'R', 5}, concat({'q'}, withSub({}, 'R', 5))},
        {"removed slot", queryPayload, concat({'q'}, withSub({}, 'Q', 5))},
        {"version", {'V'}, concat({'v'}, Bytes{'O', 'R', 'V', 'A', '-', 'S', 'I', 'M', ' ', '1', '.', '0'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(request(kTx, 0x08, c.payload));
        const auto m = nextMessage();
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, concat({static_cast<uint8_t>(c.expected.size()), 0xA1, kHostControl, 0}, c.expected));
    }
}

TEST_F(ModuleSimTest, SettingsWithoutReplyChangeTheState) {
    const Bytes analog{0, 1, 0xFF, 3, 4, 5, 6, 7, 0};
    // This request sets the analog settings to nine bytes that the final 'A' request reads back.
    send(request(kTx, 0, concat({'A'}, analog)));
    Bytes edid(43, 0);
    edid[0] = 'M';
    const std::string id = "1920x1080,60";
    std::copy(id.begin(), id.end(), edid.begin() + 1);
    send(request(kTx, 0, edid));
    send(request(kTx, 0, {'*', 1, 2, 0, 3, 0}));
    send(request(kTx, 0x08, {'A'}));

    const auto m = nextMessage();  // the first reply is the one to the last request
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, reply(kTx, 'a', analog));
    // The state read after the only reply assumes the earlier unanswered requests were applied
    // before it; the id shows both in edidId and in the timing record.
    const auto s = sim.state();
    EXPECT_EQ(s.edidId, id);
    EXPECT_STREQ(sim::getRecord<_OrvaTimingInfo>(s.timingInfo).edidId, id.c_str());
}

TEST_F(ModuleSimTest, PromChunksReadAndWrite) {
    // On channel 29 a TX reply's source byte is 5 << 5 | 29 = 0xBD and the host destination 6 << 5
    // | 29 = 0xDD, as checked below.
    const uint8_t promChannel = 29;
    Bytes data(48);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);

    // Write 48 bytes at 960 (0x03C0), then read the last 16 bytes back.
    send(request(kTx, 0x08, concat({'P', 48, 0xC0, 0x03}, data), promChannel));
    auto m = nextMessage();
    ASSERT_TRUE(m);
    // The reply echoes the count and offset ahead of the bytes the write stored.
    EXPECT_EQ(*m, reply(kTx, 'p', concat({48, 0xC0, 0x03}, data), promChannel));
    EXPECT_EQ(m->at(1), 0xBD);
    EXPECT_EQ(m->at(2), 0xDD);
    const auto prom = sim.state().prom;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), prom.begin() + 960));

    send(request(kTx, 0x0A, {'E', 16, 0xF0, 0x03}, promChannel));
    m = nextMessage();
    ASSERT_TRUE(m);
    // 1008 lies just past the 48 written bytes; the expected body runs to the PROM's end, which
    // equals the count of 16 only if the PROM holds 1024 bytes.
    EXPECT_EQ(*m, reply(kTx, 'e', concat({16, 0xF0, 0x03}, Bytes(prom.begin() + 1008, prom.end())), promChannel));

    // A chunk past the end of the PROM is not answered.
    send(request(kTx, 0x08, {'E', 16, 0xF8, 0x03}, promChannel));
    // 0x03F8 is 1016, and 16 bytes from there would pass 1024; the one-byte read at 0 with flags
    // 0x09 is then the first reply back, showing the earlier chunk got none.
    send(request(kTx, 0x09, {'E', 1, 0, 0}, promChannel));
    m = nextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, reply(kTx, 'e', {1, 0, 0, prom[0]}, promChannel));
}

TEST_F(ModuleSimTest, FlashAcknowledgesOnlyChunksAskingForIt) {
    for (uint8_t board : {kTx, kRx}) {
        SCOPED_TRACE(int(board));
        // The second chunk's address 0x1030 directly follows the first chunk's 48 bytes at 0x1000.
        Bytes first{'F', 0, 48, 0, 0x00, 0x10, 0x00, 0x00};  // 48 bytes at 0x1000, flags FIRST
        for (int i = 0; i < 48; ++i) first.push_back(static_cast<uint8_t>(i + 1));
        const Bytes last{'F', 0, 4, 0, 0x30, 0x10, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};  // LAST | ACK
        // Flags 0x01 asks for no reply, so the only reply expected belongs to the last chunk and
        // has an empty body.
        send(request(board, 0x01, first));
        send(request(board, 0x0A, last));
        EXPECT_EQ(nextMessage(), reply(board, 'f', {}));

        const auto s = sim.state();
        const auto& flash = board == kTx ? s.txFlash : s.rxFlash;
        // 52 bytes from 0x1000 to 0x1033: 0x102F holds the first chunk's 48th byte, 48, and 0x1033
        // the second chunk's last, 0xEF.
        ASSERT_EQ(flash.size(), 52u);
        EXPECT_EQ(flash.at(0x1000), 1);
        EXPECT_EQ(flash.at(0x102F), 48);
        EXPECT_EQ(flash.at(0x1033), 0xEF);
        sim.update([](sim::ModuleState& st) { st.txFlash.clear(); st.rxFlash.clear(); });
    }
    EXPECT_FALSE(nextWire(milliseconds(100)));  // and nothing for the first chunks
}

TEST_F(ModuleSimTest, FaultsBendTheReplies) {
    sim::ReplyFault wrongLetter;
    // Skip and count choose which replies to the letter are bent: skip 1, count 1 makes only the
    // second 'S' reply carry 'x'.
    wrongLetter.skip = 1;
    wrongLetter.count = 1;
    wrongLetter.letter = 'x';
    sim.setFault('S', wrongLetter);
    sim::ReplyFault third;  // beside the first: the third reply comes late
    third.skip = 2;
    third.count = 1;
    third.delayMs = 300;
    sim.addFault('S', third);
    sim::ReplyFault drop;
    drop.drop = true;
    sim.setFault('T', drop);
    sim::ReplyFault delay;
    delay.delayMs = 300;
    sim.setFault('A', delay);
    sim::ReplyFault size;
    // The 'c' reply carries 5 in its size byte and is nine bytes long, the four header bytes and
    // five more.
    size.size = 5;
    sim.setFault('C', size);

    for (int i = 0; i < 3; ++i) send(request(kTx, 0x08, {'S'}));
    send(request(kTx, 0x08, {'A'}));  // late
    send(request(kTx, 0x08, {'T'}));  // never
    send(request(kTx, 0x08, {'C'}));
    // All six requests must be received before the held counts mean anything: the third 'S' and
    // the 'A' wait on their delays, while the 'T' reply is dropped outright.
    ASSERT_TRUE(sim.waitForFrames(6, milliseconds(1000)));
    EXPECT_EQ(sim.repliesHeld('S'), 1u);
    EXPECT_EQ(sim.repliesHeld('A'), 1u);
    EXPECT_EQ(sim.repliesHeld('T'), 0u);  // dropped, not held

    std::string letters;
    for (int i = 0; i < 5; ++i) {
        const auto m = nextMessage();
        ASSERT_TRUE(m) << letters;
        letters += static_cast<char>(m->at(4));
        if (m->at(4) == 'c') {
            EXPECT_EQ(m->at(0), 5);
            EXPECT_EQ(m->size(), 9u);
        }
    }
    // Undelayed replies come first, in request order (s, x, c); the third 'S' then arrives before
    // the 'A', both delayed 300 ms with the 'S' sent earlier.
    EXPECT_EQ(letters, "sxcsa");
    EXPECT_FALSE(nextWire(milliseconds(100)));
    EXPECT_EQ(sim.repliesHeld('S') + sim.repliesHeld('A'), 0u);

    sim.clearFaults();
    send(request(kTx, 0x08, {'T'}));
    const auto m = nextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at(4), 't');
}

TEST_F(ModuleSimTest, UnsolicitedTrafficAndUndecodableFrames) {
    sim.sendMessage(kRx, {'s', 1, 2, 3});
    EXPECT_EQ(nextMessage(), reply(kRx, 's', {1, 2, 3}));
    // nextWire splits at the zero, so 0x07 waits in pending until the next delimiter; nextMessage
    // is not used because code 0x05 claims four bytes where only two follow.
    sim.sendRaw({0x05, 0x01, 0x02, 0x00, 0x07});  // a code byte past the end, then no delimiter
    EXPECT_EQ(nextWire(), (Bytes{0x05, 0x01, 0x02}));
    sim.sendRaw({0x00});
    EXPECT_EQ(nextWire(), (Bytes{0x07}));

    // The simulator records an undecodable host frame with its wire bytes and an empty message.
    write({0x05, 0x01, 0x00});
    ASSERT_TRUE(sim.waitForFrames(1, milliseconds(1000)));
    EXPECT_EQ(sim.frames()[0].wire, (Bytes{0x05, 0x01}));
    EXPECT_TRUE(sim.frames()[0].message.empty());
}

TEST_F(ModuleSimTest, HangUpIsSeenOnTheSlave) {
    sim.hangUp();
    pollfd p{fd, POLLIN, 0};
    // After a hang-up the slave sees POLLHUP, and a read returns end of file or fails with EIO;
    // either is accepted.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    uint8_t b;
    const ssize_t n = ::read(fd, &b, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << errno;
    sim.sendMessage(kTx, {'s'});  // harmless once unplugged
    sim.hangUp();
}

TEST_F(ModuleSimTest, HangUpAtAFrameListsItUnansweredAndTakesNothingAfterIt) {
    send(request(kTx, 0x08, {'S'}));
    ASSERT_TRUE(nextMessage());
    sim.hangUpAtFrame(2);
    // Two requests in one write: the first of them is the second frame.
    write(concat(frameOf(request(kTx, 0x08, {'S'})), frameOf(request(kRx, 0x08, {'S'}))));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    uint8_t b;
    const ssize_t n = ::read(fd, &b, 1);
    // No reply to the second frame can be read, and only two frames are recorded, so the RX
    // request written with it is never taken.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << "no reply: " << n << " " << errno;
    EXPECT_EQ(sim.frames().size(), 2u);
}

TEST_F(ModuleSimTest, PacedLineTakesItsTime) {
    sim.setPaced(true);
    // 1152 bytes take 100 ms each way at 11520 bytes/s.
    const auto start = Clock::now();
    // 1152 bytes of 0x55 and a zero form a junk frame ahead of the request, which is why two
    // frames are recorded; the 95 ms bound leaves 5 ms of slack below 100 ms.
    write(concat(Bytes(1152, 0x55), concat({0x00}, frameOf(request(kTx, 0x08, {'S'})))));
    const auto m = nextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at(4), 's');
    EXPECT_GE(Clock::now() - start, milliseconds(95));
    EXPECT_EQ(sim.frames().size(), 2u);

    const auto sent = Clock::now();
    // The simulator's output is paced as well, so the same 1152 bytes coming back also take at
    // least 95 ms.
    sim.sendRaw(concat(Bytes(1152, 0x55), {0x00}));
    EXPECT_EQ(nextWire(), Bytes(1152, 0x55));
    EXPECT_GE(Clock::now() - sent, milliseconds(95));
}

}  // namespace
