// Serial transport, the part every platform shares: the receive path after the read (data hook
// or ring) and the ring readers.
#include "device/tty.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "device/orva_check.h"
#include "device/tty_port.h"

namespace {

const int kLineTries = 100;
const auto kLineTryPause = std::chrono::milliseconds(10);

}  // namespace

void ttyReceive(TtyPort* ptty, const uint8_t* bytes, size_t count)
{
    ORVA_CHECK(ptty != NULL);
    if (ptty->onData != nullptr) {
        ptty->onData(ptty->userData, bytes, count);
        return;
    }
    std::lock_guard<std::mutex> lock(ptty->ringLock);
    size_t room = TTY_RING_SIZE - ptty->ringCount;
    size_t n = count < room ? count : room;  // what does not fit is dropped
    for (size_t i = 0; i < n; i++) {
        ptty->ring[ptty->ringWrite] = bytes[i];
        ptty->ringWrite = (ptty->ringWrite + 1) % TTY_RING_SIZE;
        ptty->ringCount++;
    }
}

size_t ttyRead(TtyPort* ptty, uint8_t* buffer, size_t max)
{
    if (ptty == NULL) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(ptty->ringLock);
    size_t n = max < ptty->ringCount ? max : ptty->ringCount;
    for (size_t i = 0; i < n; i++) {
        buffer[i] = ptty->ring[ptty->ringRead];
        ptty->ringRead = (ptty->ringRead + 1) % TTY_RING_SIZE;
    }
    ptty->ringCount -= static_cast<uint32_t>(n);
    return n;
}

size_t ttyReadLine(TtyPort* ptty, char* buffer, size_t max)
{
    if (ptty == NULL) {
        return 0;
    }
    size_t stored = 0;
    while (stored < max) {
        uint8_t c = 0;
        int tries = 0;
        while (ttyRead(ptty, &c, 1) == 0) {
            std::this_thread::sleep_for(kLineTryPause);
            if (++tries == kLineTries) {
                return stored;
            }
        }
        if (c == '\r') {
            break;
        }
        if (c >= 32 && c <= 126) {
            buffer[stored++] = static_cast<char>(c);
        }
    }
    return stored;
}

uint32_t ttyWriteTimeoutMultiplier(uint32_t baud)
{
    // A zero rate is no rate: no per-byte time-out rather than a division by zero.
    return baud == 0 ? 0 : 19200 / baud;
}
