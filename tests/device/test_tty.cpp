// The serial transport against real pseudo-terminals: the port is the slave end, opened by path;
// the test plays the far end on the master.
#include "device/tty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/tty_port.h"
#include "tests/support/thread_state.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            char name[128];
            if (ptsname_r(master_, name, sizeof name) == 0) {
                slave_ = name;
            }
        }
    }
    ~Pty() { hangUp(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    const char* slave() const { return slave_.c_str(); }
    int master() const { return master_; }

    void send(const Bytes& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // What arrives within the time-out, up to count bytes.
    Bytes receive(size_t count, std::chrono::milliseconds timeout = 5000ms)
    {
        Bytes got;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        uint8_t buf[4096];
        while (got.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            size_t want = std::min(sizeof buf, count - got.size());
            ssize_t n = read(master_, buf, want);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // What arrives until it ends with `tail`; what came within the time-out when it never does.
    Bytes receiveThrough(const Bytes& tail, std::chrono::milliseconds timeout = 5000ms)
    {
        Bytes got;
        auto endsWithTail = [&] {
            return got.size() >= tail.size() && std::equal(tail.begin(), tail.end(), got.end() - tail.size());
        };
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!endsWithTail() && std::chrono::steady_clock::now() < deadline) {
            Bytes more = receive(4096, 10ms);
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }

    // Closes the master, as an unplugged module would.
    void hangUp()
    {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

private:
    int master_ = -1;
    std::string slave_;
};

size_t entriesIn(const char* dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                n++;
            }
        }
        closedir(d);
    }
    return n;
}
size_t openFds() { return entriesIn("/proc/self/fd"); }
size_t threads()
{
    // Sanitizer runtimes start a helper thread along with the first thread; start it up front.
    static const bool warmedUp = (std::thread([] {}).join(), true);
    (void)warmedUp;
    return entriesIn("/proc/self/task");
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5000ms)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

Bytes pattern(size_t count, size_t offset = 0)
{
    Bytes b(count);
    for (size_t i = 0; i < count; i++) {
        b[i] = static_cast<uint8_t>(i + offset);
    }
    return b;
}

std::atomic<int> readerStarts{0};
std::atomic<int> readerStops{0};
std::atomic<int> unexpectedStops{0};
void onStart() { readerStarts++; }
void onStop() { readerStops++; }
void onUnexpected() { unexpectedStops++; }

// Records the pieces the data hook gets; can hold the reader thread inside the hook.
struct Pieces {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> pieces;
    bool holdFirst = false;
    bool released = false;

    static void hook(void* userData, const uint8_t* bytes, size_t count)
    {
        auto* self = static_cast<Pieces*>(userData);
        std::unique_lock<std::mutex> l(self->lock);
        self->pieces.emplace_back(bytes, bytes + count);
        self->changed.notify_all();
        if (self->holdFirst && self->pieces.size() == 1) {
            self->changed.wait(l, [self] { return self->released; });
        }
    }
    void release()
    {
        std::lock_guard<std::mutex> l(lock);
        released = true;
        changed.notify_all();
    }
    bool waitForBytes(size_t total)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, 5s, [&] { return bytes().size() >= total; });
    }
    Bytes bytes() const
    {
        Bytes all;
        for (const auto& p : pieces) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }
};

// Closes the port when a test leaves early.
using Port = std::unique_ptr<TtyPort, void (*)(TtyPort*)>;
Port openPort(const char* path, uint32_t baud, TtyDataHook onData = nullptr, void* userData = nullptr,
              TtyHook onReaderStart = nullptr, TtyHook onReaderStop = nullptr)
{
    return Port(ttyOpen(path, baud, onData, onReaderStart, onReaderStop, userData), ttyClose);
}

// Bytes the kernel holds for the port to read.
int queuedOnPort(TtyPort* ptty)
{
    int queued = -1;
    return ioctl(ptty->fd, FIONREAD, &queued) == 0 ? queued : -1;
}

uint32_t ringCount(TtyPort* ptty)
{
    std::lock_guard<std::mutex> l(ptty->ringLock);
    return ptty->ringCount;
}

class TtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        readerStarts = 0;
        readerStops = 0;
        unexpectedStops = 0;
        ASSERT_TRUE(pty.ok());
    }
    Pty pty;
};

TEST(TtyOpen, MissingPortGivesNullAndLeavesNothingBehind)
{
    size_t fds = openFds();
    size_t tasks = threads();
    for (const char* path : {static_cast<const char*>(nullptr), "", "/dev/orva-no-such-port"}) {
        SCOPED_TRACE(path ? path : "(null)");
        EXPECT_EQ(ttyOpen(path, 115200, nullptr, onStart, onStop, nullptr), nullptr);
    }
    EXPECT_EQ(openFds(), fds);
    EXPECT_EQ(threads(), tasks);
    EXPECT_EQ(readerStarts.load(), 0);
}

TEST_F(TtyTest, SecondOpenOfAnOpenPortIsRefusedUntilItIsClosed)
{
    Port first = openPort(pty.slave(), 115200);
    ASSERT_NE(first, nullptr);
    size_t fds = openFds();
    EXPECT_EQ(openPort(pty.slave(), 115200), nullptr);
    EXPECT_EQ(openFds(), fds);
    first.reset();

    EXPECT_NE(openPort(pty.slave(), 115200), nullptr);
}

TEST_F(TtyTest, OpenSetsRawLineWithHardwareFlowControl)
{
    Port port = openPort(pty.slave(), 115200);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);  // a pty master reports its slave's settings
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_cflag & (CRTSCTS | CLOCAL | CREAD), static_cast<tcflag_t>(CRTSCTS | CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

TEST_F(TtyTest, ConfigureAppliesWhatTheLineSupportsAndRefusesTheRest)
{
    Port port = openPort(pty.slave(), 115200);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    EXPECT_EQ(ttyConfigure(nullptr, 115200, 8, TTY_ONESTOPBIT, TTY_NOPARITY, 0), 0);

    // 9600 baud, 7 data bits, two stop bits, even parity, no flow control.
    ASSERT_NE(ttyConfigure(ptty, 9600, 7, 2, 2, 0), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CSTOPB));
    EXPECT_NE(t.c_iflag & INPCK, 0u);  // a pty keeps 8 bits without parity whatever it is asked

    struct Refused {
        const char* what;
        uint32_t baud;
        uint8_t byteSize, stopBits, parity;
        uint32_t handshake;
    };
    const Refused refused[] = {
        {"unknown rate", 12345, 8, TTY_ONESTOPBIT, TTY_NOPARITY, TTY_HANDSHAKE_CTS_RTS},
        {"zero rate", 0, 8, TTY_ONESTOPBIT, TTY_NOPARITY, TTY_HANDSHAKE_CTS_RTS},
        {"nine data bits", 115200, 9, TTY_ONESTOPBIT, TTY_NOPARITY, TTY_HANDSHAKE_CTS_RTS},
        {"one and a half stop bits", 115200, 8, 1, TTY_NOPARITY, TTY_HANDSHAKE_CTS_RTS},
        {"mark parity", 115200, 8, TTY_ONESTOPBIT, 3, TTY_HANDSHAKE_CTS_RTS},
        {"DSR flow control", 115200, 8, TTY_ONESTOPBIT, TTY_NOPARITY, TTY_HANDSHAKE_DSR_DTR},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ttyConfigure(ptty, r.baud, r.byteSize, r.stopBits, r.parity, r.handshake), 0);
        struct termios now;
        ASSERT_EQ(tcgetattr(pty.master(), &now), 0);
        EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B9600));
        EXPECT_EQ(now.c_cflag, t.c_cflag);
    }
}

TEST_F(TtyTest, QueuedBytesReachTheHookInPiecesOfAtMost80InOrder)
{
    Pieces rec;
    rec.holdFirst = true;
    Port port = openPort(pty.slave(), 115200, Pieces::hook, &rec);
    ASSERT_NE(port, nullptr);
    struct Release {
        Pieces& rec;
        ~Release() { rec.release(); }  // so that an early exit does not leave the reader held
    } release{rec};

    // The reader sits in the hook with the first byte while 200 more are queued in one go.
    pty.send({0xEE});
    ASSERT_TRUE(rec.waitForBytes(1));
    Bytes block = pattern(200);
    pty.send(block);
    ASSERT_TRUE(waitFor([&] { return queuedOnPort(port.get()) == 200; })) << "the kernel passed them to the port";
    rec.release();
    ASSERT_TRUE(rec.waitForBytes(201));
    port.reset();

    ASSERT_EQ(rec.pieces.size(), 4u);
    EXPECT_EQ(rec.pieces[0], Bytes{0xEE});
    EXPECT_EQ(rec.pieces[1].size(), 80u);
    EXPECT_EQ(rec.pieces[2].size(), 80u);
    EXPECT_EQ(rec.pieces[3].size(), 40u);
    Bytes all = rec.bytes();
    EXPECT_EQ(Bytes(all.begin() + 1, all.end()), block);  // raw: every value passes unchanged
}

TEST_F(TtyTest, CloseWhileTheReaderWaitsEndsItOnce)
{
    size_t fds = openFds();
    size_t tasks = threads();
    Port port = openPort(pty.slave(), 115200, nullptr, nullptr, onStart, onStop);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    ptty->onUnexpectedStop = onUnexpected;
    ASSERT_TRUE(waitFor([] { return readerStarts == 1; }));
    EXPECT_EQ(threads(), tasks + 1);

    port.reset();
    EXPECT_EQ(readerStarts.load(), 1);
    EXPECT_EQ(readerStops.load(), 1);
    EXPECT_EQ(unexpectedStops.load(), 0);
    EXPECT_EQ(openFds(), fds);
    // A joined thread can linger in /proc for a moment while the kernel finishes its exit.
    EXPECT_TRUE(waitFor([&] { return threads() == tasks; }));
}

TEST_F(TtyTest, HangUpEndsTheReaderByItselfAndCloseStillWorks)
{
    size_t tasks = threads();
    Pieces rec;
    Port port = openPort(pty.slave(), 115200, Pieces::hook, &rec, onStart, onStop);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    ptty->onUnexpectedStop = onUnexpected;
    pty.send({1, 2, 3});
    ASSERT_TRUE(rec.waitForBytes(3));

    pty.hangUp();
    ASSERT_TRUE(waitFor([] { return readerStops == 1; }));
    EXPECT_EQ(unexpectedStops.load(), 1);
    EXPECT_TRUE(waitFor([&] { return threads() == tasks; }));

    // The port stays open; writes now fail and say why.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ttyWrite(ptty, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "EIO\n");

    port.reset();
    EXPECT_EQ(readerStops.load(), 1);
    EXPECT_EQ(unexpectedStops.load(), 1);
    EXPECT_EQ(rec.bytes(), (Bytes{1, 2, 3}));
}

TEST_F(TtyTest, RingWithoutDataHookKeepsWhatFitsInArrivalOrder)
{
    threads();  // the sanitizers' helper thread is not the reader
    const std::set<pid_t> before = sim::threadIds();
    Port port = openPort(pty.slave(), 115200);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    const pid_t reader = sim::threadStartedSince(before);
    ASSERT_NE(reader, 0);
    // The reader has dropped what does not fit before the ring is emptied again: it has read all
    // there is and waits for more.
    auto receiveFull = [&] {
        ASSERT_TRUE(waitFor([&] {
            return ringCount(ptty) == TTY_RING_SIZE && queuedOnPort(ptty) == 0 && sim::blockedInPoll(reader);
        }));
    };

    Bytes sent = pattern(600);
    pty.send(sent);
    receiveFull();
    uint8_t buf[1024];
    ASSERT_EQ(ttyRead(ptty, buf, 100), 100u);
    EXPECT_EQ(Bytes(buf, buf + 100), Bytes(sent.begin(), sent.begin() + 100));

    // The ring now wraps: 100 of the next 150 fit.
    Bytes more = pattern(150, 7);
    pty.send(more);
    receiveFull();
    ASSERT_EQ(ttyRead(ptty, buf, sizeof buf), size_t{TTY_RING_SIZE});
    Bytes expected(sent.begin() + 100, sent.begin() + 512);
    expected.insert(expected.end(), more.begin(), more.begin() + 100);
    EXPECT_EQ(Bytes(buf, buf + TTY_RING_SIZE), expected);
    EXPECT_EQ(ttyRead(ptty, buf, sizeof buf), 0u);
}

TEST_F(TtyTest, ReadLineKeepsPrintableCharactersUpToCarriageReturn)
{
    Port port = openPort(pty.slave(), 115200);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    struct Case {
        const char* what;
        Bytes sent;  // sent before the call; the rows run in order on one port
        size_t max;
        std::string line;
    };
    const Case cases[] = {
        {"control byte skipped", {0x61, 0x62, 0x01, 0x63, 0x0D}, 10, "abc"},
        {"printable bounds", {0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 0x0A, 0x0D}, 10, " ~"},
        {"empty line", {0x0D}, 10, ""},
        {"stops at the maximum", {'a', 'b', 'c', 'd', 'e', 'f', 0x0D}, 4, "abcd"},
        {"rest of that line", {}, 10, "ef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pty.send(c.sent);
        char buf[16];
        memset(buf, '#', sizeof buf);
        size_t n = ttyReadLine(ptty, buf, c.max);
        EXPECT_EQ(std::string(buf, n), c.line);
        EXPECT_EQ(buf[n], '#');  // not terminated
    }
}

TEST_F(TtyTest, ReadLineGivesUpWhenNothingArrives)
{
    Port port = openPort(pty.slave(), 115200);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    auto start = std::chrono::steady_clock::now();
    char buf[10];
    EXPECT_EQ(ttyReadLine(ptty, buf, sizeof buf), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);  // 100 tries of 10 ms
}

TEST(TtyWriteTimeoutMultiplier, IsMillisecondsPerByteBelow19200Baud)
{
    const struct {
        uint32_t baud, ms;
    } cases[] = {{115200, 0}, {57600, 0}, {19200, 1}, {9600, 2}, {1200, 16}, {0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ttyWriteTimeoutMultiplier(c.baud), c.ms) << c.baud;
    }
}

TEST_F(TtyTest, WriteReachesThePeerByteForByteWithoutALogLine)
{
    Port port = openPort(pty.slave(), 115200);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    EXPECT_EQ(ttyWrite(nullptr, reinterpret_cast<const uint8_t*>("x"), 1), 0);

    Bytes block = pattern(1024);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ttyWrite(ptty, block.data(), block.size()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(pty.receive(block.size()), block);
    EXPECT_TRUE(pty.receive(1, 100ms).empty());
}

TEST_F(TtyTest, WriteLargerThanTheLineBufferWaitsAndGoesOutWhole)
{
    Port port = openPort(pty.slave(), 115200);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    Bytes block = pattern(256 * 1024, 3);
    Bytes got;
    const pid_t writer = sim::currentThreadId();
    std::thread peer([&] {
        // The writer finds the line full first: it waits for it to take more.
        EXPECT_TRUE(sim::waitUntilBlockedInPoll(writer));
        got = pty.receive(block.size());
    });
    testing::internal::CaptureStdout();
    int result = ttyWrite(ptty, block.data(), block.size());
    std::string log = testing::internal::GetCapturedStdout();
    peer.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(log, "EAGAIN\n262144 bytes written\n");
    EXPECT_TRUE(got == block);
}

TEST_F(TtyTest, WriteThatOutlastsItsTimeOutEndsShortAndStillCountsAsSent)
{
    // At 9600 baud a write may take 2 ms per byte. Nobody reads the master, so the line fills.
    Port port = openPort(pty.slave(), 9600);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    const size_t blockSize = 500;
    const std::string written = "EAGAIN\n500 bytes written\n";  // the line was busy for a moment
    size_t accepted = 0;
    std::string log;
    Bytes stream = pattern(1024 * 1024);
    for (size_t offset = 0; offset + blockSize <= stream.size(); offset += blockSize) {
        testing::internal::CaptureStdout();
        int result = ttyWrite(ptty, stream.data() + offset, blockSize);
        log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, 1);
        if (!log.empty() && log != written) {
            break;
        }
        accepted += blockSize;
    }
    unsigned long shortCount = 0;
    ASSERT_EQ(sscanf(log.c_str(), "EAGAIN\nProbable Write Timeout: Total of %lu bytes sent\n",
                     &shortCount),
              1)
        << log;
    EXPECT_LT(shortCount, blockSize);

    // What went out is exactly the start of the stream.
    accepted += shortCount;
    Bytes got = pty.receive(accepted);
    EXPECT_TRUE(got == Bytes(stream.begin(), stream.begin() + accepted));
    EXPECT_TRUE(pty.receive(1, 100ms).empty());
}

// A block the line takes only part of fails once the bound is over, and its rest never goes out:
// the flush that drops it makes room, so the next block goes out at once.
TEST_F(TtyTest, ABlockTheLineTookPartOfFailsOnTheBoundAndItsRestIsDropped)
{
    // Nobody reads the master. At a high rate a block larger than the line holds has little time
    // of its own on the line beyond the bound.
    Port port = openPort(pty.slave(), 921600);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    const Bytes block = pattern(64 * 1024);
    const auto bound = std::chrono::milliseconds(TTY_WRITE_BOUND_MS + block.size() * 10 * 1000 / 921600);
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ttyWrite(ptty, block.data(), block.size()), 0);
    auto took = std::chrono::steady_clock::now() - start;
    std::string log = testing::internal::GetCapturedStdout();
    unsigned long sentCount = 0;
    ASSERT_EQ(sscanf(log.c_str(), "EAGAIN\nProbable Write Timeout: Total of %lu bytes sent\n", &sentCount), 1)
        << log;
    EXPECT_GT(sentCount, 0u);
    EXPECT_LT(sentCount, block.size());
    EXPECT_GE(took, bound);
    EXPECT_LT(took, bound + 1s);

    const Bytes frame = pattern(7, 100);
    EXPECT_EQ(ttyWrite(ptty, frame.data(), frame.size()), 1);
    // What the far end had taken in already, then the frame.
    Bytes got = pty.receiveThrough(frame);
    ASSERT_GT(got.size(), frame.size());
    const size_t before = got.size() - frame.size();
    EXPECT_LT(before, sentCount);
    EXPECT_TRUE(Bytes(got.begin(), got.begin() + before) == Bytes(block.begin(), block.begin() + before));
    EXPECT_EQ(Bytes(got.begin() + before, got.end()), frame);
}

// The port's line kept full from elsewhere, as by a module that holds CTS low behind an adapter
// whose buffers are full: no block finds room for a single byte.
class LineFiller {
public:
    // Before the port is opened: the port takes the line for itself.
    explicit LineFiller(const Pty& pty) : pty(pty), fd(open(pty.slave(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    ~LineFiller()
    {
        if (fd >= 0) {
            close(fd);
        }
    }

    // Returns once the far end's input is full and the line takes no further byte.
    bool fill()
    {
        static const uint8_t filler[4096] = {};
        for (int round = 0; round < 1000; round++) {
            // The line discipline's input buffer less the byte it keeps free. Until it is full, what
            // was written moves on into it in the background, and room comes up again behind it;
            // once it is full, the room the writes below use up cannot come back.
            int queued = 0;
            const bool inputFull = ioctl(pty.master(), FIONREAD, &queued) == 0 && queued >= 4095;
            for (size_t piece = sizeof filler; piece > 0; piece /= 16) {
                ssize_t n;
                while ((n = write(fd, filler, piece)) > 0) {
                    written += static_cast<size_t>(n);
                }
            }
            if (inputFull) {
                return true;
            }
            std::this_thread::sleep_for(5ms);  // what was written moves on in the background
        }
        return false;
    }

    size_t written = 0;  // bytes of filler in the line

private:
    const Pty& pty;
    int fd;
};

TEST_F(TtyTest, AfterAWriteFailedOnTheBoundWritesFailAtOnceUntilTheLineTakesOutputAgain)
{
    LineFiller filler(pty);
    Port port = openPort(pty.slave(), 115200);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    const Bytes frame = pattern(7);
    const std::string failedLog = "EAGAIN\nProbable Write Timeout: Total of 0 bytes sent\n";

    // Nothing changes while the line works.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ttyWrite(ptty, frame.data(), frame.size()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(pty.receive(frame.size()), frame);

    ASSERT_TRUE(filler.fill());
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ttyWrite(ptty, frame.data(), frame.size()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TTY_WRITE_BOUND_MS));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), failedLog);

    // The line stays full: each further block fails without waiting for it.
    for (int i = 0; i < 3; i++) {
        testing::internal::CaptureStdout();
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(ttyWrite(ptty, frame.data(), frame.size()), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TTY_WRITE_BOUND_MS) / 3);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), failedLog);
    }

    // The far end reads again: the next block goes out as on a working line, and so do the rest.
    ASSERT_EQ(pty.receive(filler.written).size(), filler.written);
    for (int i = 0; i < 2; i++) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(ttyWrite(ptty, frame.data(), frame.size()), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(pty.receive(frame.size()), frame);
    }
    EXPECT_TRUE(pty.receive(1, 100ms).empty());
}

// A write on a full line, on a thread of its own, with a block that would take minutes to time out.
class StuckWrite {
public:
    explicit StuckWrite(TtyPort* ptty) : block(pattern(1024 * 1024))
    {
        writer = std::thread([this, ptty] {
            writerId.set_value(sim::currentThreadId());
            result = ttyWrite(ptty, block.data(), block.size());
            done = true;
        });
        // The line is full and the write waits for it to take more.
        EXPECT_TRUE(sim::waitUntilBlockedInPoll(writerId.get_future().get()));
        EXPECT_FALSE(done.load());
    }
    ~StuckWrite() { writer.join(); }

    // Joins the writer; its result.
    int finish()
    {
        writer.join();
        writer = std::thread([] {});
        return result;
    }

    Bytes block;
    std::promise<pid_t> writerId;
    std::thread writer;
    std::atomic<bool> done{false};
    int result = -1;
};

TEST_F(TtyTest, CloseAbandonsAPendingWriteAtOnce)
{
    TtyPort* ptty = ttyOpen(pty.slave(), 115200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ptty, nullptr);
    StuckWrite stuck(ptty);
    // The block would take minutes to time out. A close that released the port while the write
    // was still inside would show under the sanitizers as a use of freed memory or a data race.
    auto start = std::chrono::steady_clock::now();
    ttyClose(ptty);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(stuck.finish(), 0);
}

TEST_F(TtyTest, AbortedWritesFailAtOnceWhileReceptionGoesOn)
{
    Pieces rec;
    Port port = openPort(pty.slave(), 115200, Pieces::hook, &rec);
    TtyPort* ptty = port.get();
    ASSERT_NE(ptty, nullptr);
    {
        StuckWrite stuck(ptty);
        // The abort and the writer's end, on this thread's clock; the block would take minutes.
        auto start = std::chrono::steady_clock::now();
        ttyAbortWrites(ptty);
        EXPECT_EQ(stuck.finish(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    // Nothing more is sent, though the line has room again. What went out before the abort is all
    // in the far end's input by now: the failed write dropped the rest.
    while (true) {
        int queued = 0;
        ASSERT_EQ(ioctl(pty.master(), FIONREAD, &queued), 0);
        if (queued == 0) {
            break;
        }
        pty.receive(static_cast<size_t>(queued));
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(ttyWrite(ptty, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ECANCELED\n");
    EXPECT_TRUE(pty.receive(1, 100ms).empty());

    pty.send({7, 8, 9});
    ASSERT_TRUE(rec.waitForBytes(3));
    EXPECT_EQ(rec.bytes(), (Bytes{7, 8, 9}));
}

TEST(TtyReceive, NullContextIsStoppedByTheAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t byte = 0;
    EXPECT_DEATH(ttyReceive(nullptr, &byte, 1), "ptty != NULL");
}

}  // namespace
