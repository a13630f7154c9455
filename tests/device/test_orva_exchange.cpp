// Request/response exchanges over a real pty: the hand-over of a response, time-outs, wrong
// letters, responses too long for the buffer, and exchanges racing plain sends.
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "tests/device/orva_fixture.h"

namespace orvatest {
namespace {

using OrvaExchange = OrvaConnection;

int removeSlot(OrvaHandle h, uint8_t slot, uint8_t* rsp, uint32_t timeoutMs = 5000) {
    const uint8_t req[] = {'Q', 0, 'R', slot};
    return orvaTransact(h, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, req, sizeof(req), rsp, 36, timeoutMs);
}

TEST_F(OrvaExchange, ResponseIsCopiedToTheRequesterAndNotDispatched) {
    testing::internal::CaptureStdout();
    uint8_t rsp[52];
    ASSERT_EQ(readChunk(96, rsp, sizeof(rsp)), 52);
    const std::string out = withoutChunkLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(rsp[0], 'e');
    EXPECT_EQ(Bytes(rsp + 4, rsp + 52), promAt(96, 48));
    EXPECT_EQ(out, "Received message 65 E\n");  // no unknown-letter line: the dispatch never saw it
}

TEST_F(OrvaExchange, ResponseLongerThanTheBufferFailsWithoutWritingPastIt) {
    struct Case {
        size_t capacity;
        int result;
    };
    for (const Case c : {Case{52, 52}, Case{51, -1}, Case{1, -1}, Case{80, 52}}) {
        SCOPED_TRACE(c.capacity);
        uint8_t rsp[96];
        std::memset(rsp, 0xEE, sizeof(rsp));
        testing::internal::CaptureStdout();
        EXPECT_EQ(readChunk(48, rsp, c.capacity), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Timed out"), std::string::npos) << out;
        for (size_t i = c.result < 0 ? 0 : c.capacity; i < sizeof(rsp); ++i) ASSERT_EQ(rsp[i], 0xEE) << i;
    }
    EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(OrvaExchange, EitherCaseOfTheReplyLetterAnswersAndWithoutExchangeItIsDispatched) {
    for (char reply : {'q', 'Q'}) {
        SCOPED_TRACE(reply);
        sim.setFault('Q', {0, 1, false, 0, reply, 36});
        uint8_t rsp[36] = {};
        EXPECT_EQ(removeSlot(handle, 3, rsp), 36);
        EXPECT_EQ(rsp[0], reply);
    }
    EXPECT_TRUE(log.snapshot().empty());

    const Bytes unsolicited = payload('q', 35);
    sim.sendMessage(ORVA_ADDR_TX, unsolicited);
    ASSERT_TRUE(log.waitFor(1));
    const Delivered want{ORVA_MSG_CUSTOM_TIMING, ORVA_ADDR_TX, Bytes(unsolicited.begin() + 1, unsolicited.end())};
    EXPECT_EQ(log.snapshot().at(0), want);
}

TEST_F(OrvaExchange, TimeOutThenTheLateReplyGoesToTheDispatch) {
    sim.setFault('Q', {0, 1, false, 600, 0, 36});
    testing::internal::CaptureStdout();
    uint8_t rsp[36];
    EXPECT_EQ(removeSlot(handle, 5, rsp, 150), -1);
    ASSERT_TRUE(log.waitFor(1));  // the late 'q', 36 bytes: kind 4
    const std::string out = withoutChunkLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out, "Timed out waiting for a response to a 'Q' command\nReceived message 71 Q\n");
    EXPECT_EQ(log.snapshot().at(0).kind, ORVA_MSG_CUSTOM_TIMING);
    EXPECT_EQ(log.snapshot().at(0).source, ORVA_ADDR_TX);

    // The next exchange works as usual.
    EXPECT_EQ(removeSlot(handle, 5, rsp), 36);
    EXPECT_EQ(rsp[0], 'q');
}

TEST_F(OrvaExchange, AReplyAfterItsTimeOutIsAwaitedBeforeTheNextRequestOfItsLetter) {
    // The first read's reply comes 1300 ms after it, 300 ms after its time-out.
    sim.setFault('E', {0, 1, false, 1300});
    testing::internal::CaptureStdout();
    uint8_t rsp[52];
    EXPECT_EQ(readChunk(0, rsp, sizeof(rsp), 1000), -1);
    EXPECT_EQ(orvaAwaitOwedReply(handle, 'E'), 0);
    EXPECT_EQ(sim.repliesHeld('E'), 0u) << "the request would go out before the late reply came";
    EXPECT_EQ(readChunk(96, rsp, sizeof(rsp), 1000), 52);
    EXPECT_EQ(Bytes(rsp + 4, rsp + 52), promAt(96, 48));
    sync();
    const std::string out = withoutChunkLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out, "Timed out waiting for a response to a 'E' command\n"
                   "Received message 65 E\nGot unknown message cmd: e"  // the late one, dispatched
                   "Received message 65 E\nReceived message 76 V\n");
}

TEST_F(OrvaExchange, AReplyThatNeverComesIsGivenUpSixTimeOutsAfterItsTimeOutOnce) {
    sim.setFault('E', {0, 1, true});
    testing::internal::CaptureStdout();
    uint8_t rsp[52];
    EXPECT_EQ(readChunk(0, rsp, sizeof(rsp), 500), -1);
    const auto timedOut = std::chrono::steady_clock::now();
    EXPECT_EQ(orvaAwaitOwedReply(handle, 'Q'), 0);  // another letter owes nothing
    EXPECT_EQ(removeSlot(handle, 2, rsp), 36);

    EXPECT_EQ(orvaAwaitOwedReply(handle, 'E'), 0);
    const auto gaveUp = std::chrono::steady_clock::now();
    EXPECT_GE(gaveUp - timedOut, 2500ms) << "given up before 6 time-outs of 500 ms";
    // Given up once: the next request of the letter waits no more.
    EXPECT_EQ(orvaAwaitOwedReply(handle, 'E'), 0);
    EXPECT_EQ(readChunk(48, rsp, sizeof(rsp), 500), 52);
    EXPECT_LT(std::chrono::steady_clock::now() - gaveUp, 1500ms);
    EXPECT_EQ(Bytes(rsp + 4, rsp + 52), promAt(48, 48));
    const std::string out = withoutChunkLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out, "Timed out waiting for a response to a 'E' command\nReceived message 71 Q\n"
                   "Gave up waiting for a late response to a 'E' command\nReceived message 65 E\n");
}

TEST_F(OrvaExchange, AReplyOwedStaysWithItsPortAcrossConnectionsAndNoOtherPortOwesIt) {
    // The read's reply comes 2 s after its time-out, within the bound of 3 s.
    sim.setFault('E', {0, 1, false, 2500});
    uint8_t rsp[52];
    EXPECT_EQ(readChunk(0, rsp, sizeof(rsp), 500), -1);
    orvaClose(handle);

    // Another module's port owes nothing of it.
    sim::ModuleSimulator other;
    handle = orvaInit(other.portPath().c_str());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    testing::internal::CaptureStdout();
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_EQ(orvaAwaitOwedReply(handle, 'E'), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - opened, 500ms);
    EXPECT_EQ(readChunk(48, rsp, sizeof(rsp)), 52);
    orvaClose(handle);

    // The first port opened again reaches the same module: its next read waits for the late reply
    // and then takes its own.
    handle = orvaInit(sim.portPath().c_str());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(orvaAwaitOwedReply(handle, 'E'), 0);
    EXPECT_EQ(sim.repliesHeld('E'), 0u) << "the request would go out before the late reply came";
    EXPECT_EQ(readChunk(96, rsp, sizeof(rsp)), 52);
    EXPECT_EQ(Bytes(rsp + 4, rsp + 52), promAt(96, 48));
    const std::string out = withoutChunkLines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out.find("Gave up"), std::string::npos) << out;
}

TEST_F(OrvaExchange, AHangUpEndsEveryWaitOfTheConnectionAtOnceAndLaterOnesDoNotBegin) {
    // Each wait would last 5 s or more; the module is unplugged 300 ms into it.
    struct Case {
        const char* name;
        std::function<void(sim::ModuleSimulator&)> before;
        std::function<int()> wait;  // -1: it failed
    };
    uint8_t rsp[52];
    const Case cases[] = {
        {"a reply", [](sim::ModuleSimulator& m) { m.setFault('E', {0, 1, true}); },
         [&] { return readChunk(0, rsp, sizeof(rsp)); }},
        {"an owed reply",
         [&](sim::ModuleSimulator& m) {
             m.setFault('E', {0, 1, true});
             EXPECT_EQ(readChunk(0, rsp, sizeof(rsp), 1000), -1);
         },
         [&] { return orvaAwaitOwedReply(handle, 'E'); }},
        {"a write on a stuck line", [](sim::ModuleSimulator& m) { m.stopReading(); },
         [&] { return readChunk(0, rsp, sizeof(rsp)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ModuleSimulator module;
        orvaClose(handle);
        handle = orvaInit(module.portPath().c_str());
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        c.before(module);

        auto result = std::async(std::launch::async, c.wait);
        ASSERT_EQ(result.wait_for(300ms), std::future_status::timeout);
        module.hangUp();
        const auto unplugged = std::chrono::steady_clock::now();
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(result.get(), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 1s);
        // A request of the letter that waits for an owed reply fails at once too.
        const auto next = std::chrono::steady_clock::now();
        EXPECT_EQ(orvaAwaitOwedReply(handle, 'E'), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - next, 500ms);
    }
}

TEST_F(OrvaExchange, APortUnpluggedAndPluggedAgainKeepsWhatItOwesUntilTheBound) {
    // The port is a name, here a link, that the module plugged in again gets once more.
    char dir[] = "/tmp/orva-port-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string port = std::string(dir) + "/ttyUSB0";
    ASSERT_EQ(symlink(sim.portPath().c_str(), port.c_str()), 0);
    orvaClose(handle);
    handle = orvaInit(port.c_str());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    sim.setFault('E', {0, 1, true});
    uint8_t rsp[52];
    EXPECT_EQ(readChunk(0, rsp, sizeof(rsp), 300), -1);  // given up 1.8 s after its time-out
    const auto timedOut = std::chrono::steady_clock::now();
    sim.hangUp();
    orvaClose(handle);

    sim::ModuleSimulator again;
    ASSERT_EQ(unlink(port.c_str()), 0);
    ASSERT_EQ(symlink(again.portPath().c_str(), port.c_str()), 0);
    handle = orvaInit(port.c_str());
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(orvaAwaitOwedReply(handle, 'E'), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - timedOut, 1800ms) << "the debt was forgotten";
    EXPECT_EQ(readChunk(48, rsp, sizeof(rsp)), 52);
    EXPECT_EQ(withoutChunkLines(testing::internal::GetCapturedStdout()),
              "Gave up waiting for a late response to a 'E' command\nReceived message 65 E\n");
    unlink(port.c_str());
    rmdir(dir);
}

TEST_F(OrvaExchange, AbortedWritesEndTheWaitForAnOwedReplyAndNothingGoesOut) {
    // The requests that wait for an owed reply before they go out: a PROM read, a flash block.
    struct Case {
        const char* name;
        char letter;
        std::function<bool()> run;  // true: it reports success
    };
    uint8_t data[96] = {};
    const Case cases[] = {
        {"PROM read", 'E', [&] { return orvaPromRead(handle, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, data, 96) > 0; }},
        {"flash block", 'F',
         [&] { return orvaFlashWrite(handle, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, 0x800000, data, 96) != 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvaClose(handle);
        handle = orvaInit(sim.portPath().c_str());
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        sim.setFault(c.letter, {0, 1, true});
        const uint8_t req[] = {static_cast<uint8_t>(c.letter), 0, 0, 0, 0, 0, 0, 0};
        uint8_t rsp[52];
        EXPECT_EQ(orvaTransact(handle, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, ORVA_FLAG_ACK, req, sizeof(req), rsp,
                               sizeof(rsp), 1000),
                  -1);
        ASSERT_TRUE(sim.waitForFrames(1, 1s));
        sim.clearFrames();

        auto result = std::async(std::launch::async, c.run);
        EXPECT_EQ(result.wait_for(500ms), std::future_status::timeout);
        orvaAbortWrites(handle);
        ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
        EXPECT_FALSE(result.get());
        EXPECT_FALSE(sim.waitForFrames(1, 200ms)) << "a request went out after the abort";
    }
}

TEST_F(OrvaExchange, StoringOrRemovingACustomTimingWaitsForNoOwedReply) {
    // The first removal's reply comes 4 s late; the store and the removal after it go out and take
    // their own replies meanwhile.
    sim.setFault('Q', {0, 1, false, 4000});
    uint8_t rsp[36];
    EXPECT_EQ(removeSlot(handle, 3, rsp, 300), -1);
    EXPECT_EQ(orvaStoreCustomTiming(handle, ORVA_ADDR_TX, 4, nullptr), 0);
    EXPECT_EQ(orvaRemoveCustomTiming(handle, ORVA_ADDR_TX, 4), 0);
    EXPECT_EQ(sim.repliesHeld('Q'), 1u) << "waited for the late reply";
    EXPECT_EQ(sim.frames().size(), 3u);
}

TEST_F(OrvaExchange, ReplyWithAnotherLetterIsDispatchedAndTheExchangeTimesOut) {
    struct Case {
        char letter;
        int size;
        const char* lines;
        size_t delivered;
    };
    const Case cases[] = {
        {'x', -1, "Received message 78 X\nGot unknown message cmd: x", 0},
        {'s', 33, "Received message 73 S\n", 1},  // a status message that happened to come
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        sim.setFault('E', {0, 1, false, 0, c.letter, c.size});
        testing::internal::CaptureStdout();
        uint8_t rsp[52];
        EXPECT_EQ(readChunk(0, rsp, sizeof(rsp), 300), -1);
        sync();
        const std::string out = withoutChunkLines(testing::internal::GetCapturedStdout());
        EXPECT_EQ(out, std::string(c.lines) + "Timed out waiting for a response to a 'E' command\n"
                                              "Received message 76 V\n");
    }
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.snapshot().at(0).kind, ORVA_MSG_STATUS);
}

// The descriptors through which this process has `path` open.
std::vector<int> descriptorsOf(const std::string& path) {
    std::vector<int> found;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) {
        char target[256];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && path == std::string(target, static_cast<size_t>(n))) found.push_back(std::atoi(e->d_name));
    }
    closedir(dir);
    return found;
}

// Holds the writes to some descriptors of the thread that calls arm(): next() does them on the
// calling thread, and the held thread goes on only when release() is called. So a test can let a
// request go out and keep its sender from going on.
class HeldWrites {
public:
    ~HeldWrites() {
        if (listener >= 0) close(listener);
    }

    // On the thread to hold. False when the kernel refuses.
    bool arm(const std::vector<int>& fds) {
        const auto count = static_cast<uint8_t>(fds.size());
        std::vector<sock_filter> filter = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, static_cast<uint8_t>(count + 1)),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        };
        for (uint8_t i = 0; i < count; ++i)
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fds[i]),
                                      static_cast<uint8_t>(count - i), 0));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
        listener = static_cast<int>(
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        return listener >= 0;
    }

    // Does the held thread's next write for it; the thread stays in its write call.
    bool next() {
        seccomp_notif request{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return false;
        // Same process, same descriptors and memory.
        // A plain system call: the kernel, not this thread, reads the held thread's buffer.
        const ssize_t n = syscall(SYS_write, static_cast<int>(request.data.args[0]),
                                reinterpret_cast<const void*>(request.data.args[1]), request.data.args[2]);
        response = {};
        response.id = request.id;
        response.val = n;
        response.error = n < 0 ? -errno : 0;
        return n >= 0;
    }

    void release() { ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response); }

private:
    int listener = -1;
    seccomp_notif_resp response{};
};

TEST_F(OrvaExchange, ResponseThatArrivesBeforeTheRequesterWaitsIsHandedOver) {
    const std::vector<int> port = descriptorsOf(sim.portPath());  // ours and the simulator's
    ASSERT_FALSE(port.empty());
    HeldWrites held;
    std::promise<bool> armed;
    uint8_t rsp[52] = {};
    int result = 0;
    std::thread requester([&] {
        const bool ok = held.arm(port);
        armed.set_value(ok);
        if (ok) result = readChunk(480, rsp, sizeof(rsp), 2000);
    });
    if (!armed.get_future().get()) {
        requester.join();
        GTEST_SKIP() << "the kernel does not hand over a thread's writes";
    }
    // The request goes out and is answered while the requester is still inside its write.
    ASSERT_TRUE(held.next());
    ASSERT_TRUE(sim.waitForFrames(1, 5s));
    std::this_thread::sleep_for(200ms);
    held.release();
    requester.join();
    EXPECT_EQ(result, 52);
    EXPECT_EQ(Bytes(rsp + 4, rsp + 52), promAt(480, 48));
}

TEST_F(OrvaExchange, ManyThreadsExchangeAndSendAtOnceWithEveryFrameWhole) {
    const int exchangers = 4, exchanges = 25, senders = 3, sends = 40;
    std::atomic<int> wrongReplies{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < exchangers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < exchanges; ++i) {
                const uint16_t offset = static_cast<uint16_t>(((t * exchanges + i) * 48) % 976);
                uint8_t rsp[52];
                if (readChunk(offset, rsp, sizeof(rsp)) != 52 || rsp[0] != 'e' ||
                    Bytes(rsp + 4, rsp + 52) != promAt(offset, 48))
                    ++wrongReplies;
            }
        });
    }
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < sends; ++i) {
                if (i % 2) {
                    const uint8_t status[] = {'S'};
                    orvaSendMessage(handle, t % 2 ? ORVA_ADDR_RX : ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK,
                                    status, 1, 0);
                } else {
                    Bytes edid(43, 0);
                    edid[0] = 'M';
                    std::snprintf(reinterpret_cast<char*>(&edid[1]), 16, "EDID-%d-%d", t, i);
                    orvaSendMessage(handle, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, 0, edid.data(), edid.size(), 0);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrongReplies.load(), 0);

    const size_t total = exchangers * exchanges + senders * sends;
    ASSERT_TRUE(sim.waitForFrames(total, 10s));
    std::map<char, int> letters;
    for (const auto& f : sim.frames()) {
        ASSERT_FALSE(f.message.empty()) << "a frame that does not decode";
        ASSERT_EQ(f.message.size(), f.message[0] + 4u);
        ++letters[f.letter()];
    }
    EXPECT_EQ(letters, (std::map<char, int>{{'E', exchangers * exchanges},
                                            {'M', senders * sends / 2},
                                            {'S', senders * sends / 2}}));
    // Status replies that came while exchanges were pending reached the callback all the same.
    ASSERT_TRUE(log.waitFor(senders * sends / 2, 10s));
    for (const auto& d : log.snapshot()) EXPECT_EQ(d.kind, ORVA_MSG_STATUS);
}

}  // namespace
}  // namespace orvatest
