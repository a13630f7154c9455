// The module commands against the simulated module, byte for byte on the wire: plain requests,
// custom-timing exchanges, chunked flash writes and PROM transfers, and the reply records' fields.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/orva.h"
#include "tests/device/orva_fixture.h"
#include "tests/support/module_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Bound on how long a test waits for frames to arrive at the simulator.
const milliseconds kFrameWait{3000};

// a is taken by value, so the caller's vector is left as it was.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    // Because 31 is odd, i * 31 repeats every 256 bytes; XOR with i >> 8 breaks that period, e.g.
    // seed 7 gives 7 at i = 0 and 6 at i = 256.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 8));
    return b;
}

Bytes encoded(const Bytes& message) {
    // Worst-case COBS size: one code byte per 254 bytes plus spare; the vector is then shrunk to
    // the length the encoder returns. The delimiter is not included, e.g. 5 message bytes encode
    // to 6.
    Bytes out(message.size() + message.size() / 254 + 2);
    out.resize(static_cast<size_t>(orvaCobsEncode(message.data(), message.size(), out.data())));
    return out;
}

uint16_t le16(const Bytes& b, size_t at) { return orvaLoadLe<uint16_t>(b.data() + at); }

uint32_t le32(const Bytes& b, size_t at) { return orvaLoadLe<uint32_t>(b.data() + at); }

// Flags of a chunked transfer of `count` chunks: first, middle and last as given, a lone chunk `single`.
std::vector<uint8_t> chunkFlags(size_t count, uint8_t first, uint8_t middle, uint8_t last, uint8_t single) {
    // A single chunk takes `single` alone; otherwise chunkFlags(3, 1, 0, 0x0A, x) gives {0x01,
    // 0x00, 0x0A}.
    if (count == 1) return {single};
    std::vector<uint8_t> f(count, middle);
    f.front() = first;
    f.back() = last;
    return f;
}

class OrvaRequests : public orvatest::OrvaConnection {
protected:
    // The frames the simulator has, once `count` of them arrived.
    std::vector<sim::ReceivedFrame> await(size_t count) {
        // EXPECT rather than ASSERT, so on a time-out the frames received so far are still
        // returned and the caller's size check reports the shortfall.
        EXPECT_TRUE(sim.waitForFrames(count, kFrameWait)) << "expected " << count << " frames";
        return sim.frames();
    }

    // Answers every chunk of a transfer from the test instead of the simulator's state.
    std::thread answerChunks(char reply, size_t chunks, std::function<Bytes(const Bytes& request)> data) {
        sim::ReplyFault silent;
        silent.drop = true;
        // Silences the simulator's own replies to the upper-case request letter ('p' becomes 'P'),
        // so the thread below is the only one that answers.
        sim.setFault(static_cast<char>(reply - 'a' + 'A'), silent);
        return std::thread([this, reply, chunks, data] {
            for (size_t k = 0; k < chunks; ++k) {
                // The k-th request is answered only once it has arrived; if it never comes, the
                // thread ends instead of answering a chunk that was not sent.
                if (!sim.waitForFrames(k + 1, kFrameWait)) return;
                const Bytes msg = sim.frames()[k].message;
                // Payload after the 4-byte header: the letter, the chunk size, the 16-bit offset,
                // then any data.
                const Bytes payload(msg.begin() + 4, msg.end());
                // Echoes the request's size and offset bytes after the reply letter, then appends
                // the data the test computes from the request.
                sim.sendMessage(ORVA_ADDR_TX, cat({static_cast<uint8_t>(reply), payload[1], payload[2], payload[3]},
                                                  data(payload)),
                                ORVA_CHANNEL_PROM);
            }
        });
    }
};

// Every command sends exactly one frame with the message below (header, then payload).
TEST_F(OrvaRequests, EachRequestSendsItsFrame) {
    _OrvaAnalogSettings analog{};
    analog.hPosition = 1;
    analog.vPosition = -2;
    analog.hPhase = 3;
    analog.hSize = -4;
    analog.brightness = 5;
    analog.contrast = -6;
    // These fields encode as 0x01, 0xFE, 0x03, 0xFC, 0x05, 0xFA, 0x7F in the set message below,
    // between a leading and a trailing zero byte.
    analog.vSize = 127;

    struct Case {
        const char* name;
        std::function<int(OrvaHandle)> call;
        Bytes message;
    };
    const std::vector<Case> cases = {
        {"analog settings request", [](OrvaHandle h) { return orvaRequestAnalogSettings(h, ORVA_ADDR_TX); },
         {0x01, 0xC1, 0xA1, 0x08, 'A'}},
        {"analog settings set",
         [&](OrvaHandle h) { return orvaSetAnalogSettings(h, ORVA_ADDR_TX, &analog); },
         {0x0A, 0xC1, 0xA1, 0x00, 'A', 0x00, 0x01, 0xFE, 0x03, 0xFC, 0x05, 0xFA, 0x7F, 0x00}},
        {"analog settings set, none given",
         [](OrvaHandle h) { return orvaSetAnalogSettings(h, ORVA_ADDR_TX, nullptr); },
         cat({0x0A, 0xC1, 0xA1, 0x00, 'A'}, zeros(9))},
        {"status of the TX board", [](OrvaHandle h) { return orvaRequestStatus(h, ORVA_ADDR_TX); },
         {0x01, 0xC1, 0xA1, 0x08, 'S'}},
        {"status of the RX board", [](OrvaHandle h) { return orvaRequestStatus(h, ORVA_ADDR_RX); },
         {0x01, 0xC1, 0x81, 0x08, 'S'}},
        {"connection information", [](OrvaHandle h) { return orvaRequestConnectionInfo(h, ORVA_ADDR_TX); },
         {0x01, 0xC1, 0xA1, 0x08, 'C'}},
        {"timing information", [](OrvaHandle h) { return orvaRequestTimingInfo(h, ORVA_ADDR_TX); },
         {0x01, 0xC1, 0xA1, 0x08, 'T'}},
        {"current timing", [](OrvaHandle h) { return orvaRequestCurrentTiming(h, ORVA_ADDR_TX); },
         cat({0x24, 0xC1, 0xA1, 0x08, 'Q', 0x00, 'C', 0x00}, zeros(32))},
        {"custom timing of slot 5", [](OrvaHandle h) { return orvaRequestCustomTiming(h, ORVA_ADDR_TX, 5); },
         cat({0x24, 0xC1, 0xA1, 0x08, 'Q', 0x00, 'Q', 0x05}, zeros(32))},
        {"EDID id", [](OrvaHandle h) { return orvaSetEdid(h, ORVA_ADDR_TX, "1920x1080,60"); },
         cat(cat({0x2B, 0xC1, 0xA1, 0x00, 'M'}, text("1920x1080,60")), zeros(30))},
        {"EDID id cut at 16 characters",
         [](OrvaHandle h) { return orvaSetEdid(h, ORVA_ADDR_TX, "ABCDEFGHIJKLMNOPQRST"); },
         cat(cat({0x2B, 0xC1, 0xA1, 0x00, 'M'}, text("ABCDEFGHIJKLMNOP")), zeros(26))},
        {"star command", [](OrvaHandle h) { return orvaSendStarCommand(h, ORVA_ADDR_TX, 0x12, 0x3456, 0x789A); },
         {0x06, 0xC1, 0xA1, 0x00, '*', 0x12, 0x56, 0x34, 0x9A, 0x78}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearFrames();
        // The returned count is checked against the wire size after the frame arrives.
        const int sent = c.call(handle);
        const auto frames = await(1);
        ASSERT_EQ(frames.size(), 1u);
        // Header: size byte (payload length, letter included), host byte 0xC1, board byte (0xA1
        // TX, 0x81 RX), flags; requests carry 0x08, sets 0x00.
        EXPECT_EQ(frames[0].message, c.message);
        EXPECT_EQ(frames[0].wire, encoded(c.message));
        // E.g. a status request: 6 COBS bytes plus the zero delimiter returns 7.
        EXPECT_EQ(sent, static_cast<int>(frames[0].wire.size() + 1));  // the frame with its delimiter
    }
}

TEST_F(OrvaRequests, StatusRequestIsTheWorkedFrameAndPausesEachPlainRequest) {
    const auto start = std::chrono::steady_clock::now();
    // Message 01 C1 A1 08 53 holds no zero, so COBS adds only the code 0x06 in front: 6 wire
    // bytes, 7 with the delimiter.
    EXPECT_EQ(orvaRequestStatus(handle, ORVA_ADDR_TX), 7);
    EXPECT_EQ(orvaRequestStatus(handle, ORVA_ADDR_RX), 7);
    EXPECT_EQ(orvaRequestConnectionInfo(handle, ORVA_ADDR_TX), 7);
    EXPECT_EQ(orvaRequestTimingInfo(handle, ORVA_ADDR_TX), 7);
    // Four plain requests take at least 400 ms in all, so each waits about 100 ms or more after
    // sending.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));

    const auto frames = await(4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].wire, Bytes({0x06, 0x01, 0xC1, 0xA1, 0x08, 0x53}));
    EXPECT_EQ(frames[1].wire, Bytes({0x06, 0x01, 0xC1, 0x81, 0x08, 0x53}));
}

TEST_F(OrvaRequests, RemovalOfSlot3IsTheWorkedFrame) {
    EXPECT_EQ(orvaRemoveCustomTiming(handle, ORVA_ADDR_TX, 3), 0);
    const auto frames = await(1);
    ASSERT_EQ(frames.size(), 1u);
    // Decoded, the wire holds 04 C1 A1 08 'Q' 00 'R' 03: code 0x06 covers five bytes up to the
    // zero, and code 0x03 covers 'R' and the slot.
    EXPECT_EQ(frames[0].wire, Bytes({0x06, 0x04, 0xC1, 0xA1, 0x08, 0x51, 0x03, 0x52, 0x03}));
}

TEST_F(OrvaRequests, StoreSendsTheRecordWithItsOwnSubCommandAndSlot) {
    _OrvaCustomTiming timing{};
    timing.subCommand = 'X';
    // The record's sub-command 'X' and slot 6 are ignored: the frame carries 'A' and the slot
    // argument 2.
    timing.slot = 6;
    timing.pixelClock = 148500000;
    timing.hDisplay = 1920;
    timing.hFrontPorch = 88;
    timing.hSyncWidth = 44;
    timing.hBackPorch = 148;
    timing.hTotal = 2200;
    timing.vDisplay = 1080;
    timing.vFrontPorch = 4;
    timing.vSyncWidth = 5;
    timing.vBackPorch = 36;
    // -2 is written as FE FF at record offsets 25 and 26.
    timing.vTotal = -2;
    timing.vSyncPolarity = '-';

    EXPECT_EQ(orvaStoreCustomTiming(handle, ORVA_ADDR_TX, 2, &timing), 0);
    // A null record sends the sub-command and slot followed by 32 zero bytes.
    EXPECT_EQ(orvaStoreCustomTiming(handle, ORVA_ADDR_TX, 7, nullptr), 0);

    const auto frames = await(2);
    ASSERT_EQ(frames.size(), 2u);
    const Bytes header = {0x24, 0xC1, 0xA1, 0x08};
    // 148500000 is 0x08D9EE20, little-endian 20 EE D9 08; then 1920 is 80 07, 2200 is 98 08, 1080
    // is 38 04, and '-' sits at record offset 28.
    EXPECT_EQ(frames[0].message, cat(header, {'Q', 0x00, 'A', 0x02, 0x20, 0xEE, 0xD9, 0x08,  // 148.5 MHz
                                              0x80, 0x07, 0x58, 0x00, 0x2C, 0x00, 0x94, 0x00, 0x98, 0x08,
                                              0x38, 0x04, 0x04, 0x00, 0x05, 0x00, 0x24, 0x00, 0xFE, 0xFF,
                                              0x00, '-', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(frames[1].message, cat(cat(header, {'Q', 0x00, 'A', 0x07}), zeros(32)));
}

TEST_F(OrvaRequests, StoreTakesOnlyALowerCaseAcknowledgement) {
    struct Case {
        const char* name;
        char replyLetter;  // 0: the simulator's own 'q'
        int result;
    };
    for (const Case& c : {Case{"'q'", 0, 0}, Case{"'Q'", 'Q', -1}}) {
        SCOPED_TRACE(c.name);
        // Resets faults, so the 'q' case gets the simulator's normal reply.
        sim.clearFaults();
        if (c.replyLetter) {
            sim::ReplyFault fault;
            fault.letter = c.replyLetter;
            sim.setFault('Q', fault);
        }
        // Store and removal both fail on an upper-case 'Q', though orvaTransact itself hands over
        // either case.
        EXPECT_EQ(orvaStoreCustomTiming(handle, ORVA_ADDR_TX, 1, nullptr), c.result);
        EXPECT_EQ(orvaRemoveCustomTiming(handle, ORVA_ADDR_TX, 1), c.result);
    }
}

TEST_F(OrvaRequests, StoreWithoutAnswerFailsAfterTheTimeOut) {
    sim::ReplyFault fault;
    fault.drop = true;
    sim.setFault('Q', fault);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(orvaStoreCustomTiming(handle, ORVA_ADDR_TX, 0, nullptr), -1);
    // The failure comes only after the whole exchange time-out has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(ORVA_EXCHANGE_TIMEOUT_MS));
}

// Chunks of 48 bytes at rising addresses; only the last one asks for (and waits for) the 'f'.
TEST_F(OrvaRequests, FlashWriteChunksAndLandsInTheBoardsFlash) {
    struct Case {
        uint8_t board;
        uint32_t address;
        uint32_t length;
        std::vector<uint8_t> flags;
        std::vector<uint32_t> sizes;
    };
    std::vector<uint32_t> block(86, 48);
    block.back() = 16;
    const std::vector<Case> cases = {
        {ORVA_ADDR_TX, 0x00012340, 48, {0x0B}, {48}},
        {ORVA_ADDR_TX, 0x00FFFFF0, 100, {0x01, 0x00, 0x0A}, {48, 48, 4}},
        {ORVA_ADDR_RX, 0x00200000, 4096, chunkFlags(86, 0x01, 0x00, 0x0A, 0x0B), block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << " bytes to board " << int(c.board));
        sim.clearFrames();
        const Bytes data = pattern(c.length, c.length);
        // Success returns the byte count.
        EXPECT_EQ(orvaFlashWrite(handle, c.board, ORVA_CHANNEL_CONTROL, c.address, data.data(), c.length), c.length);

        const auto frames = sim.frames();  // complete: the last chunk was acknowledged
        ASSERT_EQ(frames.size(), c.flags.size());
        uint32_t offset = 0;
        for (size_t k = 0; k < frames.size(); ++k) {
            SCOPED_TRACE(::testing::Message() << "chunk " << k);
            const Bytes& m = frames[k].message;
            const uint32_t n = c.sizes[k];
            // 4 header bytes, then 'F', a zero, the 16-bit length, the 32-bit address, and the
            // data.
            ASSERT_EQ(m.size(), 4 + 8 + n);
            EXPECT_EQ(m[0], 8 + n);
            EXPECT_EQ(m[1], 0xC1);
            EXPECT_EQ(m[2], c.board << 5 | ORVA_CHANNEL_CONTROL);
            EXPECT_EQ(m[3], c.flags[k]);
            EXPECT_EQ(m[4], 'F');
            EXPECT_EQ(m[5], 0);
            EXPECT_EQ(le16(m, 6), n);
            EXPECT_EQ(le32(m, 8), c.address + offset);
            EXPECT_TRUE(std::equal(m.begin() + 12, m.end(), data.begin() + offset));
            offset += n;
        }
        const sim::ModuleState s = sim.state();
        const auto& flash = c.board == ORVA_ADDR_TX ? s.txFlash : s.rxFlash;
        // The simulator's flash map must hold every byte at its own address for the chosen board.
        for (uint32_t i = 0; i < c.length; ++i) {
            auto at = flash.find(c.address + i);
            ASSERT_TRUE(at != flash.end()) << "address " << c.address + i;
            ASSERT_EQ(at->second, data[i]) << "address " << c.address + i;
        }
    }
}

TEST_F(OrvaRequests, FlashWriteOfNothingSendsNothing) {
    const uint8_t byte = 0;
    // Zero length returns 0 without sending.
    EXPECT_EQ(orvaFlashWrite(handle, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, 0, &byte, 0), 0u);
    orvaRequestStatus(handle, ORVA_ADDR_TX);  // a marker: it must be the first frame
    const auto frames = await(1);
    // If a flash frame had gone out, it would come before the status marker.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].letter(), 'S');
}

// 22 acknowledged chunks on the PROM channel; a read fills the buffer, a write stores it.
TEST_F(OrvaRequests, PromTransfersChunkTheImage) {
    struct Case {
        char letter;
        uint32_t length;
    };
    // 1024 bytes make 22 chunks (21 × 48 + 16); 16 bytes make one chunk with flag 0x0B. Every PROM
    // chunk's flag has the 0x08 bit, unlike flash's middle chunks.
    for (const Case& c : {Case{'E', 1024}, Case{'P', 1024}, Case{'E', 16}, Case{'P', 16}}) {
        SCOPED_TRACE(::testing::Message() << c.letter << " of " << c.length);
        sim.clearFrames();
        // The seed differs per case, so a case cannot pass on the data of the one before.
        const Bytes image = pattern(1024, c.length + c.letter);
        if (c.letter == 'E') sim.update([&](sim::ModuleState& s) { std::copy(image.begin(), image.end(), s.prom.begin()); });
        // A read starts from 0xEE, so any byte it fails to fill shows up; a write starts from the
        // image.
        Bytes buffer = c.letter == 'E' ? Bytes(c.length, 0xEE) : Bytes(image.begin(), image.begin() + c.length);
        const int result = c.letter == 'E'
                               ? orvaPromRead(handle, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, buffer.data(), c.length)
                               : orvaPromWrite(handle, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, buffer.data(), c.length);
        EXPECT_EQ(result, static_cast<int>(c.length));
        // For a write the buffer receives the replies' bytes (see the next test), so this also
        // checks that the replies carry the written data.
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin()));
        if (c.letter == 'P') {
            const sim::ModuleState s = sim.state();
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), s.prom.begin()));
        }

        const auto frames = sim.frames();
        const size_t chunks = (c.length + 47) / 48;
        ASSERT_EQ(frames.size(), chunks);
        const auto flags = chunkFlags(chunks, 0x09, 0x08, 0x0A, 0x0B);
        for (size_t k = 0; k < chunks; ++k) {
            SCOPED_TRACE(::testing::Message() << "chunk " << k);
            const Bytes& m = frames[k].message;
            const uint32_t offset = static_cast<uint32_t>(k * 48);
            const uint32_t n = std::min<uint32_t>(48, c.length - offset);
            // A read request carries only 'E', the size and the 16-bit offset; a write also
            // carries the n data bytes.
            const size_t payload = c.letter == 'E' ? 4 : 4 + n;
            ASSERT_EQ(m.size(), 4 + payload);
            EXPECT_EQ(m[0], payload);
            EXPECT_EQ(m[1], 0xDD);  // host, PROM channel
            EXPECT_EQ(m[2], 0xBD);  // TX board, PROM channel
            EXPECT_EQ(m[3], flags[k]);
            EXPECT_EQ(m[4], c.letter);
            EXPECT_EQ(m[5], n);
            EXPECT_EQ(le16(m, 6), offset);
            if (c.letter == 'P') EXPECT_TRUE(std::equal(m.begin() + 8, m.end(), image.begin() + offset));
            else EXPECT_EQ(frames[k].wire.size() + 1, 10u);  // a read chunk is 10 bytes on the wire
        }
    }
}

TEST_F(OrvaRequests, PromWriteLeavesTheRepliedBytesInTheBuffer) {
    const Bytes image = pattern(1024, 7);
    Bytes buffer = image;
    std::thread module = answerChunks('p', 22, [](const Bytes& request) {
        Bytes echoed(request.begin() + 4, request.end());
        // The replies carry the complement of each chunk's data, so the buffer shows whether the
        // replies or the request data were copied in.
        for (uint8_t& b : echoed) b = static_cast<uint8_t>(~b);
        return echoed;
    });
    EXPECT_EQ(orvaPromWrite(handle, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, buffer.data(), 1024), 1024);
    // Join the answering thread before its frames are read.
    module.join();
    for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(buffer[i], static_cast<uint8_t>(~image[i])) << "byte " << i;
    const auto frames = sim.frames();  // what went out was the caller's image, not the replies
    ASSERT_EQ(frames.size(), 22u);
    EXPECT_TRUE(std::equal(frames[1].message.begin() + 8, frames[1].message.end(), image.begin() + 48));
}

// A bad reply to one chunk ends the transfer there: nothing after that chunk is sent.
TEST_F(OrvaRequests, BadChunkRepliesFailTheTransfer) {
    struct Case {
        const char* name;
        char letter;  // the request
        int chunk;    // 1-based chunk whose reply is spoiled
        sim::ReplyFault fault;
    };
    auto wrongLetter = [](int skip, char letter) {
        sim::ReplyFault f;
        // skip replies pass untouched, then count replies are spoiled; chunk below is therefore
        // skip + 1.
        f.skip = skip;
        f.count = 1;
        f.letter = letter;
        return f;
    };
    auto shortReply = [](int skip, int size) {
        sim::ReplyFault f;
        f.skip = skip;
        f.count = 1;
        f.size = size;
        return f;
    };
    const std::vector<Case> cases = {
        {"read answered by 'E'", 'E', 3, wrongLetter(2, 'E')},
        {"write answered by 'P'", 'P', 1, wrongLetter(0, 'P')},
        {"read reply one byte short", 'E', 5, shortReply(4, 4 + 47)},
        {"read reply of the header alone", 'E', 1, shortReply(0, 4)},
        {"write reply one byte short", 'P', 8, shortReply(7, 4 + 47)},
        {"last read chunk one byte short", 'E', 22, shortReply(21, 4 + 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearFrames();
        sim.clearFaults();
        sim.setFault(c.letter, c.fault);
        Bytes buffer(1024, 0x5A);
        const int result = c.letter == 'E' ? orvaPromRead(handle, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, buffer.data(), 1024)
                                           : orvaPromWrite(handle, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, buffer.data(), 1024);
        EXPECT_EQ(result, -1);
        // The frame count equals the spoiled chunk's number: nothing after it was sent.
        EXPECT_EQ(sim.frames().size(), static_cast<size_t>(c.chunk));
    }

    sim.clearFaults();
    sim.clearFrames();
    // Only the last of the 100-byte write's three chunks is acknowledged, so skip 0 spoils that
    // reply and the write reports 0 bytes.
    sim.setFault('F', wrongLetter(0, 'F'));
    const Bytes data = pattern(100, 1);
    EXPECT_EQ(orvaFlashWrite(handle, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, 0, data.data(), 100), 0u);
}

TEST_F(OrvaRequests, PromReadStopsAtAChunkWithoutReply) {
    sim::ReplyFault fault;
    // skip 9 drops the reply to the tenth chunk, the one at offset 432.
    fault.skip = 9;
    fault.count = 1;
    fault.drop = true;
    sim.setFault('E', fault);
    Bytes buffer(1024);
    EXPECT_EQ(orvaPromRead(handle, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, buffer.data(), 1024), -1);
    sync();  // a stray 11th chunk would have gone out before this exchange's request
    const auto frames = sim.frames();
    // Ten chunks plus the 'V' request of sync().
    ASSERT_EQ(frames.size(), 11u);
    EXPECT_EQ(le16(frames[9].message, 6), 9 * 48);
    EXPECT_EQ(frames[10].letter(), 'V');
}

TEST_F(OrvaRequests, VersionTextIsCutToTheReplyAndTerminated) {
    struct Case {
        std::string version;
        int result;
    };
    // The result is the text length plus one for the terminator: 8 characters give 9, and 32 give
    // 33 in a 33-byte buffer.
    for (const Case& c : {Case{"ORVA 2.1", 9}, Case{std::string(32, 'v'), 33}}) {
        SCOPED_TRACE(c.version);
        sim.update([&](sim::ModuleState& s) { s.version = c.version; });
        char text[33];
        // Filling with '#' shows that a terminator is written right after the text and nowhere
        // else is needed.
        std::memset(text, '#', sizeof(text));
        EXPECT_EQ(orvaGetVersion(handle, ORVA_ADDR_TX, text), c.result);
        EXPECT_EQ(std::string(text, strnlen(text, sizeof(text))), c.version);
        EXPECT_EQ(text[c.version.size()], '\0');
    }
    // The two version requests of the loop.
    const auto frames = await(2);
    EXPECT_EQ(frames[0].message, Bytes({0x01, 0xC1, 0xA1, 0x08, 'V'}));
}

// The records' fields read the right bytes of a payload, little-endian, signed where they are signed.
TEST(OrvaRecords, FieldsReadTheirBytes) {
    Bytes payload(35);
    // Bytes 0x80 to 0xE6 all have the top bit set, so every signed field must come out negative.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x80 + i * 3);

    _OrvaAnalogSettings analog;
    _OrvaStatus status;
    _OrvaConnectionInfo connection;
    _OrvaTimingInfo timing;
    _OrvaCustomTiming custom;
    // Each record is the payload's bytes laid out in memory, so raw bytes copied in must read back
    // as the right fields.
    std::memcpy(&analog, payload.data(), sizeof analog);
    std::memcpy(&status, payload.data(), sizeof status);
    std::memcpy(&connection, payload.data(), sizeof connection);
    std::memcpy(&timing, payload.data(), sizeof timing);
    std::memcpy(&custom, payload.data(), sizeof custom);

    struct Field {
        const char* name;
        int64_t value;
        size_t offset;
        size_t width;
        bool isSigned;
    };
    const std::vector<Field> fields = {
        {"analog hPosition", analog.hPosition, 1, 1, true},
        {"analog vPosition", analog.vPosition, 2, 1, true},
        {"analog hPhase", analog.hPhase, 3, 1, true},
        {"analog hSize", analog.hSize, 4, 1, true},
        {"analog brightness", analog.brightness, 5, 1, true},
        {"analog contrast", analog.contrast, 6, 1, true},
        {"analog vSize", analog.vSize, 7, 1, true},
        {"status firmwareVersion", status.firmwareVersion, 2, 2, false},
        {"status pcb", status.pcb, 4, 1, false},
        {"status hwRevision", status.hwRevision, 5, 1, false},
        {"status txType", status.txType, 7, 1, false},
        {"status boardReconfig", status.boardReconfig, 8, 4, true},
        {"connection availableConnections", connection.availableConnections, 2, 2, false},
        {"connection activeConnection", connection.activeConnection, 8, 2, false},
        {"timing linkFlags", timing.linkFlags, 0, 1, false},
        {"timing width", timing.width, 1, 2, false},
        {"timing height", timing.height, 3, 2, false},
        {"timing framePeriod", timing.framePeriod, 5, 2, false},
        {"timing pixelClockMhz", timing.pixelClockMhz, 7, 2, false},
        {"custom subCommand", static_cast<uint8_t>(custom.subCommand), 1, 1, false},
        {"custom slot", custom.slot, 2, 1, false},
        {"custom pixelClock", custom.pixelClock, 3, 4, true},
        {"custom hDisplay", custom.hDisplay, 7, 2, true},
        {"custom hFrontPorch", custom.hFrontPorch, 9, 2, true},
        {"custom hSyncWidth", custom.hSyncWidth, 11, 2, true},
        {"custom hBackPorch", custom.hBackPorch, 13, 2, true},
        {"custom hTotal", custom.hTotal, 15, 2, true},
        {"custom vDisplay", custom.vDisplay, 17, 2, true},
        {"custom vFrontPorch", custom.vFrontPorch, 19, 2, true},
        {"custom vSyncWidth", custom.vSyncWidth, 21, 2, true},
        {"custom vBackPorch", custom.vBackPorch, 23, 2, true},
        {"custom vTotal", custom.vTotal, 25, 2, true},
        {"custom vSyncPolarity", static_cast<uint8_t>(custom.vSyncPolarity), 28, 1, false},
    };
    for (const Field& f : fields) {
        uint64_t raw = 0;
        for (size_t i = 0; i < f.width; ++i) raw |= static_cast<uint64_t>(payload[f.offset + i]) << (8 * i);
        int64_t expected = static_cast<int64_t>(raw);
        // Sign-extends when the top bit is set: analog hPosition at offset 1 is 0x83, so 131 - 256
        // = -125.
        if (f.isSigned && (raw >> (8 * f.width - 1))) expected -= int64_t{1} << (8 * f.width);
        EXPECT_EQ(f.value, expected) << f.name;
    }
    // The serial text begins at byte 12 of the status record.
    EXPECT_EQ(static_cast<const void*>(status.serial), static_cast<const void*>(reinterpret_cast<const char*>(&status) + 12));
    // The EDID id begins at byte 9 of the timing record.
    EXPECT_EQ(static_cast<const void*>(timing.edidId), static_cast<const void*>(reinterpret_cast<const char*>(&timing) + 9));

    // Written fields land little-endian at their offsets.
    _OrvaCustomTiming written{};
    written.pixelClock = -2;
    written.vTotal = 0x1234;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&written);
    // -2 is stored as FE FF FF FF at offsets 3 to 6.
    EXPECT_EQ(Bytes(bytes + 3, bytes + 7), Bytes({0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(bytes + 25, bytes + 27), Bytes({0x34, 0x12}));
}

}  // namespace
