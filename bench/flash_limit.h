// What the protocol lets through when flashing over a line at 115200 baud (11520 bytes/s each
// way). A 4096-byte block goes out as 85 chunks of 48 bytes and one of 16. A chunk is the letter,
// 7 bytes of length and address, its data, the 4-byte message header, one COBS byte and the
// delimiter: 62 bytes on the wire for a full chunk, 30 for the last one. Only the last one is
// acknowledged, and the next block waits for that reply of 7 bytes ('f', header, COBS byte,
// delimiter): 5307 bytes of line time per 4096 data bytes, about 8891 bytes/s.
#pragma once

namespace bench {

constexpr double kLineBytesPerSecond = 11520.0;
constexpr unsigned kFlashBlock = 4096;
constexpr unsigned kChunk = 48;

constexpr unsigned chunkWireBytes(unsigned data)
{
    return 8 + data + 4 + 1 + 1;
}

constexpr unsigned kFlashBlockWireBytes =
    (kFlashBlock / kChunk) * chunkWireBytes(kChunk) + chunkWireBytes(kFlashBlock % kChunk) + 7;
static_assert(kFlashBlockWireBytes == 5307, "wire bytes of one flash block");

constexpr double kFlashLimit = kLineBytesPerSecond * kFlashBlock / kFlashBlockWireBytes;

}  // namespace bench
