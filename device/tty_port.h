// The port context behind TtyPort*. Private to the transport (tty.cpp and the platform file);
// the transport's own tests include it to reach hooks that nothing else installs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "device/tty.h"

struct TtyPort {
    int fd = -1;      // the open device, non-blocking
    int wakeFd = -1;  // eventfd that ttyClose signals to end the reader's wait
    int abortFd = -1;  // eventfd that ttyAbortWrites signals to end a write's wait for the line
    std::atomic<bool> writesAborted{false};
    // Held by ttyWrite throughout, so that ttyClose can wait for a write it has abandoned to leave.
    std::mutex writeLock;
    // Under writeLock: a write failed on its bound and the line has taken no output since.
    bool lineStuck = false;
    bool localEcho = false;  // cleared at open; nothing sets it
    uint32_t baud = 0;
    std::atomic<bool> running{false};
    std::thread readerThread;

    TtyDataHook onData = nullptr;
    // Atomic: ttyClose clears it while the reader thread may be ending on its own.
    std::atomic<TtyHook> onUnexpectedStop{nullptr};
    TtyHook onReaderStart = nullptr;
    TtyHook onReaderStop = nullptr;
    void* userData = nullptr;

    // Filled by the reader thread, emptied by whoever calls ttyRead.
    std::mutex ringLock;
    uint32_t ringWrite = 0;
    uint32_t ringRead = 0;
    uint32_t ringCount = 0;
    uint8_t ring[TTY_RING_SIZE] = {};
};
