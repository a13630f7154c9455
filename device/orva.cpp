// Framing, plain sends, request/response exchanges and the receive path of the module protocol.
// One connection per process: the state below is shared by every caller.
#include "device/orva.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

#include "device/orva_check.h"


namespace {

enum {
    PATH_CAPACITY = 256,  // device path with its terminator
    HEADER_SIZE = 4,
};

const uint8_t hostAddress = ORVA_ADDR_HOST;

struct MessageKind {
    char letter;
    int kind;
    uint8_t size;  // the size byte a message of this kind must carry
};

const MessageKind messageKinds[] = {
    {'A', ORVA_MSG_ANALOG, 10},
    {'S', ORVA_MSG_STATUS, 33},
    {'C', ORVA_MSG_CONNECTION, 21},
    {'T', ORVA_MSG_TIMING, 26},
    {'Q', ORVA_MSG_CUSTOM_TIMING, 36},
};

// Message callback and its context.
std::mutex callbackMutex;
OrvaMessageCallback messageCallback = nullptr;
void* callbackContext = nullptr;

// Held by a requester for its whole exchange, so exchanges run one after the other.
std::mutex requestMutex;

// Frame writes from any thread go out whole, one after the other.
std::mutex writeMutex;

// Hand-over of a response from the reader thread to the waiting requester. An exchange is
// identified by its number, so a reader still finishing the hand-over of one exchange never
// mistakes the next exchange's state for its own.
std::mutex handMutex;
std::condition_variable responseReady;  // reader -> requester: the reply slot is filled
std::condition_variable responseTaken;  // requester -> reader: copied, or stopped waiting
uint64_t exchangeNumber = 0;            // number of the current (or last) exchange
bool exchangePending = false;           // a requester waits for a response
uint8_t expectedLetter = 0;
bool responseDelivered = false;  // the reply slot holds the current exchange's response
uint64_t takenNumber = 0;        // the last exchange whose requester took its response
_OrvaMessage replySlot;
bool readerAlive = false;  // between the reader thread's start and stop hooks

// Nothing in a reply tells whose it is. So a letter whose exchange timed out owes a reply, and its
// next request waits until that reply has come (while nobody waits for it) or is given up.
using Clock = std::chrono::steady_clock;
const int kLateTimeOuts = 6;  // a reply is awaited up to this many time-outs after its time-out
struct OwedReply {
    bool owed = false;
    Clock::time_point giveUpAt{};
};
using OwedReplies = std::array<OwedReply, 256>;  // by upper-case letter

// Plain reads are answered later through the dispatch, and the module answers those of one letter
// from one board in the order they went out. So the reply being dispatched answers the oldest read
// of its letter not yet answered; where a reply was lost, that is an older read than the one it
// answers, never a newer one. A read not answered within the bound counts as lost.
const auto kReadLostAfter = std::chrono::milliseconds(ORVA_READ_LOST_MS);
struct PlainRead {
    uint64_t serial;
    Clock::time_point sentAt;
};
struct ReadsOfLetter {
    std::deque<PlainRead> outstanding;  // oldest first
    uint64_t changedAfter = 0;          // the last read sent before the last change; 0: no change
};
unsigned readKey(uint8_t board, uint8_t letter) { return static_cast<unsigned>(board) << 8 | letter; }

struct PortDebts {
    OwedReplies owed{};
    std::map<unsigned, ReadsOfLetter> reads;  // by readKey
};
// The debts stay with their port across its connections: a port opened again reaches the same
// module, whose late reply still comes. Another port owes nothing of them.
std::map<std::string, PortDebts> owedByPort;
PortDebts* portDebts = &owedByPort[""];  // the open connection's port
OwedReplies* owedReplies = &portDebts->owed;
std::condition_variable owedSettled;
uint64_t lastReadSerial = 0;  // of every port, so a port opened again goes on counting
// The read the message being dispatched answers (0: none that can be told) and what it reads.
uint64_t dispatchedRead = 0;
unsigned dispatchedKey = 0;
// Writes were aborted (the connection is on its way out) or the line hung up (the reader has
// stopped): no reply can come, so no wait for one goes on.
bool lineDown = false;

void dropLost(ReadsOfLetter& reads, Clock::time_point now) {
    while (!reads.outstanding.empty() && now - reads.outstanding.front().sentAt > kReadLostAfter)
        reads.outstanding.pop_front();
}

bool settledOrExpired(const PortDebts& debts, Clock::time_point now) {
    for (const OwedReply& owed : debts.owed)
        if (owed.owed && owed.giveUpAt > now) return false;
    for (const auto& letter : debts.reads) {
        const std::deque<PlainRead>& outstanding = letter.second.outstanding;
        if (!outstanding.empty() && now - outstanding.back().sentAt <= kReadLostAfter) return false;
    }
    return true;
}

// Under handMutex, as every record of the port's reads.
uint64_t noteRead(unsigned key) {
    std::lock_guard<std::mutex> lock(handMutex);
    ReadsOfLetter& reads = portDebts->reads[key];
    const Clock::time_point now = Clock::now();
    dropLost(reads, now);  // a letter the module never answers keeps no more than the bound's worth
    reads.outstanding.push_back({++lastReadSerial, now});
    return lastReadSerial;
}

void forgetRead(unsigned key, uint64_t serial) {
    std::lock_guard<std::mutex> lock(handMutex);
    std::deque<PlainRead>& outstanding = portDebts->reads[key].outstanding;
    for (auto it = outstanding.begin(); it != outstanding.end(); ++it) {
        if (it->serial == serial) {
            outstanding.erase(it);
            return;
        }
    }
}

void noteChange(unsigned key) {
    std::lock_guard<std::mutex> lock(handMutex);
    portDebts->reads[key].changedAfter = lastReadSerial;
}

void noteDispatched(unsigned key) {
    std::lock_guard<std::mutex> lock(handMutex);
    dispatchedKey = key;
    dispatchedRead = 0;
    const auto found = portDebts->reads.find(key);
    if (found == portDebts->reads.end()) return;
    std::deque<PlainRead>& outstanding = found->second.outstanding;
    dropLost(found->second, Clock::now());
    if (outstanding.empty()) return;
    dispatchedRead = outstanding.front().serial;
    outstanding.pop_front();
}

// What a frame written is to the port's record of reads.
enum class Noted { nothing, read, change };
struct Note {
    Noted what = Noted::nothing;
    unsigned key = 0;
};

// Receive side: touched by the reader thread only (and by orvaInit before it starts).
uint8_t rxBuffer[ORVA_BUFFER_SIZE];
size_t rxCount = 0;
bool rxSkipping = false;  // after an overflow: drop bytes up to the next delimiter
uint8_t message[ORVA_DECODE_CAPACITY];

void endWaits() {
    {
        std::lock_guard<std::mutex> lock(handMutex);
        lineDown = true;
    }
    owedSettled.notify_all();
    responseReady.notify_all();
}

uint8_t upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

const MessageKind* findKind(uint8_t letter) {
    for (const MessageKind& k : messageKinds)
        if (k.letter == upper(letter)) return &k;
    return nullptr;
}

void pause(int delay) {
    const int ms = delay == ORVA_PAUSE_DEFAULT ? ORVA_PAUSE_MS : delay;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void dispatch(const _OrvaMessage& msg) {
    const uint8_t letter = msg.data[0];
    if (upper(letter) == 'F') return;  // a flash acknowledgement nobody waits for
    const MessageKind* kind = findKind(letter);
    if (!kind) {
        std::printf("Got unknown message cmd: %c", letter);
        return;
    }
    if (msg.size != kind->size) return;

    const size_t length = kind->size - 1u;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
    if (!copy) {
        std::printf("ERROR: out of memory, dropping message %c", letter);
        return;
    }
    std::memcpy(copy, msg.data + 1, length);
    noteDispatched(readKey(static_cast<uint8_t>(msg.source >> 5), upper(letter)));
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (messageCallback)
            messageCallback(callbackContext, kind->kind, msg.source >> 5, copy);
        else
            std::printf("No incoming message callback handler!\n");
    }
    std::free(copy);
}

// A complete frame (without its delimiter) from the receive buffer.
void handleFrame(const uint8_t* frame, size_t length) {
    const int n = orvaCobsDecode(frame, length, message, sizeof(message));
    // Too short to hold header and letter, or not as long as its size byte says: not a message.
    if (n < HEADER_SIZE + 1 || static_cast<size_t>(n) != message[0] + static_cast<size_t>(HEADER_SIZE)) return;

    _OrvaMessage msg;
    std::memcpy(&msg, message, static_cast<size_t>(n));
    std::memset(reinterpret_cast<uint8_t*>(&msg) + n, 0, sizeof(msg) - static_cast<size_t>(n));

    std::printf("Received message %02X %c\n", msg.data[0], upper(msg.data[0]));
    if (!orvaMatchResponse(&msg)) dispatch(msg);
}

int writeNoted(OrvaHandle id, const uint8_t* bytes, size_t count, const Note& note) {
    TtyPort* tty = id == INVALID_HANDLE_VALUE ? nullptr : id;
    const bool noted = tty && note.what != Noted::nothing;
    int ok;
    {
        // The record follows the order on the line: one frame at a time, noted as it is written.
        std::lock_guard<std::mutex> lock(writeMutex);
        // A read is noted before it goes out: its reply may come before the write returns.
        const uint64_t serial = noted && note.what == Noted::read ? noteRead(note.key) : 0;
        ok = ttyWrite(tty, bytes, count);
        if (serial && !ok) forgetRead(note.key, serial);
        if (noted && note.what == Noted::change && ok) noteChange(note.key);
    }
    return ok ? static_cast<int>(count) : -1;
}

int sendFrameNoted(OrvaHandle id, const _OrvaMessage* msg, int delay, const Note& note) {
    // Per call, not shared: plain sends and exchanges frame on different threads at once.
    uint8_t txBuffer[ORVA_BUFFER_SIZE];
    const int n = orvaCobsEncode(reinterpret_cast<const uint8_t*>(msg), msg->size + static_cast<size_t>(HEADER_SIZE),
                                 txBuffer);
    txBuffer[n] = 0;
    const int result = writeNoted(id, txBuffer, static_cast<size_t>(n) + 1, note);
    // The pause paces the module's replies. A frame that did not go out has none, and a run of
    // requests on a line that takes no output would add up the pauses.
    if (result >= 0) pause(delay);
    return result;
}

int sendMessageNoted(OrvaHandle id, uint8_t destination, uint8_t channel, uint8_t flags, const uint8_t* payload,
                     size_t txCount, int delay, const Note& note) {
    _OrvaMessage msg;
    ORVA_CHECK(sizeof(msg.data) > txCount);
    ORVA_CHECK(((u_int8_t) 0xFF) > txCount);

    msg.size = static_cast<uint8_t>(txCount);
    msg.source = static_cast<uint8_t>((hostAddress << 5) | channel);
    msg.destination = static_cast<uint8_t>((destination << 5) | channel);
    msg.flags = flags;
    if (txCount) std::memcpy(msg.data, payload, txCount);
    return sendFrameNoted(id, &msg, delay, note);
}

}  // namespace

OrvaHandle orvaInit(const char* portName) {
    std::printf("orvaInit: %s\n", portName);

    TtyPort* tty = nullptr;
    if (std::strlen(portName) < PATH_CAPACITY) {
        {
            std::lock_guard<std::mutex> lock(handMutex);
            // Ports whose debts are all settled or past their bound are forgotten.
            const Clock::time_point now = Clock::now();
            for (auto it = owedByPort.begin(); it != owedByPort.end();)
                it = settledOrExpired(it->second, now) ? owedByPort.erase(it) : std::next(it);
            portDebts = &owedByPort[portName];
            owedReplies = &portDebts->owed;
            lineDown = false;
        }
        rxCount = 0;
        rxSkipping = false;
        tty = ttyOpen(portName, 115200, orvaOnSerialData, orvaOnReaderStart, orvaOnReaderStop, nullptr);
    }

    std::printf("orvaInit: tty = %p\n", static_cast<void*>(tty));
    return tty ? tty : INVALID_HANDLE_VALUE;
}

void orvaClose(OrvaHandle id) {
    if (id == INVALID_HANDLE_VALUE) return;
    ttyClose(id);  // joins the reader thread; its stop hook has run by then
}

void orvaAbortWrites(OrvaHandle id) {
    if (id == INVALID_HANDLE_VALUE) return;
    // The line first: a requester woken here must find its next send failing, not going out.
    ttyAbortWrites(id);
    endWaits();
}

void orvaSetCallback(OrvaMessageCallback callback, void* context) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    messageCallback = callback;
    callbackContext = context;
}

int orvaSendMessage(OrvaHandle id, uint8_t destination, uint8_t channel, uint8_t flags, const uint8_t* payload,
                    size_t txCount, int delay) {
    return sendMessageNoted(id, destination, channel, flags, payload, txCount, delay, Note());
}

int orvaSendRead(OrvaHandle id, uint8_t destination, const uint8_t* payload, size_t txCount) {
    ORVA_CHECK(txCount > 0);
    return sendMessageNoted(id, destination, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, payload, txCount,
                            ORVA_PAUSE_DEFAULT, Note{Noted::read, readKey(destination, upper(payload[0]))});
}

int orvaSendChange(OrvaHandle id, uint8_t destination, uint8_t readLetter, const uint8_t* payload, size_t txCount) {
    return sendMessageNoted(id, destination, ORVA_CHANNEL_CONTROL, 0, payload, txCount, ORVA_PAUSE_DEFAULT,
                            Note{Noted::change, readKey(destination, upper(readLetter))});
}

int orvaReplyFollowsChange(void) {
    std::lock_guard<std::mutex> lock(handMutex);
    const auto found = portDebts->reads.find(dispatchedKey);
    const uint64_t changedAfter = found == portDebts->reads.end() ? 0 : found->second.changedAfter;
    // With no read to go by, the reply may answer one from before the change.
    return changedAfter == 0 || dispatchedRead > changedAfter ? 1 : 0;
}

int orvaSendFrame(OrvaHandle id, const _OrvaMessage* msg, int delay) { return sendFrameNoted(id, msg, delay, Note()); }

int orvaWrite(OrvaHandle id, const uint8_t* bytes, size_t count) { return writeNoted(id, bytes, count, Note()); }

int orvaTransact(OrvaHandle id, uint8_t destination, uint8_t channel, uint8_t flags, const uint8_t* payload,
                 size_t txCount, uint8_t* rxBuff, size_t rxBuffSize, uint32_t timeoutMs) {
    std::lock_guard<std::mutex> request(requestMutex);
    const uint8_t letter = txCount ? payload[0] : 0;

    uint64_t number = 0;
    if (rxBuff) {
        // Registered before the send: a response may come before this thread begins to wait.
        std::lock_guard<std::mutex> lock(handMutex);
        number = ++exchangeNumber;
        exchangePending = true;
        expectedLetter = letter;
        responseDelivered = false;
    }

    const int sent = orvaSendMessage(id, destination, channel, flags, payload, txCount, 0);
    if (!rxBuff) return sent;

    std::unique_lock<std::mutex> lock(handMutex);
    int result = -1;
    if (sent >= 0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        if (responseReady.wait_until(lock, deadline, [] { return responseDelivered || lineDown; }) &&
            responseDelivered) {
            const size_t sendCount = replySlot.size;
            if (sendCount <= rxBuffSize) {
                std::memcpy(rxBuff, replySlot.data, sendCount);
                result = static_cast<int>(sendCount);
            }
            takenNumber = number;
        } else {
            if (!lineDown) std::printf("Timed out waiting for a response to a '%c' command\n", letter);
            // Also when the line went down: a module plugged in again on this port may still answer.
            OwedReply& owed = (*owedReplies)[upper(letter)];
            owed.owed = true;
            owed.giveUpAt = Clock::now() + std::chrono::milliseconds(timeoutMs) * kLateTimeOuts;
        }
    }
    exchangePending = false;
    responseDelivered = false;
    lock.unlock();
    responseTaken.notify_all();
    return result;
}

int orvaAwaitOwedReply(OrvaHandle /*id*/, uint8_t letter) {
    std::unique_lock<std::mutex> lock(handMutex);
    OwedReply& owed = (*owedReplies)[upper(letter)];
    if (!owedSettled.wait_until(lock, owed.giveUpAt, [&owed] { return !owed.owed || lineDown; })) {
        std::printf("Gave up waiting for a late response to a '%c' command\n", upper(letter));
        owed.owed = false;
    }
    return lineDown ? -1 : 0;
}

void orvaOnSerialData(void* /*userData*/, const uint8_t* bytes, size_t count) {
    std::printf("Receiving new data\n");
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (rxSkipping) {
            // The rest of an overlong frame is never taken for a message.
            if (b == 0) rxSkipping = false;
            continue;
        }
        rxBuffer[rxCount++] = b;
        if (b == 0) {
            handleFrame(rxBuffer, rxCount - 1);
            rxCount = 0;
        } else if (rxCount == ORVA_BUFFER_SIZE) {
            std::printf("Input buffer overflow\n");
            rxCount = 0;
            rxSkipping = true;
        }
    }
}

int orvaMatchResponse(const _OrvaMessage* msg) {
    std::unique_lock<std::mutex> lock(handMutex);
    const uint8_t letter = upper(msg->data[0]);
    if (exchangePending && letter == expectedLetter) {
        const uint64_t number = exchangeNumber;
        replySlot = *msg;
        responseDelivered = true;
        responseReady.notify_all();
        responseTaken.wait(lock, [number] {
            return takenNumber == number || !exchangePending || exchangeNumber != number;
        });
        if (takenNumber == number) return 1;
        // A requester that gave up before taking it leaves the response to the dispatch.
    }
    // Nobody takes it: if its letter owes a reply, this is the one.
    OwedReply& owed = (*owedReplies)[letter];
    if (owed.owed) {
        owed.owed = false;
        owedSettled.notify_all();
    }
    return 0;
}

// One reader at a time: a start without the last reader's stop means two connections at once.
void orvaOnReaderStart(void) {
    std::lock_guard<std::mutex> lock(handMutex);
    ORVA_CHECK(!readerAlive);
    readerAlive = true;
}

// The reader stops on a close, and on its own when the line hangs up (the module unplugged) or
// fails: either way no reply comes any more.
void orvaOnReaderStop(void) {
    {
        std::lock_guard<std::mutex> lock(handMutex);
        ORVA_CHECK(readerAlive);
        readerAlive = false;
    }
    endWaits();
}

int orvaNoop(void) { return 0; }
