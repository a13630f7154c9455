// The receiving side of the protocol library over a real pty: frame assembly across reads,
// overflow, frames that are not messages, and dispatch by message kind.
#include <thread>

#include "tests/device/orva_fixture.h"

namespace orvatest {
namespace {

using OrvaReceive = OrvaConnection;

// The letter, its kind and the size byte a message of that kind must carry.
struct Kind {
    // Letter of the upper-case form; the lower-case letter is dispatched to the same kind.
    char letter;
    // Message kind the callback receives for this letter.
    int kind;
    // Size byte of a well-formed message of this kind; the test's accepted payload is
    // payload(letter, size - 1), and the sizes one below and one above are dropped.
    int size;
};
const Kind kinds[] = {{'A', ORVA_MSG_ANALOG, 10},
                      {'S', ORVA_MSG_STATUS, 33},
                      {'C', ORVA_MSG_CONNECTION, 21},
                      {'T', ORVA_MSG_TIMING, 26},
                      {'Q', ORVA_MSG_CUSTOM_TIMING, 36}};

// What the callback gets for a message: the payload after the letter.
Delivered delivered(int kind, int source, const Bytes& p) { return {kind, source, Bytes(p.begin() + 1, p.end())}; }

TEST_F(OrvaReceive, DispatchesEachKindWithItsPayloadAndDropsWrongSizes) {
    std::vector<Delivered> want;
    // Seeds each accepted payload, stepping by 20, so every delivery is distinct; ten letters
    // reach at most 190, which still fits a uint8_t.
    uint8_t first = 10;
    for (const Kind& k : kinds) {
        for (char letter : {k.letter, static_cast<char>(k.letter - 'A' + 'a')}) {
            SCOPED_TRACE(letter);
            // Upper case goes from the TX board, lower case from the RX board, so the delivered
            // source is checked too.
            const int source = letter == k.letter ? ORVA_ADDR_TX : ORVA_ADDR_RX;
            // One payload byte short and one too many: dropped, whatever the case of the letter.
            sim.sendMessage(source, payload(letter, k.size - 2, first));
            sim.sendMessage(source, payload(letter, k.size, first));
            sim.sendMessage(source, payload(letter, k.size - 1, first));
            want.push_back(delivered(k.kind, source, payload(letter, k.size - 1, first)));
            first += 20;
        }
    }
    // The exchange inside sync() returns only after the reader has handled every byte sent before
    // it.
    sync();
    ASSERT_TRUE(log.waitFor(want.size()));
    EXPECT_EQ(log.snapshot(), want);
}

TEST_F(OrvaReceive, FlashAcknowledgementsAreDroppedSilentlyAndUnknownLettersLogged) {
    testing::internal::CaptureStdout();
    sim.sendMessage(ORVA_ADDR_TX, {'f'});
    sim.sendMessage(ORVA_ADDR_RX, {'F'});
    sim.sendMessage(ORVA_ADDR_TX, {'e', 0, 0, 0, 1, 2});
    sim.sendMessage(ORVA_ADDR_TX, {'p'});
    sim.sendMessage(ORVA_ADDR_TX, {'X', 1});
    sync();
    const std::string out = withoutChunkLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out,
              "Received message 66 F\n"
              "Received message 46 F\n"
              "Received message 65 E\nGot unknown message cmd: e"
              "Received message 70 P\nGot unknown message cmd: p"
              "Received message 58 X\nGot unknown message cmd: X"
              "Received message 76 V\n");  // the reply to sync()'s exchange
    // Flash acknowledgements and unknown letters never reach the callback.
    EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(OrvaReceive, WithoutCallbackEachMessageIsLoggedAndFreed) {
    // With no callback each message is logged, then followed by the no-handler line.
    orvaSetCallback(nullptr, nullptr);
    testing::internal::CaptureStdout();
    sim.sendMessage(ORVA_ADDR_TX, payload('s', 32));
    sim.sendMessage(ORVA_ADDR_TX, payload('A', 9));
    sync();
    const std::string out = withoutChunkLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out,
              "Received message 73 S\nNo incoming message callback handler!\n"
              "Received message 41 A\nNo incoming message callback handler!\n"
              "Received message 76 V\n");
}

TEST_F(OrvaReceive, FrameSplitAcrossReadsIsAssembled) {
    const Bytes wire = frame(message(ORVA_ADDR_RX, payload('s', 32)));
    // Cut positions are absolute offsets into the wire bytes: {1} sends the first byte alone,
    // {size - 1} holds back only the last byte, and the last list cuts the frame into six pieces.
    const std::vector<std::vector<size_t>> splits = {
        {1}, {wire.size() / 2}, {wire.size() - 1}, {5, 6, 7, 20, 21}};
    for (const auto& cuts : splits) {
        SCOPED_TRACE(cuts.front());
        size_t from = 0;
        for (size_t cut : cuts) {
            sim.sendRaw(Bytes(wire.begin() + from, wire.begin() + cut));
            std::this_thread::sleep_for(20ms);  // lets the reader take this piece on its own
            from = cut;
        }
        sim.sendRaw(Bytes(wire.begin() + from, wire.end()));
    }
    sync();
    // Each of the four splits yields exactly one whole status message.
    ASSERT_TRUE(log.waitFor(splits.size()));
    const Delivered one = delivered(ORVA_MSG_STATUS, ORVA_ADDR_RX, payload('s', 32));
    EXPECT_EQ(log.snapshot(), std::vector<Delivered>(splits.size(), one));
}

TEST_F(OrvaReceive, SeveralFramesInOneReadAreHandledInOrder) {
    Bytes burst;
    std::vector<Delivered> want;
    for (uint8_t i = 0; i < 5; ++i) {
        // Seeds 0, 16, 32, 48 and 64 keep the five analog payloads apart, so the order of
        // deliveries is checked.
        const Bytes p = payload('A', 9, static_cast<uint8_t>(i * 16));
        const Bytes f = frame(message(ORVA_ADDR_TX, p));
        burst.insert(burst.end(), f.begin(), f.end());
        want.push_back(delivered(ORVA_MSG_ANALOG, ORVA_ADDR_TX, p));
    }
    ASSERT_LE(burst.size(), static_cast<size_t>(TTY_READ_CHUNK));  // fits one read
    sim.sendRaw(burst);
    ASSERT_TRUE(log.waitFor(want.size()));
    EXPECT_EQ(log.snapshot(), want);
}

TEST_F(OrvaReceive, OverflowIsLoggedOnceAndTheRestOfThatFrameSkipped) {
    const Bytes good = payload('A', 9, 0x40);
    const Bytes goodFrame = frame(message(ORVA_ADDR_TX, good));
    // A valid frame's bytes without a leading delimiter belong to the overlong frame.
    const Bytes tail = frame(message(ORVA_ADDR_TX, payload('A', 9, 0x90)));

    struct Case {
        size_t junk;
        bool overflow;
    };
    // 95 bytes plus the delimiter are the largest frame that fits and give no overflow line; from
    // 96 bytes on, the overflow is logged, and 300 bytes check that it is logged once.
    for (const Case c : {Case{95, false}, Case{96, true}, Case{300, true}}) {
        SCOPED_TRACE(c.junk);
        testing::internal::CaptureStdout();
        Bytes junk(c.junk, 0x11);
        // The tail is swallowed with the overlong frame; only its delimiter ends it, so its
        // 0x90-seeded payload is never delivered.
        if (c.overflow) junk.insert(junk.end(), tail.begin(), tail.end());
        else junk.push_back(0);  // 95 bytes and the delimiter fill the buffer: a frame, but no message
        sim.sendRaw(junk);
        sim.sendRaw(goodFrame);
        sync();
        const std::string out = withoutChunkLines(testing::internal::GetCapturedStdout());
        EXPECT_EQ(out, std::string(c.overflow ? "Input buffer overflow\n" : "") +
                           "Received message 41 A\nReceived message 76 V\n");
    }
    const Delivered one = delivered(ORVA_MSG_ANALOG, ORVA_ADDR_TX, good);
    // Only goodFrame is delivered, once per case.
    EXPECT_EQ(log.snapshot(), std::vector<Delivered>(3, one));
}

TEST_F(OrvaReceive, FramesThatAreNotMessagesAreDropped) {
    // 'Z' plus 69 bytes and the 4-byte header make 74 bytes, and the 75-byte case below is one
    // over.
    const Bytes seventy = payload('Z', 69);  // the longest message that is received: 74 bytes
    struct Case {
        const char* name;
        Bytes wire;
    };
    const Case cases[] = {
        {"empty frame", {0x00}},
        {"header without letter", frame(Bytes{0, 0xA1, 0xC1, 0})},
        {"size byte larger than the payload", frame(message(ORVA_ADDR_TX, payload('A', 9), 11))},
        {"size byte smaller than the payload", frame(message(ORVA_ADDR_TX, payload('A', 9), 9))},
        {"code byte past the end", {0x09, 0x01, 0xA1, 0xC1, 0x00}},
        {"75 bytes", frame(message(ORVA_ADDR_TX, payload('A', 70)))},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) sim.sendRaw(c.wire);
    sim.sendRaw(frame(message(ORVA_ADDR_TX, seventy)));
    sync();
    const std::string out = withoutChunkLines(testing::internal::GetCapturedStdout());
    // Only the 74-byte frame reaches the dispatch, which reports its unknown letter.
    EXPECT_EQ(out, "Received message 5A Z\nGot unknown message cmd: Z"
                   "Received message 76 V\n");
    EXPECT_TRUE(log.snapshot().empty());
}

}  // namespace
}  // namespace orvatest
