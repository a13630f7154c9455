// One function per module command. Plain requests are answered later through the message
// callback; the ones whose caller needs the answer before going on are exchanges.
#include <algorithm>
#include <cstring>

#include "device/orva.h"

namespace {

const int kCustomTimingRequest = 1 + static_cast<int>(sizeof(_OrvaCustomTiming));  // 'Q' and the record
const size_t kRemoveRequest = 4;  // 'Q', reserved, 'R', slot
const size_t kEdidRequest = 43;
const size_t kEdidMaxText = 16;
const size_t kVersionBuffer = 33;
const size_t kFlashHeader = 8;
const size_t kPromHeader = 4;

int sendLetter(OrvaHandle id, uint8_t destination, char letter) {
    const uint8_t payload = static_cast<uint8_t>(letter);
    return orvaSendRead(id, destination, &payload, 1);
}

int requestTiming(OrvaHandle id, uint8_t destination, char subCommand, uint8_t slot) {
    uint8_t req[kCustomTimingRequest] = {'Q'};
    req[1 + offsetof(_OrvaCustomTiming, subCommand)] = static_cast<uint8_t>(subCommand);
    req[1 + offsetof(_OrvaCustomTiming, slot)] = slot;
    return orvaSendMessage(id, destination, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, req, sizeof(req),
                           ORVA_PAUSE_DEFAULT);
}

// Store and removal share the request and its acknowledgement; a removal sends only up to the slot.
// They run on the GUI thread, so they wait for no reply owed from an earlier time-out: a 'q' that
// acknowledges cannot be told from one that answers a plain 'Q' query anyway, and the callers
// read the slots again whatever the result.
int changeTiming(OrvaHandle id, uint8_t destination, char subCommand, uint8_t slot, const _OrvaCustomTiming* timing,
                 size_t length) {
    uint8_t req[kCustomTimingRequest] = {'Q'};
    if (timing) std::memcpy(req + 1, timing, sizeof(*timing));
    req[1 + offsetof(_OrvaCustomTiming, subCommand)] = static_cast<uint8_t>(subCommand);
    req[1 + offsetof(_OrvaCustomTiming, slot)] = slot;
    uint8_t rsp[kCustomTimingRequest] = {};
    const int r = orvaTransact(id, destination, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, req, length, rsp, sizeof(rsp),
                               ORVA_EXCHANGE_TIMEOUT_MS);
    if (r < 1) return -1;
    return rsp[0] == 'q' ? 0 : -1;
}

// PROM read and write: every chunk acknowledged, the reply's data bytes landing in the caller's
// buffer at the chunk's offset.
int promTransfer(OrvaHandle id, uint8_t destination, uint8_t channel, char letter, uint8_t* buffer,
                 uint32_t length) {
    const uint8_t expected = static_cast<uint8_t>(letter - 'A' + 'a');
    uint8_t req[kPromHeader + ORVA_CHUNK] = {static_cast<uint8_t>(letter)};
    uint8_t rsp[kPromHeader + ORVA_CHUNK];
    const bool write = letter == 'P';
    uint8_t flags = ORVA_FLAG_FIRST | ORVA_FLAG_ACK;
    uint32_t offset = 0;
    while (offset < length) {
        const uint32_t n = std::min<uint32_t>(ORVA_CHUNK, length - offset);
        if (offset + n == length) flags |= ORVA_FLAG_LAST;
        req[1] = static_cast<uint8_t>(n);
        orvaStoreLe<uint16_t>(req + 2, static_cast<uint16_t>(offset));
        size_t txCount = kPromHeader;
        if (write) {
            std::memcpy(req + kPromHeader, buffer + offset, n);
            txCount += n;
        }
        if (orvaAwaitOwedReply(id, req[0]) != 0) return -1;
        const int r = orvaTransact(id, destination, channel, flags, req, txCount, rsp, sizeof(rsp),
                                   ORVA_EXCHANGE_TIMEOUT_MS);
        if (r < 1 || rsp[0] != expected) return -1;
        // A reply too short for the chunk would leave stale bytes of an earlier one in rsp.
        if (static_cast<uint32_t>(r) < kPromHeader + n) return -1;
        std::memcpy(buffer + offset, rsp + kPromHeader, n);
        offset += n;
        flags = ORVA_FLAG_ACK;
    }
    return static_cast<int>(length);
}

}  // namespace

int orvaRequestAnalogSettings(OrvaHandle id, uint8_t destination) { return sendLetter(id, destination, 'A'); }

int orvaSetAnalogSettings(OrvaHandle id, uint8_t destination, const _OrvaAnalogSettings* settings) {
    uint8_t req[1 + sizeof(_OrvaAnalogSettings)] = {'A'};
    if (settings) std::memcpy(req + 1, settings, sizeof(*settings));
    return orvaSendChange(id, destination, 'A', req, sizeof(req));
}

int orvaRequestStatus(OrvaHandle id, uint8_t destination) { return sendLetter(id, destination, 'S'); }

int orvaRequestConnectionInfo(OrvaHandle id, uint8_t destination) { return sendLetter(id, destination, 'C'); }

int orvaRequestTimingInfo(OrvaHandle id, uint8_t destination) { return sendLetter(id, destination, 'T'); }

int orvaRequestCurrentTiming(OrvaHandle id, uint8_t destination) { return requestTiming(id, destination, 'C', 0); }

int orvaRequestCustomTiming(OrvaHandle id, uint8_t destination, uint8_t slot) {
    return requestTiming(id, destination, 'Q', slot);
}

int orvaStoreCustomTiming(OrvaHandle id, uint8_t destination, uint8_t slot, const _OrvaCustomTiming* timing) {
    return changeTiming(id, destination, 'A', slot, timing, kCustomTimingRequest);
}

int orvaRemoveCustomTiming(OrvaHandle id, uint8_t destination, uint8_t slot) {
    return changeTiming(id, destination, 'R', slot, nullptr, kRemoveRequest);
}

int orvaSetEdid(OrvaHandle id, uint8_t destination, const char* edidId) {
    uint8_t msg[kEdidRequest] = {'M'};
    // At most 16 characters, so the bytes after the text are always 0.
    std::memcpy(msg + 1, edidId, strnlen(edidId, kEdidMaxText));
    // The timing reply carries the EDID the board presents.
    return orvaSendChange(id, destination, 'T', msg, sizeof(msg));
}

uint32_t orvaFlashWrite(OrvaHandle id, uint8_t destination, uint8_t channel, uint32_t address, const uint8_t* data,
                        uint32_t length) {
    uint8_t req[kFlashHeader + ORVA_CHUNK] = {'F'};
    uint8_t rsp[1];
    uint8_t flags = ORVA_FLAG_FIRST;
    uint32_t done = 0;
    // From the block's first chunk on, not only before the acknowledged one: the module never
    // holds part of a block while the tool waits for an earlier block's acknowledgement.
    if (length > 0 && orvaAwaitOwedReply(id, 'F') != 0) return 0;
    while (done < length) {
        const uint32_t n = std::min<uint32_t>(ORVA_CHUNK, length - done);
        const bool last = done + n == length;
        if (last) flags |= ORVA_FLAG_LAST | ORVA_FLAG_ACK;
        orvaStoreLe<uint16_t>(req + 2, static_cast<uint16_t>(n));
        orvaStoreLe<uint32_t>(req + 4, address + done);
        std::memcpy(req + kFlashHeader, data + done, n);
        const size_t txCount = kFlashHeader + n;
        if (last) {
            // Only the block's last chunk is acknowledged: the module answers once the block is in.
            const int r = orvaTransact(id, destination, channel, flags, req, txCount, rsp, sizeof(rsp),
                                       ORVA_FLASH_TIMEOUT_MS);
            if (r < 1 || rsp[0] != 'f') return 0;
        } else if (orvaSendMessage(id, destination, channel, flags, req, txCount, 0) < 0) {
            return 0;
        }
        done += n;
        flags = 0;
    }
    return done;
}

int orvaPromRead(OrvaHandle id, uint8_t destination, uint8_t channel, uint8_t* buffer, uint32_t length) {
    return promTransfer(id, destination, channel, 'E', buffer, length);
}

int orvaPromWrite(OrvaHandle id, uint8_t destination, uint8_t channel, uint8_t* buffer, uint32_t length) {
    return promTransfer(id, destination, channel, 'P', buffer, length);
}

int orvaGetVersion(OrvaHandle id, uint8_t destination, char* text) {
    uint8_t msg[kVersionBuffer] = {'V'};
    if (orvaAwaitOwedReply(id, 'V') != 0) return 0;
    const int r = orvaTransact(id, destination, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, msg, 1, msg, sizeof(msg),
                               ORVA_EXCHANGE_TIMEOUT_MS);
    if (r < 1) return 0;
    // The text is what follows the letter: r - 1 bytes at most, so it and its terminator fit 33 bytes.
    const size_t carried = std::min<size_t>(static_cast<size_t>(r), sizeof(msg)) - 1;
    const size_t len = strnlen(reinterpret_cast<const char*>(msg + 1), carried);
    std::memcpy(text, msg + 1, len);
    text[len] = '\0';
    return r;
}

int orvaSendStarCommand(OrvaHandle id, uint8_t destination, uint8_t value, uint16_t first, uint16_t second) {
    uint8_t msg[6] = {'*', value};
    orvaStoreLe<uint16_t>(msg + 2, first);
    orvaStoreLe<uint16_t>(msg + 4, second);
    return orvaSendMessage(id, destination, ORVA_CHANNEL_CONTROL, 0, msg, sizeof(msg), ORVA_PAUSE_DEFAULT);
}
