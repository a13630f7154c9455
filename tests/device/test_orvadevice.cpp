// ORVADevice against the module simulator over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/mstream.h>

#include "device/orvadevice.h"
#include "tests/support/collector.h"
#include "tests/support/module_sim.h"
#include "tests/support/thread_state.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const size_t payloadSizes[] = {9, 32, 20, 25, 35};  // by message kind

struct Message {
    int kind;
    bool fromRx;
    Bytes payload;
};

class RecordingHandler : public ORVADevice::DataCallbackHandler, public sim::Collector<Message> {
public:
    void onDataReceived(int kind, bool fromRx, const uint8_t* payload) override {
        add({kind, fromRx, Bytes(payload, payload + payloadSizes[kind])});
    }
};

// Stays inside onDataReceived until released.
class BlockingHandler : public ORVADevice::DataCallbackHandler {
public:
    void onDataReceived(int, bool, const uint8_t*) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++calls;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    bool waitUntilInside() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return calls > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    int callCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool released = false;
};

struct Progress {
    uint32_t imageSize;
    uint32_t written;
    double seconds;
};

class RecordingReceiver : public ORVADevice::FlashProgressReceiver {
public:
    std::vector<Progress> progress;
    int writeFailedCalls = 0;
    int stopAtCall = -1;   // onProgress returns true on this call (0 = the first)
    bool retry = true;     // answer of onWriteFailed

    bool onProgress(uint32_t imageSize, uint32_t written, double seconds) override {
        progress.push_back({imageSize, written, seconds});
        return static_cast<int>(progress.size()) - 1 == stopAtCall;
    }
    bool onWriteFailed() override {
        ++writeFailedCalls;
        return retry;
    }
};

// Delivers its first `good` bytes, then fails as a broken file would.
class FailingInputStream : public wxInputStream {
public:
    FailingInputStream(size_t size, size_t good) : size(size), good(good) {}
    size_t GetSize() const override { return size; }

protected:
    size_t OnSysRead(void* buffer, size_t bufsize) override {
        size_t n = std::min(bufsize, good - position);
        if (n == 0) {
            m_lasterror = wxSTREAM_READ_ERROR;
            return 0;
        }
        std::memset(buffer, 0x5A, n);
        position += n;
        return n;
    }

private:
    size_t size;
    size_t good;
    size_t position = 0;
};

// Takes at most `room` bytes of any write; unusable from the start when room is 0.
class TightOutputStream : public wxOutputStream {
public:
    explicit TightOutputStream(size_t room) : room(room) {
        if (room == 0) m_lasterror = wxSTREAM_WRITE_ERROR;
    }
    Bytes data;

protected:
    size_t OnSysWrite(const void* buffer, size_t bufsize) override {
        size_t n = std::min(bufsize, room);
        data.insert(data.end(), static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + n);
        return n;
    }

private:
    size_t room;
};

class UnusableInputStream : public wxInputStream {
public:
    UnusableInputStream() { m_lasterror = wxSTREAM_READ_ERROR; }

protected:
    size_t OnSysRead(void*, size_t) override { return 0; }
};

Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed * 17 + (i >> 8)) & 0xFF);
    return b;
}

Bytes payloadOf(const sim::ReceivedFrame& frame) {
    return frame.message.size() > 4 ? Bytes(frame.message.begin() + 4, frame.message.end()) : Bytes();
}

std::vector<sim::ReceivedFrame> framesWithLetter(const sim::ModuleSimulator& module, char letter) {
    std::vector<sim::ReceivedFrame> out;
    for (const auto& f : module.frames())
        if (f.letter() == letter) out.push_back(f);
    return out;
}

uint32_t chunkAddress(const sim::ReceivedFrame& f) {
    Bytes p = payloadOf(f);
    return orvaLoadLe<uint32_t>(p.data() + 4);
}

// Addresses of the first chunk of every flash write, in order.
std::vector<uint32_t> flashWriteAddresses(const sim::ModuleSimulator& module) {
    std::vector<uint32_t> out;
    for (const auto& f : framesWithLetter(module, 'F'))
        if (f.flags() & 0x01) out.push_back(chunkAddress(f));
    return out;
}

Bytes flashImage(const std::map<uint32_t, uint8_t>& flash, uint32_t base, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
        auto it = flash.find(base + static_cast<uint32_t>(i));
        if (it == flash.end()) break;
        out.push_back(it->second);
    }
    return out;
}

class DeviceTest : public ::testing::Test {
protected:
    sim::ModuleSimulator module;
    ORVADevice device{strdup(module.portPath().c_str())};

    void SetUp() override { ASSERT_TRUE(device.open()); }

    // Everything the module sent before this call has been through the reader thread once it
    // returns: the acknowledgement of an exchange comes after it on the line.
    void syncWithReader() { ASSERT_TRUE(device.storeCustomTiming(7, nullptr)); }
};

TEST_F(DeviceTest, MessagesReachTheHandlerOnlyFromTheTwoBoards) {
    struct Case {
        uint8_t source;
        char letter;
        int kind;
        bool delivered;
        bool fromRx;
    };
    const Case cases[] = {
        {5, 'S', 1, true, false}, {4, 'S', 1, true, true},  {4, 'a', 0, true, true},
        {5, 'c', 2, true, false}, {4, 'T', 3, true, true},  {5, 'Q', 4, true, false},
        {6, 'S', 1, false, false}, {0, 'C', 2, false, false}, {7, 'T', 3, false, false},
        {3, 'A', 0, false, false},
    };
    RecordingHandler handler;
    device.setDataCallbackHandler(&handler);
    std::vector<Message> expected;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        Bytes body = pattern(payloadSizes[c.kind], static_cast<unsigned>(i));
        Bytes payload(body.size() + 1, static_cast<uint8_t>(c.letter));
        std::copy(body.begin(), body.end(), payload.begin() + 1);
        module.sendMessage(c.source, payload);
        if (c.delivered) expected.push_back({c.kind, c.fromRx, body});
    }
    // Messages are handled in order: once this one is in, every one before it has been dealt with.
    // (An exchange would not do: a pending 'Q' exchange takes the 'Q' message as its reply.)
    Bytes marker(21, 0xEE);
    marker[0] = 'C';
    module.sendMessage(5, marker);
    expected.push_back({2, false, Bytes(20, 0xEE)});
    ASSERT_TRUE(handler.waitFor(expected.size()));

    std::vector<Message> got = handler.snapshot();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, expected[i].kind);
        EXPECT_EQ(got[i].fromRx, expected[i].fromRx);
        EXPECT_EQ(got[i].payload, expected[i].payload);
    }
}

TEST_F(DeviceTest, MessagesWithoutHandlerAreDropped) {
    module.sendMessage(5, Bytes(33, 'S'));
    syncWithReader();
    RecordingHandler handler;
    device.setDataCallbackHandler(&handler);
    syncWithReader();
    EXPECT_TRUE(handler.snapshot().empty());
}

TEST_F(DeviceTest, StatusRepliesComeFromTheBoardAsked) {
    RecordingHandler handler;
    device.setDataCallbackHandler(&handler);
    sim::ModuleState state = module.state();
    ASSERT_TRUE(device.requestStatus(true));
    ASSERT_TRUE(device.requestStatus(false));
    ASSERT_TRUE(handler.waitFor(2));
    std::vector<Message> got = handler.snapshot();
    EXPECT_EQ(got[0].kind, 1);
    EXPECT_TRUE(got[0].fromRx);
    EXPECT_EQ(got[0].payload, Bytes(state.rxStatus.begin(), state.rxStatus.end()));
    EXPECT_EQ(got[1].kind, 1);
    EXPECT_FALSE(got[1].fromRx);
    EXPECT_EQ(got[1].payload, Bytes(state.txStatus.begin(), state.txStatus.end()));
}

TEST_F(DeviceTest, PlainRequestsGoToTheirBoardWithTheirPayload) {
    struct Case {
        const char* name;
        std::function<bool(ORVADevice&)> call;
        uint8_t destination;
        Bytes payload;  // letter first
    };
    Bytes edid = {'M'};
    const char* id = "1920x1080,60";
    edid.insert(edid.end(), id, id + std::strlen(id));
    edid.resize(43, 0);
    Bytes currentTiming(36, 0), customTiming(36, 0);
    currentTiming[0] = 'Q';
    currentTiming[2] = 'C';
    customTiming[0] = 'Q';
    customTiming[2] = 'Q';
    customTiming[3] = 6;
    const Case cases[] = {
        {"status rx", [](ORVADevice& d) { return d.requestStatus(true); }, 4, {'S'}},
        {"status tx", [](ORVADevice& d) { return d.requestStatus(false); }, 5, {'S'}},
        {"connection", [](ORVADevice& d) { return d.requestConnectionInfo(); }, 5, {'C'}},
        {"timing", [](ORVADevice& d) { return d.requestTimingInfo(); }, 5, {'T'}},
        {"analog", [](ORVADevice& d) { return d.requestAnalogSettings(); }, 5, {'A'}},
        {"current timing", [](ORVADevice& d) { return d.requestCurrentTiming(); }, 5, currentTiming},
        {"custom timing", [](ORVADevice& d) { return d.requestCustomTiming(6); }, 5, customTiming},
        {"set analog", [](ORVADevice& d) { return d.setAnalogSettings(-1, 100, 0, 5, -30, 30, -2); }, 5,
         {'A', 0x00, 0x05, 0xE2, 0xFF, 0x1E, 0x64, 0x00, 0xFE, 0x00}},
        {"set edid", [](ORVADevice& d) { return d.setEdid(8); }, 5, edid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        module.clearFrames();
        EXPECT_TRUE(c.call(device));
        ASSERT_TRUE(module.waitForFrames(1, 2000ms));
        std::vector<sim::ReceivedFrame> frames = module.frames();
        EXPECT_EQ(frames[0].destination(), c.destination);
        EXPECT_EQ(payloadOf(frames[0]), c.payload);
    }
    sim::ModuleState state = module.state();
    EXPECT_EQ(state.edidId, "1920x1080,60");
    EXPECT_EQ(Bytes(state.analogSettings.begin(), state.analogSettings.end()),
              (Bytes{0x00, 0x05, 0xE2, 0xFF, 0x1E, 0x64, 0x00, 0xFE, 0x00}));
}

// A device never opened is a caller's error, reported on standard error; one closed since it was
// opened is one that another thread deselected meanwhile, and fails quietly. Neither touches the
// line, a stream or a receiver.
TEST_F(DeviceTest, RequestsOnAClosedDeviceSendNothingAndFail) {
    const _OrvaCustomTiming timing{};
    ORVADevice neverOpened{strdup(module.portPath().c_str())};
    device.close();
    struct Case {
        const char* name;
        ORVADevice* target;
        bool reported;
    };
    for (const Case& c : {Case{"never opened", &neverOpened, true}, Case{"closed", &device, false}}) {
        SCOPED_TRACE(c.name);
        ORVADevice& d = *c.target;
        wxMemoryOutputStream promOut;
        Bytes image = pattern(100, 1);
        wxMemoryInputStream promIn(image.data(), image.size());
        wxMemoryInputStream flashIn(image.data(), image.size());
        RecordingReceiver receiver;
        const std::pair<const char*, std::function<bool()>> calls[] = {
            {"setEdid", [&] { return d.setEdid(8); }},
            {"setAnalogSettings", [&] { return d.setAnalogSettings(1, 2, 3, 4, 5, 6, 7); }},
            {"requestConnectionInfo", [&] { return d.requestConnectionInfo(); }},
            {"requestStatus", [&] { return d.requestStatus(true); }},
            {"requestTimingInfo", [&] { return d.requestTimingInfo(); }},
            {"requestCurrentTiming", [&] { return d.requestCurrentTiming(); }},
            {"requestCustomTiming", [&] { return d.requestCustomTiming(1); }},
            {"requestAnalogSettings", [&] { return d.requestAnalogSettings(); }},
            {"storeCustomTiming", [&] { return d.storeCustomTiming(1, &timing); }},
            {"removeCustomTiming", [&] { return d.removeCustomTiming(1); }},
            {"readProm", [&] { return d.readProm(promOut); }},
            {"writeProm", [&] { return d.writeProm(promIn); }},
            {"flash", [&] { return d.flash(&flashIn, &receiver, false); }},
        };
        for (const auto& call : calls) {
            SCOPED_TRACE(call.first);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(call.second());
            std::string err = testing::internal::GetCapturedStderr();
            if (c.reported) {
                EXPECT_NE(err.find("\"this->id != INVALID_HANDLE_VALUE\""), std::string::npos) << err;
                EXPECT_NE(err.find("orvadevice"), std::string::npos) << err;
                EXPECT_NE(err.find(call.first), std::string::npos) << err;
            } else {
                EXPECT_EQ(err, "");
            }
        }
        EXPECT_EQ(promOut.GetSize(), 0u);
        EXPECT_EQ(promIn.TellI(), 0);
        EXPECT_EQ(flashIn.TellI(), 0);
        EXPECT_TRUE(receiver.progress.empty());
        EXPECT_EQ(receiver.writeFailedCalls, 0);
    }

    ASSERT_TRUE(device.open());
    syncWithReader();
    std::vector<sim::ReceivedFrame> frames = module.frames();
    ASSERT_EQ(frames.size(), 1u);  // the synchronising store alone
    EXPECT_EQ(payloadOf(frames[0])[2], 'A');
}

// A poll cycle's requests racing the close of a reselect: each one goes out whole or fails
// quietly, and none outlives the close.
TEST_F(DeviceTest, RequestsRacingACloseFailQuietly) {
    std::atomic<bool> closed{false};
    int failedAfterClose = 0;
    testing::internal::CaptureStderr();
    std::thread poll([&] {
        for (bool rx = false; !closed; rx = !rx) device.requestStatus(rx);
        for (int i = 0; i < 3; ++i) failedAfterClose += !device.requestTimingInfo();
    });
    ASSERT_TRUE(module.waitForFrames(3, 5s));
    device.close();
    const size_t sent = module.frames().size();
    closed = true;
    poll.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failedAfterClose, 3);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(module.frames().size(), sent);
}

TEST_F(DeviceTest, HandlerSurvivesCloseAndReopen) {
    RecordingHandler handler;
    device.setDataCallbackHandler(&handler);
    device.close();
    ASSERT_TRUE(device.open());
    ASSERT_TRUE(device.requestStatus(false));
    ASSERT_TRUE(handler.waitFor(1));
    EXPECT_FALSE(handler.snapshot()[0].fromRx);
}

TEST_F(DeviceTest, OpenFailsOnAPortThatIsGone) {
    ORVADevice missing(strdup("/dev/orva-no-such-port"));
    EXPECT_FALSE(missing.open());
    EXPECT_FALSE(missing.requestStatus(false));
}

TEST_F(DeviceTest, ReplacingTheHandlerWaitsForTheCallUnderWay) {
    BlockingHandler blocking;
    RecordingHandler next;
    device.setDataCallbackHandler(&blocking);
    module.sendMessage(5, Bytes(33, 'S'));
    ASSERT_TRUE(blocking.waitUntilInside());

    auto replace = std::async(std::launch::async, [&] { device.setDataCallbackHandler(&next); });
    // The old handler is still inside its call: the replacement must not have returned.
    EXPECT_EQ(replace.wait_for(300ms), std::future_status::timeout);
    blocking.release();
    ASSERT_EQ(replace.wait_for(5s), std::future_status::ready);

    module.sendMessage(4, Bytes(33, 'S'));
    ASSERT_TRUE(next.waitFor(1));
    EXPECT_TRUE(next.snapshot()[0].fromRx);
    EXPECT_EQ(blocking.callCount(), 1);
}

TEST_F(DeviceTest, ClearingTheHandlerAndClosingWhileAHandlerRunsDoNotDeadlock) {
    BlockingHandler blocking;
    device.setDataCallbackHandler(&blocking);
    module.sendMessage(5, Bytes(33, 'S'));
    ASSERT_TRUE(blocking.waitUntilInside());

    auto clear = std::async(std::launch::async, [&] { device.setDataCallbackHandler(nullptr); });
    auto close = std::async(std::launch::async, [&] { device.close(); });
    EXPECT_EQ(clear.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(close.wait_for(0ms), std::future_status::timeout);
    blocking.release();
    ASSERT_EQ(clear.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(close.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(blocking.callCount(), 1);
}

// A module that stops taking output (CTS held low, or it stops reading): a plain request and an
// exchange, each on a line that is full from the start.
struct StuckCase {
    const char* name;
    std::function<bool(ORVADevice&)> request;
};

class DeviceOnAStuckLineTest : public DeviceTest, public ::testing::WithParamInterface<StuckCase> {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        module.stopReading();
    }
};

TEST_P(DeviceOnAStuckLineTest, RequestFailsWithinTheBound) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetParam().request(device));
    // The bound, the pause after a plain request and room for a loaded machine; an exchange does
    // not wait for a reply to a frame that never went out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TTY_WRITE_BOUND_MS) + 1s);
}

// Only the first request waits out the bound; the module that reads again is answered at once.
TEST_P(DeviceOnAStuckLineTest, AfterOneFailureRequestsFailAtOnceUntilTheModuleReadsAgain) {
    ASSERT_FALSE(GetParam().request(device));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(device.requestStatus(i % 2 == 0));
    EXPECT_FALSE(device.removeCustomTiming(1));
    EXPECT_FALSE(GetParam().request(device));
    // Neither the line (the bound, 1.5 s) nor a reply (5 s) is waited for, nor the pause after a
    // plain request (ten of them take a second).
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              500);

    module.resumeReading();
    RecordingHandler handler;
    device.setDataCallbackHandler(&handler);
    EXPECT_TRUE(GetParam().request(device));
    EXPECT_TRUE(device.requestStatus(true));
    EXPECT_TRUE(module.waitForFrames(2, 2s));
    EXPECT_EQ(module.frames().size(), 2u) << "nothing sent while the line was stuck";
    EXPECT_TRUE(handler.waitFor(1)) << "the status request was answered";
    device.setDataCallbackHandler(nullptr);
}

// The close comes while the request waits for the line. Every reading of the clock is this
// thread's: from before the request starts to the close's return is less than the bound, which
// a close that waited for the request would outlast.
TEST_P(DeviceOnAStuckLineTest, CloseGoesAheadOfTheStuckRequest) {
    std::promise<pid_t> requesterId;
    std::atomic<bool> result{true};
    const auto start = std::chrono::steady_clock::now();
    std::thread requester([&] {
        requesterId.set_value(sim::currentThreadId());
        result = GetParam().request(device);
    });
    const pid_t requesterTid = requesterId.get_future().get();
    const bool waitingForTheLine = sim::waitUntilBlockedInPoll(requesterTid);
    const auto closing = std::chrono::steady_clock::now();
    device.close();
    const auto closed = std::chrono::steady_clock::now();
    requester.join();

    ASSERT_TRUE(waitingForTheLine) << "the request never waited for the line";
    EXPECT_FALSE(result.load());
    using std::chrono::milliseconds;
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(closed - start).count(), TTY_WRITE_BOUND_MS);
    EXPECT_LT(closed - closing, 1s) << "at once";

    // Nothing of the request goes out once the module reads again: the next connection's first
    // frame is the first the module gets.
    module.resumeReading();
    ASSERT_TRUE(device.open());
    syncWithReader();
    const std::vector<sim::ReceivedFrame> frames = module.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(payloadOf(frames[0])[2], 'A');
}

INSTANTIATE_TEST_SUITE_P(, DeviceOnAStuckLineTest,
                         ::testing::Values(StuckCase{"PlainRequest", [](ORVADevice& d) { return d.requestStatus(false); }},
                                           StuckCase{"Exchange",
                                                     [](ORVADevice& d) { return d.removeCustomTiming(1); }}),
                         [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

// Store and remove: acknowledged, refused (an upper-case reply), unanswered (the 5 s time-out).
struct ExchangeCase {
    const char* name;
    bool store;
    int fault;  // 0 none, 1 refused, 2 no reply
    bool expected;
};

class DeviceExchangeTest : public DeviceTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(DeviceExchangeTest, StoreAndRemoveNeedTheAcknowledgement) {
    const ExchangeCase& c = GetParam();
    _OrvaCustomTiming timing{};
    timing.pixelClock = 148500000;
    timing.hDisplay = 1920;
    timing.vDisplay = 1080;
    timing.vSyncPolarity = '+';
    module.update([&](sim::ModuleState& s) { std::memcpy(s.slots[2].data(), &timing, sizeof timing); });
    sim::ReplyFault fault;
    if (c.fault == 1) fault.letter = 'Q';
    if (c.fault == 2) fault.drop = true;
    if (c.fault != 0) module.setFault('Q', fault);

    bool result = c.store ? device.storeCustomTiming(2, &timing) : device.removeCustomTiming(2);
    EXPECT_EQ(result, c.expected);
    std::vector<sim::ReceivedFrame> frames = framesWithLetter(module, 'Q');
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(payloadOf(frames[0])[2], c.store ? 'A' : 'R');
    EXPECT_EQ(payloadOf(frames[0])[3], 2);
    if (c.expected) {
        _OrvaCustomTiming slot;
        std::memcpy(&slot, module.state().slots[2].data(), sizeof slot);
        EXPECT_EQ(slot.pixelClock.get(), c.store ? 148500000 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(, DeviceExchangeTest,
                         ::testing::Values(ExchangeCase{"StoreAcknowledged", true, 0, true},
                                           ExchangeCase{"StoreRefused", true, 1, false},
                                           ExchangeCase{"StoreTimedOut", true, 2, false},
                                           ExchangeCase{"RemoveAcknowledged", false, 0, true},
                                           ExchangeCase{"RemoveRefused", false, 1, false},
                                           ExchangeCase{"RemoveTimedOut", false, 2, false}),
                         [](const ::testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

TEST_F(DeviceTest, ReadPromCopiesTheModulesPromByteForByte) {
    Bytes prom = pattern(1024, 7);
    module.update([&](sim::ModuleState& s) { std::copy(prom.begin(), prom.end(), s.prom.begin()); });
    wxMemoryOutputStream out;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(device.readProm(out));
    std::string printed = testing::internal::GetCapturedStdout();

    Bytes got(out.GetSize());
    out.CopyTo(got.data(), got.size());
    EXPECT_EQ(got, prom);
    size_t a = printed.find("readProm\n");
    size_t b = printed.find("readProm returned 1024\n");
    size_t c = printed.find("readProm writing buffer\n");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c)
        << printed;
    EXPECT_EQ(framesWithLetter(module, 'E').size(), 22u);
}

TEST_F(DeviceTest, ReadPromFailuresWriteNothingOrReportAShortWrite) {
    // A refused chunk: the read fails and the stream gets nothing.
    module.setFault('E', [] { sim::ReplyFault f; f.skip = 3; f.letter = 'E'; return f; }());
    TightOutputStream refused(2048);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(device.readProm(refused));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refused.data.empty());
    EXPECT_NE(printed.find("readProm\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("readProm returned -1\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("readProm writing buffer"), std::string::npos) << printed;
    module.clearFaults();
    module.clearFrames();

    // An unusable stream: nothing is asked of the module.
    TightOutputStream unusable(0);
    EXPECT_FALSE(device.readProm(unusable));
    EXPECT_TRUE(framesWithLetter(module, 'E').empty());

    // A stream that takes only part of the image: a truncated backup is a failed one.
    TightOutputStream tight(100);
    EXPECT_FALSE(device.readProm(tight));
    EXPECT_EQ(tight.data.size(), 100u);
}

TEST_F(DeviceTest, WritePromWritesAtMostTheFirst1024Bytes) {
    struct Case {
        size_t streamSize;
        size_t written;
        size_t chunks;
    };
    const Case cases[] = {{0, 0, 0}, {100, 100, 3}, {1024, 1024, 22}, {2000, 1024, 22}};
    const sim::ModuleState initial = module.state();
    const Bytes before(initial.prom.begin(), initial.prom.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.streamSize);
        module.update([&](sim::ModuleState& s) { std::copy(before.begin(), before.end(), s.prom.begin()); });
        module.clearFrames();
        Bytes image = pattern(c.streamSize, static_cast<unsigned>(c.streamSize));
        wxMemoryInputStream in(image.data(), image.size());
        EXPECT_TRUE(device.writeProm(in));
        syncWithReader();

        EXPECT_EQ(framesWithLetter(module, 'P').size(), c.chunks);
        Bytes expected = before;
        std::copy(image.begin(), image.begin() + c.written, expected.begin());
        sim::ModuleState state = module.state();
        EXPECT_EQ(Bytes(state.prom.begin(), state.prom.end()), expected);
        EXPECT_EQ(static_cast<size_t>(in.TellI()), c.written);  // the rest stays unread
    }
}

TEST_F(DeviceTest, WritePromFailsOnABadStreamOrARefusedChunk) {
    UnusableInputStream unusable;
    EXPECT_FALSE(device.writeProm(unusable));
    FailingInputStream broken(1024, 0);
    EXPECT_FALSE(device.writeProm(broken));
    syncWithReader();
    EXPECT_TRUE(framesWithLetter(module, 'P').empty());

    module.setFault('P', [] { sim::ReplyFault f; f.skip = 5; f.letter = 'P'; return f; }());
    Bytes image = pattern(1024, 3);
    wxMemoryInputStream in(image.data(), image.size());
    EXPECT_FALSE(device.writeProm(in));  // the 6th chunk is refused
    EXPECT_EQ(framesWithLetter(module, 'P').size(), 6u);
}

// A reply later than its time-out together with one more fault, in the same or the next transfer,
// through the device's backup, restore and flash. Every reply of the transfer's letter comes
// `baselineMs` late, so that a transfer takes a while and a reply that comes after its time-out
// would come while a later request waits. The faults count the requests of that letter over all
// the transfers of a case, retries included. The transfers run one after another, then one more
// that meets no fault: none may succeed unless the module gave or holds exactly its data and has
// answered every request, each ends as `results` says, and the last one succeeds. A late reply
// comes 2.5 or 6 time-outs after its request, within the 6 time-outs after its time-out for which
// it is awaited.
enum class Transfer { Backup, Restore, Flash };

struct LateCase {
    const char* name;
    Transfer transfer;
    int baselineMs;
    std::vector<sim::ReplyFault> faults;  // by request, in the order they are sent
    std::vector<bool> results;            // of the transfers that meet the faults
    uint32_t blocks = 0;                  // flash: blocks of each image
    bool reopen = false;  // after the first transfer the user selects another module, then this one again
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

const int kPromTimeOutMs = 5000;
const int kFlashTimeOutMs = 6000;

sim::ReplyFault lateReply(int request, int ms) {
    sim::ReplyFault f;
    f.skip = request;
    f.count = 1;
    f.delayMs = ms;
    return f;
}

sim::ReplyFault lostRequest(int request) {
    sim::ReplyFault f = lateReply(request, 0);
    f.drop = true;
    f.ignored = true;
    return f;
}

sim::ReplyFault refusedRequest(int request, char letter) {
    sim::ReplyFault f = lateReply(request, 0);
    f.letter = letter;
    f.ignored = true;
    return f;
}

class DeviceLateReplyTest : public DeviceTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(DeviceLateReplyTest, NoTransferSucceedsWithOtherDataThanTheModules) {
    const LateCase& c = GetParam();
    const char letter = c.transfer == Transfer::Flash ? 'F' : c.transfer == Transfer::Backup ? 'E' : 'P';
    for (sim::ReplyFault f : c.faults) {
        if (f.delayMs == 0) f.delayMs = c.baselineMs;  // a refusal comes no sooner than a good reply
        module.addFault(letter, f);
    }
    module.addFault(letter, sim::ReplyFault{0, -1, false, c.baselineMs});

    for (size_t run = 0; run <= c.results.size(); ++run) {
        SCOPED_TRACE("transfer " + std::to_string(run + 1));
        if (run == 1 && c.reopen) {
            device.close();
            sim::ModuleSimulator otherModule;
            ORVADevice other{strdup(otherModule.portPath().c_str())};
            ASSERT_TRUE(other.open());
            other.close();
            ASSERT_TRUE(device.open());
        }
        const bool last = run == c.results.size();
        if (last) module.clearFaults();
        const unsigned seed = 40 + static_cast<unsigned>(run);  // each transfer its own data
        bool ok = false;
        bool exact = false;
        size_t held = 0;
        if (c.transfer == Transfer::Flash) {
            const Bytes image = pattern((last ? 2 : c.blocks) * 4096, seed);
            wxMemoryInputStream in(image.data(), image.size());
            RecordingReceiver receiver;
            receiver.retry = false;
            ok = device.flash(&in, &receiver, false);
            held = module.repliesHeld(letter);
            exact = flashImage(module.state().txFlash, 0x800000, image.size()) == image;
        } else if (c.transfer == Transfer::Backup) {
            wxMemoryOutputStream out;
            ok = device.readProm(out);
            held = module.repliesHeld(letter);
            Bytes got(out.GetSize());
            out.CopyTo(got.data(), got.size());
            const sim::ModuleState state = module.state();
            exact = got == Bytes(state.prom.begin(), state.prom.end());
        } else {
            const Bytes image = pattern(1024, seed);
            wxMemoryInputStream in(image.data(), image.size());
            ok = device.writeProm(in);
            held = module.repliesHeld(letter);
            const sim::ModuleState state = module.state();
            exact = Bytes(state.prom.begin(), state.prom.end()) == image;
        }
        EXPECT_EQ(ok, last || c.results[run]);
        if (ok) {
            EXPECT_TRUE(exact) << "a success with other data than the module's";
            EXPECT_EQ(held, 0u) << "a success while a reply is still to come";
        }
    }
}

// Requests are numbered from 0 over a case's transfers. A PROM transfer sends 22 chunks and ends
// at its first time-out; a flash sends one request per block and attempt.
INSTANTIATE_TEST_SUITE_P(
    , DeviceLateReplyTest,
    ::testing::Values(
        // Block 0 answered 2.5 time-outs late (request 0, its retry 1), block 9 refused (10).
        LateCase{"FlashLateFirstBlockThenARefusal", Transfer::Flash, 400,
                 {lateReply(0, kFlashTimeOutMs * 5 / 2), refusedRequest(10, 'F')}, {true}, 12},
        // Block 4 late (4, retry 5), block 13 refused (14).
        LateCase{"FlashLateMiddleBlockThenARefusal", Transfer::Flash, 400,
                 {lateReply(4, kFlashTimeOutMs * 5 / 2), refusedRequest(14, 'F')}, {true}, 16},
        // Block 0 late, block 9 lost: neither stored nor answered.
        LateCase{"FlashLateFirstBlockThenALoss", Transfer::Flash, 400,
                 {lateReply(0, kFlashTimeOutMs * 5 / 2), lostRequest(10)}, {true}, 12},
        // Block 0 late, and the last block, 11 (12).
        LateCase{"FlashTwoLate", Transfer::Flash, 400,
                 {lateReply(0, kFlashTimeOutMs * 5 / 2), lateReply(12, kFlashTimeOutMs * 5 / 2)}, {true}, 12},
        // The last block of three 6 time-outs late (2, retry 3); the next flash's first block refused.
        LateCase{"FlashVeryLateLastBlockThenARefusalInTheNext", Transfer::Flash, 100,
                 {lateReply(2, kFlashTimeOutMs * 6), refusedRequest(4, 'F')}, {true, true}, 3},
        // Backup 1: chunk 4 late. Backup 2 (requests 5 to 26): chunk 18 lost.
        LateCase{"BackupLateMiddleChunkThenALoss", Transfer::Backup, 200,
                 {lateReply(4, kPromTimeOutMs * 5 / 2), lostRequest(5 + 18)}, {false, false}},
        // Backup 1: chunk 0 6 time-outs late. Backup 2 (1 to 22): its last chunk late.
        LateCase{"BackupVeryLateFirstChunkThenALateLastChunk", Transfer::Backup, 100,
                 {lateReply(0, kPromTimeOutMs * 6), lateReply(1 + 21, kPromTimeOutMs * 5 / 2)}, {false, false}},
        // Restore 1: chunk 4 late. Restore 2 (5 to 26): chunk 15 lost, so not stored.
        LateCase{"RestoreLateMiddleChunkThenALoss", Transfer::Restore, 200,
                 {lateReply(4, kPromTimeOutMs * 5 / 2), lostRequest(5 + 15)}, {false, false}},
        // Restore 1: its last chunk late. Restore 2 (22 to 43): its first chunk late.
        LateCase{"RestoreLateLastChunkThenALateFirstChunk", Transfer::Restore, 100,
                 {lateReply(21, kPromTimeOutMs * 5 / 2), lateReply(22, kPromTimeOutMs * 5 / 2)}, {false, false}},
        // The same port opened again still owes the late reply.
        LateCase{"BackupLateMiddleChunkThenALossAfterAReopen", Transfer::Backup, 200,
                 {lateReply(4, kPromTimeOutMs * 5 / 2), lostRequest(5 + 18)}, {false, false}, 0, true},
        LateCase{"RestoreLateMiddleChunkThenALossAfterAReopen", Transfer::Restore, 200,
                 {lateReply(4, kPromTimeOutMs * 5 / 2), lostRequest(5 + 15)}, {false, false}, 0, true},
        // Flash 1: block 0 times out three times (0 to 2), the last answer 1.5 time-outs late, and
        // the user gives up. Flash 2 (3 to 15): block 10 refused, then sent again.
        LateCase{"FlashGivenUpWhileAnAcknowledgementIsLateThenARefusalAfterAReopen", Transfer::Flash, 400,
                 {lateReply(0, kFlashTimeOutMs * 11 / 10), lateReply(1, kFlashTimeOutMs * 11 / 10),
                  lateReply(2, kFlashTimeOutMs * 3 / 2), refusedRequest(3 + 10, 'F')},
                 {false, true}, 12, true}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return info.param.name; });

class DeviceFlashTest : public DeviceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceFlashTest, ImageGoesOutIn4096ByteBlocksWithProgress) {
    const bool rx = GetParam();
    Bytes image = pattern(10000, 9);
    wxMemoryInputStream in(image.data(), image.size());
    RecordingReceiver receiver;
    EXPECT_TRUE(device.flash(&in, &receiver, rx));

    EXPECT_EQ(flashWriteAddresses(module), (std::vector<uint32_t>{0x800000, 0x801000, 0x802000}));
    for (const auto& f : framesWithLetter(module, 'F')) EXPECT_EQ(f.destination(), rx ? 4 : 5);
    sim::ModuleState state = module.state();
    EXPECT_EQ(flashImage(rx ? state.rxFlash : state.txFlash, 0x800000, 20000), image);
    EXPECT_TRUE((rx ? state.txFlash : state.rxFlash).empty());

    ASSERT_EQ(receiver.progress.size(), 4u);
    const uint32_t written[] = {0, 4096, 8192, 10000};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(receiver.progress[i].imageSize, 10000u);
        EXPECT_EQ(receiver.progress[i].written, written[i]);
        EXPECT_GE(receiver.progress[i].seconds, 0.0);
    }
    EXPECT_EQ(receiver.progress[0].seconds, 0.0);
    EXPECT_EQ(receiver.writeFailedCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(, DeviceFlashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Rx" : "Tx"; });

TEST_F(DeviceTest, FlashOfAnEmptyImageReportsOnceAndSucceeds) {
    wxMemoryInputStream in("", 0);
    RecordingReceiver receiver;
    EXPECT_TRUE(device.flash(&in, &receiver, false));
    ASSERT_EQ(receiver.progress.size(), 1u);
    EXPECT_EQ(receiver.progress[0].imageSize, 0u);
    EXPECT_EQ(receiver.progress[0].written, 0u);
    syncWithReader();
    EXPECT_TRUE(framesWithLetter(module, 'F').empty());
}

TEST_F(DeviceTest, FlashStopsWhenTheReceiverAsks) {
    Bytes image = pattern(10000, 4);
    {
        // At once: nothing is written and the stream is untouched.
        wxMemoryInputStream in(image.data(), image.size());
        RecordingReceiver receiver;
        receiver.stopAtCall = 0;
        EXPECT_FALSE(device.flash(&in, &receiver, false));
        EXPECT_EQ(receiver.progress.size(), 1u);
        syncWithReader();
        EXPECT_TRUE(framesWithLetter(module, 'F').empty());
        ASSERT_TRUE(in.IsOk());
        Bytes rest(image.size());
        in.Read(rest.data(), rest.size());
        EXPECT_EQ(in.LastRead(), image.size());
        EXPECT_EQ(rest, image);
    }
    {
        // After the last block: the image is all written, the result is still false.
        wxMemoryInputStream in(image.data(), image.size());
        RecordingReceiver receiver;
        receiver.stopAtCall = 3;
        EXPECT_FALSE(device.flash(&in, &receiver, false));
        EXPECT_EQ(receiver.progress.size(), 4u);
        EXPECT_EQ(flashImage(module.state().txFlash, 0x800000, 20000), image);
    }
}

TEST_F(DeviceTest, FlashRetriesAFailingBlockAtTheSameAddress) {
    // The second block fails three times (an upper-case acknowledgement), then goes through.
    module.setFault('F', [] { sim::ReplyFault f; f.skip = 1; f.count = 3; f.letter = 'F'; return f; }());
    Bytes image = pattern(3 * 4096, 5);
    wxMemoryInputStream in(image.data(), image.size());
    RecordingReceiver receiver;
    EXPECT_TRUE(device.flash(&in, &receiver, false));

    EXPECT_EQ(receiver.writeFailedCalls, 1);
    EXPECT_EQ(flashWriteAddresses(module),
              (std::vector<uint32_t>{0x800000, 0x801000, 0x801000, 0x801000, 0x801000, 0x802000}));
    ASSERT_EQ(receiver.progress.size(), 4u);
    EXPECT_EQ(receiver.progress[2].written, 8192u);
    EXPECT_EQ(flashImage(module.state().txFlash, 0x800000, image.size()), image);
}

TEST_F(DeviceTest, FlashAsksAfterEveryThirdFailureAndAbortEndsIt) {
    module.setFault('F', [] { sim::ReplyFault f; f.letter = 'F'; return f; }());
    Bytes image = pattern(8192, 6);
    wxMemoryInputStream in(image.data(), image.size());
    struct AskTwice : RecordingReceiver {
        bool onWriteFailed() override { return ++writeFailedCalls < 2; }
    } receiver;
    EXPECT_FALSE(device.flash(&in, &receiver, true));
    EXPECT_EQ(receiver.writeFailedCalls, 2);
    EXPECT_EQ(flashWriteAddresses(module), std::vector<uint32_t>(6, 0x800000));
    EXPECT_EQ(receiver.progress.size(), 1u);  // no progress after the abort
}

TEST_F(DeviceTest, FlashStopRequestedDuringFailingAttemptsEndsItBeforeTheNextAttempt) {
    module.setFault('F', [] { sim::ReplyFault f; f.skip = 1; f.letter = 'F'; return f; }());
    Bytes image = pattern(8192, 7);
    wxMemoryInputStream in(image.data(), image.size());
    struct StopAfterAFailure : RecordingReceiver {
        int asked = 0;
        bool stopRequested() override { return ++asked == 2; }
    } receiver;
    EXPECT_FALSE(device.flash(&in, &receiver, false));
    EXPECT_EQ(receiver.asked, 2);
    EXPECT_EQ(receiver.writeFailedCalls, 0);
    EXPECT_EQ(flashWriteAddresses(module), (std::vector<uint32_t>{0x800000, 0x801000, 0x801000}));
    EXPECT_EQ(receiver.progress.size(), 2u);  // the first report and the good block's
}

TEST_F(DeviceTest, FlashFailsWhenTheImageCannotBeRead) {
    FailingInputStream broken(10000, 4096);
    RecordingReceiver receiver;
    EXPECT_FALSE(device.flash(&broken, &receiver, false));
    EXPECT_EQ(flashWriteAddresses(module), std::vector<uint32_t>{0x800000});
    EXPECT_EQ(receiver.progress.size(), 2u);

    UnusableInputStream unusable;
    RecordingReceiver untouched;
    EXPECT_FALSE(device.flash(&unusable, &untouched, false));
    EXPECT_TRUE(untouched.progress.empty());
}

}  // namespace
