// The module's framed message protocol over the serial transport: framing (COBS and a 0x00
// delimiter), plain sends, request/response exchanges, receive dispatch by message kind, and one
// function per module command. Plain procedural layer with process-wide state: one connection
// per process at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/orva_records.h"
#include "device/tty.h"

typedef TtyPort* OrvaHandle;  // the connection handle is the transport's port context
#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE (reinterpret_cast<OrvaHandle>(~static_cast<uintptr_t>(0)))
#endif

enum {
    ORVA_ADDR_RX = 4,
    ORVA_ADDR_TX = 5,
    ORVA_ADDR_HOST = 6,
};

enum {
    ORVA_CHANNEL_CONTROL = 1,
    ORVA_CHANNEL_PROM = 29,
};

enum {
    ORVA_FLAG_FIRST = 0x01,
    ORVA_FLAG_LAST = 0x02,
    ORVA_FLAG_ACK = 0x08,
};

enum {
    ORVA_MSG_ANALOG = 0,
    ORVA_MSG_STATUS = 1,
    ORVA_MSG_CONNECTION = 2,
    ORVA_MSG_TIMING = 3,
    ORVA_MSG_CUSTOM_TIMING = 4,
};

enum {
    ORVA_MAX_TX_PAYLOAD = 71,   // a sent message holds at most 71 payload bytes
    ORVA_MAX_RX_MESSAGE = 74,   // a received message: header and at most 70 payload bytes
    ORVA_DECODE_CAPACITY = 76,
    ORVA_BUFFER_SIZE = 96,      // receive buffer and frame buffer
    ORVA_PAUSE_DEFAULT = -1,    // delay argument: pause 100 ms
    ORVA_PAUSE_MS = 100,
    ORVA_EXCHANGE_TIMEOUT_MS = 5000,
    ORVA_FLASH_TIMEOUT_MS = 6000,
    ORVA_CHUNK = 48,
    ORVA_READ_LOST_MS = 10000,  // a plain read not answered by then counts as lost
};

struct _OrvaMessage {
    uint8_t size;         // payload length
    uint8_t source;       // (address << 5) | channel
    uint8_t destination;  // (address << 5) | channel
    uint8_t flags;
    uint8_t data[72];     // payload, command letter first
};

// Called on the serial reader thread with the message kind, the sender's address and the
// payload after the letter; the payload is freed when the call returns.
typedef void (*OrvaMessageCallback)(void* context, int kind, int source, const uint8_t* payload);

// Framing and exchange.
OrvaHandle orvaInit(const char* portName);
void orvaClose(OrvaHandle id);
// Any thread while the connection is open: a frame waiting for the line fails at once, and so does
// every later one; reception goes on. Lets a close go ahead of a send stuck on a line that takes
// no output.
void orvaAbortWrites(OrvaHandle id);
void orvaSetCallback(OrvaMessageCallback callback, void* context);
int orvaSendMessage(OrvaHandle id, uint8_t destination, uint8_t channel, uint8_t flags, const uint8_t* payload,
                    size_t txCount, int delay);
// Plain reads and changes on the control channel, pausing 100 ms. The module answers the reads
// of one letter from one board in the order they went out, later, through the dispatch. The port
// keeps the reads not yet answered, across its connections as it keeps owed replies, until a
// reply comes for each or ORVA_READ_LOST_MS have passed.
// A read of the letter payload[0], asking for a reply.
int orvaSendRead(OrvaHandle id, uint8_t destination, const uint8_t* payload, size_t txCount);
// A change of what reads of readLetter from that board report. Once it is on the line, a reply to
// a read sent before it no longer tells what the board holds.
int orvaSendChange(OrvaHandle id, uint8_t destination, uint8_t readLetter, const uint8_t* payload, size_t txCount);
// Reader thread, inside the message callback only: 1 when the message being dispatched answers a
// read sent after the last change of what it reports (or no change was ever sent), 0 when it may
// answer one sent before it: a reply lost on the way makes the next one pass for an earlier read's.
int orvaReplyFollowsChange(void);
// An exchange that gets no reply within its time-out leaves its letter owing one on its port: the
// reply may still come, also on a later connection to the port, and nothing in it tells whose it
// is. It settles the debt when it comes while no exchange of its letter waits. The wait for the
// reply ends at once when writes are aborted or the line hangs up (the module unplugged).
int orvaTransact(OrvaHandle id, uint8_t destination, uint8_t channel, uint8_t flags, const uint8_t* payload,
                 size_t txCount, uint8_t* rxBuff, size_t rxBuffSize, uint32_t timeoutMs);
// Called before a request of a letter whose replies must be its own: while the letter owes a reply,
// waits until it has come, at most until 6 time-outs of the exchange that timed out have passed
// since its time-out; then gives it up with a diagnostic line. So at most one request of the
// letter is ever outstanding. 0: the request may go out; -1: writes were aborted or the line hung
// up, at once: the debt stays with the port.
int orvaAwaitOwedReply(OrvaHandle id, uint8_t letter);
int orvaSendFrame(OrvaHandle id, const _OrvaMessage* msg, int delay);
int orvaWrite(OrvaHandle id, const uint8_t* bytes, size_t count);
// Encoded length; the destination holds at least length + length / 254 + 1 bytes.
int orvaCobsEncode(const uint8_t* src, size_t length, uint8_t* dst);
// Decoded length, or -1 when the frame breaches the capacity or a code byte points past its end.
int orvaCobsDecode(const uint8_t* src, size_t length, uint8_t* dst, size_t maxDest);
void orvaOnSerialData(void* userData, const uint8_t* bytes, size_t count);
int orvaMatchResponse(const _OrvaMessage* message);
void orvaOnReaderStart(void);
void orvaOnReaderStop(void);
int orvaNoop(void);

// Requests: the connection handle first, the destination address second.
int orvaRequestAnalogSettings(OrvaHandle id, uint8_t destination);
int orvaSetAnalogSettings(OrvaHandle id, uint8_t destination, const _OrvaAnalogSettings* settings);
int orvaRequestStatus(OrvaHandle id, uint8_t destination);
int orvaRequestConnectionInfo(OrvaHandle id, uint8_t destination);
int orvaRequestTimingInfo(OrvaHandle id, uint8_t destination);
int orvaRequestCurrentTiming(OrvaHandle id, uint8_t destination);
int orvaRequestCustomTiming(OrvaHandle id, uint8_t destination, uint8_t slot);
int orvaStoreCustomTiming(OrvaHandle id, uint8_t destination, uint8_t slot, const _OrvaCustomTiming* timing);
int orvaRemoveCustomTiming(OrvaHandle id, uint8_t destination, uint8_t slot);
int orvaSetEdid(OrvaHandle id, uint8_t destination, const char* edidId);
uint32_t orvaFlashWrite(OrvaHandle id, uint8_t destination, uint8_t channel, uint32_t address, const uint8_t* data,
                        uint32_t length);
int orvaPromRead(OrvaHandle id, uint8_t destination, uint8_t channel, uint8_t* buffer, uint32_t length);
int orvaPromWrite(OrvaHandle id, uint8_t destination, uint8_t channel, uint8_t* buffer, uint32_t length);
int orvaGetVersion(OrvaHandle id, uint8_t destination, char* text);
int orvaSendStarCommand(OrvaHandle id, uint8_t destination, uint8_t value, uint16_t first, uint16_t second);
