// Serial transport on a POSIX terminal device (termios). The reader thread sleeps in poll() on the
// port and on an eventfd that ttyClose signals, so it never wakes without a reason.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <system_error>

#include "device/tty.h"
#include "device/tty_port.h"

namespace {

// Values of the stop-bit and parity arguments beyond the ones in tty.h.
const uint8_t kTwoStopBits = 2;
const uint8_t kOddParity = 1;
const uint8_t kEvenParity = 2;

bool speedFor(uint32_t baud, speed_t* speed)
{
    static const struct {
        uint32_t baud;
        speed_t speed;
    } speeds[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& s : speeds) {
        if (s.baud == baud) {
            *speed = s.speed;
            return true;
        }
    }
    return false;
}

// A pty refuses modem lines, and a port that refuses DTR is used as it is.
void setDtr(int fd, bool high)
{
    int bits = TIOCM_DTR;
    (void)ioctl(fd, high ? TIOCMBIS : TIOCMBIC, &bits);
}

void printWriteError(int code)
{
    static const struct {
        int code;
        const char* line;
    } names[] = {
        {EAGAIN, "EAGAIN\n"}, {EIO, "EIO\n"},       {ENXIO, "ENXIO\n"},   {EBADF, "EBADF\n"},
        {ENOMEM, "ENOMEM\n"}, {EFAULT, "EFAULT\n"}, {ENOSPC, "ENOSPC\n"}, {ECANCELED, "ECANCELED\n"},
    };
    for (const auto& n : names) {
        if (n.code == code) {
            fputs(n.line, stdout);
            return;
        }
    }
    printf("Unknown Error %lu\n", static_cast<unsigned long>(code));
}

// Bytes read from what is queued (at most max), 0 when nothing is queued, -1 when the line has
// failed: a read error or end of file, which is what a hung-up terminal gives.
ssize_t readQueued(TtyPort* ptty, uint8_t* buffer, size_t max)
{
    for (;;) {
        ssize_t n = read(ptty->fd, buffer, max);
        if (n > 0) {
            return n;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        return -1;
    }
}

enum WaitEnd { LINE_WRITABLE, LINE_TIMED_OUT, LINE_ABANDONED };

// Waits until the port takes more output, the deadline passes or the writes are aborted.
WaitEnd waitWritable(TtyPort* ptty, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return LINE_TIMED_OUT;
        }
        struct pollfd fds[2] = {{ptty->fd, POLLOUT, 0}, {ptty->abortFd, POLLIN, 0}};
        int r = poll(fds, 2, static_cast<int>(left.count()));
        if (r > 0) {
            // Writable, or an error that the next write reports.
            return fds[1].revents != 0 ? LINE_ABANDONED : LINE_WRITABLE;
        }
        if (r < 0 && errno != EINTR) {
            return LINE_ABANDONED;
        }
    }
}

void signalFd(int fd)
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ttyReaderThread(TtyPort* ptty)
{
    uint8_t abIn[TTY_READ_CHUNK + 1];
    if (ptty->onReaderStart != nullptr) {
        ptty->onReaderStart();
    }
    while (ptty->running.load()) {
        struct pollfd fds[2] = {{ptty->fd, POLLIN, 0}, {ptty->wakeFd, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;  // only ttyClose signals it
        }
        bool failed = false;
        if (fds[0].revents & POLLIN) {
            // Drain the queue before the next wait.
            for (;;) {
                ssize_t n = readQueued(ptty, abIn, TTY_READ_CHUNK);
                if (n > 0) {
                    ttyReceive(ptty, abIn, static_cast<size_t>(n));
                    continue;
                }
                failed = n < 0;
                break;
            }
        }
        if (failed || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            break;  // the module is gone; the port stays open until ttyClose
        }
    }
    TtyHook unexpected = ptty->onUnexpectedStop.load();
    if (unexpected != nullptr) {
        unexpected();
    }
    if (ptty->onReaderStop != nullptr) {
        ptty->onReaderStop();
    }
}

void closeFd(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}

void releasePort(TtyPort* ptty)
{
    closeFd(ptty->fd);
    closeFd(ptty->wakeFd);
    closeFd(ptty->abortFd);
    delete ptty;
}

}  // namespace

TtyPort* ttyOpen(const char* devicePath, uint32_t baud, TtyDataHook onData, TtyHook onReaderStart,
                 TtyHook onReaderStop, void* userData)
{
    if (devicePath == NULL) {
        return NULL;
    }
    TtyPort* ptty = new (std::nothrow) TtyPort;
    if (ptty == NULL) {
        return NULL;
    }
    // Hooks go in before the reader thread exists: it may call them at once.
    ptty->baud = baud;
    ptty->onData = onData;
    ptty->onReaderStart = onReaderStart;
    ptty->onReaderStop = onReaderStop;
    ptty->userData = userData;

    ptty->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ptty->abortFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ptty->wakeFd < 0 || ptty->abortFd < 0) {
        releasePort(ptty);
        return NULL;
    }
    ptty->fd = open(devicePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (ptty->fd < 0) {
        releasePort(ptty);
        return NULL;
    }
    // Exclusive use: the advisory lock keeps out programs that honour it (and a second open of
    // our own), TIOCEXCL the rest. An exclusive flag already set means another program has it.
    if (flock(ptty->fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        releasePort(ptty);
        return NULL;
    }
    int exclusive = 0;
    if (ioctl(ptty->fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        releasePort(ptty);
        return NULL;
    }
    (void)ioctl(ptty->fd, TIOCEXCL);

    // Settings the port refuses are left as they are.
    tcflush(ptty->fd, TCIOFLUSH);
    ttyConfigure(ptty, baud, 8, TTY_ONESTOPBIT, TTY_NOPARITY, TTY_HANDSHAKE_CTS_RTS);

    ptty->running.store(true);
    try {
        ptty->readerThread = std::thread(ttyReaderThread, ptty);
    } catch (const std::system_error&) {
        (void)ioctl(ptty->fd, TIOCNXCL);
        releasePort(ptty);
        return NULL;
    }
    setDtr(ptty->fd, true);
    return ptty;
}

void ttyClose(TtyPort* ptty)
{
    if (ptty == NULL) {
        return;
    }
    ttyAbortWrites(ptty);
    ptty->onUnexpectedStop.store(nullptr);  // this stop is expected
    ptty->running.store(false);
    signalFd(ptty->wakeFd);
    if (ptty->readerThread.joinable()) {
        ptty->readerThread.join();
    }
    {
        // A write under way has seen the abort and left.
        std::lock_guard<std::mutex> writing(ptty->writeLock);
    }
    setDtr(ptty->fd, false);
    tcflush(ptty->fd, TCIOFLUSH);
    (void)ioctl(ptty->fd, TIOCNXCL);
    releasePort(ptty);
}

int ttyConfigure(TtyPort* ptty, uint32_t baud, uint8_t byteSize, uint8_t stopBits, uint8_t parity,
                 uint32_t handshake)
{
    if (ptty == NULL) {
        return 0;
    }
    speed_t speed;
    if (!speedFor(baud, &speed)) {
        return 0;
    }
    tcflag_t size;
    switch (byteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return 0;
    }
    if (stopBits != TTY_ONESTOPBIT && stopBits != kTwoStopBits) {
        return 0;
    }
    if (parity != TTY_NOPARITY && parity != kOddParity && parity != kEvenParity) {
        return 0;
    }
    // termios has no DSR flow control.
    if (handshake & TTY_HANDSHAKE_DSR_DTR) {
        return 0;
    }

    struct termios t;
    if (tcgetattr(ptty->fd, &t) != 0) {
        return 0;
    }
    cfmakeraw(&t);  // binary: no line editing, echo, signals or character translation
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    t.c_cflag |= size | CLOCAL | CREAD;
    if (stopBits == kTwoStopBits) {
        t.c_cflag |= CSTOPB;
    }
    if (parity != TTY_NOPARITY) {
        t.c_cflag |= PARENB | (parity == kOddParity ? PARODD : 0);
        t.c_iflag |= INPCK;
    }
    if (handshake & TTY_HANDSHAKE_CTS_RTS) {
        t.c_cflag |= CRTSCTS;
    }
    // One byte satisfies a read, so a non-blocking read with nothing queued says EAGAIN, not EOF.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(ptty->fd, TCSANOW, &t) == 0 ? 1 : 0;
}

size_t ttyReadPort(TtyPort* ptty, uint8_t* buffer, size_t max)
{
    if (ptty == NULL || max == 0) {
        return 0;
    }
    ssize_t n = readQueued(ptty, buffer, max);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void ttyAbortWrites(TtyPort* ptty)
{
    if (ptty == NULL) {
        return;
    }
    ptty->writesAborted.store(true);
    signalFd(ptty->abortFd);  // stays signalled: every later wait ends at once too
}

int ttyWrite(TtyPort* ptty, const uint8_t* bytes, size_t count)
{
    if (ptty == NULL) {
        return 0;
    }
    std::lock_guard<std::mutex> writing(ptty->writeLock);
    if (ptty->writesAborted.load()) {
        printWriteError(ECANCELED);
        return 0;
    }
    if (ptty->localEcho) {
        ttyReceive(ptty, bytes, count);
    }
    auto start = std::chrono::steady_clock::now();
    // Below 19200 baud the write has a time-out of multiplier ms per byte, after which it ends short
    // and counts as sent. Whatever the rate, a line that takes no output (CTS held low, a peer that
    // stops reading) fails the write once the bound and the block's own time on the line are over.
    uint32_t perByte = ttyWriteTimeoutMultiplier(ptty->baud);
    auto timeOut = start + std::chrono::milliseconds(static_cast<uint64_t>(perByte) * count);
    // Once a write has failed on it, the line gets no more time until it takes output again: a
    // block then goes out only if the line has room for it now.
    uint64_t lineMs = ptty->baud == 0 ? 0 : static_cast<uint64_t>(count) * 10 * 1000 / ptty->baud;
    auto giveUp = ptty->lineStuck ? start : start + std::chrono::milliseconds(TTY_WRITE_BOUND_MS + lineMs);
    bool timeOutFirst = perByte != 0 && timeOut < giveUp;

    size_t sent = 0;
    bool waited = false;
    bool failed = false;
    while (sent < count) {
        ssize_t n = write(ptty->fd, bytes + sent, count - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        int err = n < 0 ? errno : EIO;
        if (err == EINTR) {
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // The output queue is full: the write goes on in the background of the line.
            if (!waited) {
                printWriteError(EAGAIN);
                waited = true;
            }
            WaitEnd end = waitWritable(ptty, timeOutFirst ? timeOut : giveUp);
            if (end == LINE_WRITABLE) {
                continue;
            }
            failed = end == LINE_ABANDONED || !timeOutFirst;
            break;
        }
        if (!waited && sent == 0) {
            printWriteError(err);
            tcflush(ptty->fd, TCOFLUSH);  // drop whatever the failed write may have left queued
            return 0;
        }
        break;  // failed after part of the block went out: reported as a short write
    }
    ptty->lineStuck = failed;
    if (!waited && sent == count) {
        return 1;
    }
    if (sent == count) {
        printf("%ld bytes written\n", static_cast<long>(sent));
    } else {
        printf("Probable Write Timeout: Total of %ld bytes sent\n", static_cast<long>(sent));
    }
    if (failed) {
        // What is left of the block never goes out, as after a purge. A line that took none of it
        // keeps what it holds: that draining is how a later write learns that the line moves again.
        if (sent > 0) {
            tcflush(ptty->fd, TCOFLUSH);
        }
        return 0;
    }
    return 1;
}
