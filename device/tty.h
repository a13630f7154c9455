// Serial transport: one open serial port, a reader thread that hands received bytes to hooks,
// whole-block writes. Plain procedural layer; the port context comes first in every call.
// The platform part lives in its own file (tty_posix.cpp); the shared part in tty.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

struct TtyPort;  // port context, defined by the platform file

typedef void (*TtyDataHook)(void* userData, const uint8_t* bytes, size_t count);
typedef void (*TtyHook)(void);

enum {
    TTY_ONESTOPBIT = 0,
    TTY_NOPARITY = 0,
    TTY_HANDSHAKE_DSR_DTR = 0x01,
    TTY_HANDSHAKE_CTS_RTS = 0x02,
    TTY_RING_SIZE = 512,
    TTY_READ_CHUNK = 80,
    TTY_WRITE_BOUND_MS = 1500,
};

// Opens the device path exclusively at the given baud rate with the hooks in place before the
// reader thread starts. Null when the port cannot be opened.
TtyPort* ttyOpen(const char* devicePath, uint32_t baud, TtyDataHook onData, TtyHook onReaderStart,
                 TtyHook onReaderStop, void* userData);
// Abandons a pending write at once, wakes and joins the reader thread, then closes the port.
// Null: nothing happens.
void ttyClose(TtyPort* ptty);
// Any thread while the port is open: a pending write and every later one fail at once; reception
// goes on. For a close that must not wait behind a line that takes no output. Null: nothing happens.
void ttyAbortWrites(TtyPort* ptty);
// Non-zero when the settings were accepted; 0 for a null context.
int ttyConfigure(TtyPort* ptty, uint32_t baud, uint8_t byteSize, uint8_t stopBits, uint8_t parity,
                 uint32_t handshake);
// 1 when the block went out (also after a short write at a rate with a write time-out), 0 on
// failure or a null context. A block the line has not taken within TTY_WRITE_BOUND_MS plus its own
// time on the line has failed, and so has one that ttyAbortWrites or ttyClose abandoned. After such
// a failure the line is not waited for again: each block fails at once unless the line has room for
// it now, and the first that goes out ends this.
int ttyWrite(TtyPort* ptty, const uint8_t* bytes, size_t count);
// Bytes read from what is queued now; 0 when nothing was queued or the read failed.
size_t ttyReadPort(TtyPort* ptty, uint8_t* buffer, size_t max);
// Passes bytes to the data hook, or to the ring when there is none.
void ttyReceive(TtyPort* ptty, const uint8_t* bytes, size_t count);
// Bytes taken from the ring.
size_t ttyRead(TtyPort* ptty, uint8_t* buffer, size_t max);
// Printable characters of one line (ended by CR), not terminated.
size_t ttyReadLine(TtyPort* ptty, char* buffer, size_t max);
// Write time-out per byte in ms for a baud rate (19200 / baud): 0 at 115200, 2 at 9600.
uint32_t ttyWriteTimeoutMultiplier(uint32_t baud);
