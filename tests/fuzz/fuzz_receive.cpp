// Arbitrary byte streams through the receive path, cut into reads as the input's first bytes say.
// The callback reads every payload byte of the declared size, so a short copy shows up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "device/orva.h"

namespace {

const size_t payloadSizes[] = {9, 32, 20, 25, 35};  // by message kind
volatile uint32_t sink;

void touch(void*, int kind, int source, const uint8_t* payload) {
    if (kind < 0 || kind > 4 || source < 0 || source > 7) __builtin_trap();
    uint32_t sum = 0;
    for (size_t i = 0; i < payloadSizes[kind]; ++i) sum += payload[i];
    sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The diagnostic lines would drown the fuzzer's own report (that goes to standard error).
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    orvaSetCallback(touch, nullptr);
    return 0;
}

// Turns the input into messages that are framed as the module would: each record is a length
// byte and that many message bytes (at most 79), whose size byte is set to match when `fitSize`.
size_t framed(const uint8_t* data, size_t size, bool fitSize, uint8_t* out, size_t capacity) {
    size_t used = 0;
    while (size > 0) {
        size_t m = data[0] % 80;
        ++data;
        --size;
        if (m > size) m = size;
        uint8_t msg[80];
        std::memcpy(msg, data, m);
        if (fitSize && m >= 5) msg[0] = static_cast<uint8_t>(m - 4);
        if (used + m + m / 254 + 2 > capacity) break;
        used += static_cast<size_t>(orvaCobsEncode(msg, m, out + used));
        out[used++] = 0;
        data += m;
        size -= m;
    }
    return used;
}

// Byte 0: bits 0..2 how many read lengths follow, each giving a read of 1..80 bytes; bit 3: the
// rest are records to frame (see framed), bit 4 with their size bytes fitted. The stream is
// handed over in reads of those lengths in turn (one read when there are none).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cuts = data[0] % 8;
    const bool records = data[0] & 0x08;
    const bool fitSize = data[0] & 0x10;
    if (size < 1 + cuts) return 0;
    size_t lengths[8];
    for (size_t i = 0; i < cuts; ++i) lengths[i] = 1 + data[1 + i] % TTY_READ_CHUNK;

    static uint8_t frames[1 << 16];
    const uint8_t* stream = data + 1 + cuts;
    size_t left = size - 1 - cuts;
    if (records) {
        left = framed(stream, left, fitSize, frames, sizeof(frames));
        stream = frames;
    }
    for (size_t turn = 0; left > 0; ++turn) {
        const size_t n = cuts ? (lengths[turn % cuts] < left ? lengths[turn % cuts] : left) : left;
        orvaOnSerialData(nullptr, stream, n);
        stream += n;
        left -= n;
    }
    // A delimiter ends whatever this input left open, so the next input starts afresh.
    const uint8_t delimiter = 0;
    orvaOnSerialData(nullptr, &delimiter, 1);
    return 0;
}
