// Consistent Overhead Byte Stuffing. Framing (the 0x00 delimiter) is the caller's business.
#include "device/orva.h"

int orvaCobsEncode(const uint8_t* src, size_t length, uint8_t* dst) {
    size_t codeAt = 0;
    size_t out = 1;
    uint8_t code = 1;
    for (size_t i = 0; i < length; ++i) {
        if (src[i] == 0) {
            dst[codeAt] = code;
            codeAt = out++;
            code = 1;
            continue;
        }
        dst[out++] = src[i];
        if (++code == 0xFF) {
            // A full block opens the next one even at the end of the input.
            dst[codeAt] = code;
            codeAt = out++;
            code = 1;
        }
    }
    dst[codeAt] = code;
    return static_cast<int>(out);
}

int orvaCobsDecode(const uint8_t* src, size_t length, uint8_t* dst, size_t maxDest) {
    if (maxDest == 0) return -1;
    const size_t limit = maxDest - 1;  // what is produced, with the 0x00 after the last block, stays below maxDest
    size_t in = 0;
    size_t out = 0;
    bool zeroAppended = false;
    while (in < length) {
        const uint8_t code = src[in++];
        if (code == 0) return -1;
        if (code - 1u > length - in) return -1;  // code byte points past the end of the frame
        for (uint8_t k = 1; k < code; ++k) {
            if (out >= limit) return -1;
            dst[out++] = src[in++];
        }
        zeroAppended = code < 0xFF;
        if (zeroAppended) {
            if (out >= limit) return -1;
            dst[out++] = 0;
        }
    }
    return static_cast<int>(zeroAppended ? out - 1 : out);
}
