// COBS against the published encoding examples and across the block boundaries.
#include <gtest/gtest.h>

#include <vector>

#include "device/orva.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One case: a label for the failure trace, the raw bytes, and their expected encoding without the
// trailing zero delimiter, since encode() returns only what orvaCobsEncode writes.
struct CobsVector {
    const char* name;
    Bytes data;
    Bytes encoded;
};

// Bytes that are never zero, so any zero in a test is placed on purpose: each is (first + i) % 255
// + 1, which for first 1 gives 2, 3, ... 255 and then wraps to 1 at i = 254.
Bytes run(size_t n, uint8_t first = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((first + i) % 255 + 1);
    return b;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reserves one code byte per 254 data bytes plus two spare, then shrinks to the length the encoder
// reports; 254 input bytes reserve 257 and use 256 (0xFF, the 254 bytes, 0x01).
Bytes encode(const Bytes& data) {
    Bytes out(data.size() + data.size() / 254 + 2);
    out.resize(orvaCobsEncode(data.data(), data.size(), out.data()));
    return out;
}

const std::vector<CobsVector>& vectors() {
    // The last four cases sit on the 254-byte block limit: a full block takes code 0xFF with no
    // implied zero after it, so 254 bytes end with a lone 0x01 code, while a 255th byte opens a
    // second block coded 0x02.
    static const std::vector<CobsVector> v = {
        {"empty", {}, {0x01}},
        {"one zero", {0x00}, {0x01, 0x01}},
        {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
        {"zero inside", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {"no zero", {0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
        {"trailing zeros", {0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
        {"status request", {0x01, 0xC1, 0xA1, 0x08, 0x53}, {0x06, 0x01, 0xC1, 0xA1, 0x08, 0x53}},
        {"remove slot 3",
         {0x04, 0xC1, 0xA1, 0x08, 0x51, 0x00, 0x52, 0x03},
         {0x06, 0x04, 0xC1, 0xA1, 0x08, 0x51, 0x03, 0x52, 0x03}},
        {"prom read chunk",
         {0x04, 0xDD, 0xBD, 0x09, 0x45, 0x30, 0x00, 0x00},
         {0x07, 0x04, 0xDD, 0xBD, 0x09, 0x45, 0x30, 0x01, 0x01}},
        {"253 non-zero", run(253), concat({0xFE}, run(253))},
        {"254 non-zero", run(254), concat(concat({0xFF}, run(254)), {0x01})},
        {"255 non-zero", run(255), concat(concat({0xFF}, run(254)), {0x02, run(255)[254]})},
        {"254 non-zero then zero", concat(run(254), {0x00}), concat(concat({0xFF}, run(254)), {0x01, 0x01})},
    };
    return v;
}

TEST(Cobs, PublishedVectorsEncodeAndDecode) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(encode(v.data), v.encoded);
        // Two bytes past the decoded length, the same margin the bounds test shows the decoder
        // needs.
        Bytes out(v.data.size() + 2);
        int n = orvaCobsDecode(v.encoded.data(), v.encoded.size(), out.data(), out.size());
        ASSERT_EQ(n, static_cast<int>(v.data.size()));
        out.resize(n);
        EXPECT_EQ(out, v.data);
    }
}

TEST(Cobs, RoundTripAcrossBlockBoundariesHasNoZero) {
    // Lengths straddle one and two full blocks (254 and 508); the zero at index 100 is placed only
    // when n exceeds 100, otherwise that case repeats the zero-free one.
    for (size_t n : {0, 1, 252, 253, 254, 255, 256, 507, 508, 509, 510}) {
        for (int zeroAt : {-1, 0, 100}) {
            Bytes data = run(n, static_cast<uint8_t>(n));
            if (zeroAt >= 0 && static_cast<size_t>(zeroAt) < n) data[zeroAt] = 0;
            SCOPED_TRACE(testing::Message() << n << " bytes, zero at " << zeroAt);
            Bytes enc = encode(data);
            for (uint8_t b : enc) ASSERT_NE(b, 0);
            Bytes out(n + 2);
            int got = orvaCobsDecode(enc.data(), enc.size(), out.data(), out.size());
            ASSERT_EQ(got, static_cast<int>(n));
            out.resize(got);
            EXPECT_EQ(out, data);
        }
    }
}

TEST(Cobs, DecodeRefusesBreachedBounds) {
    // Capacity 76: 74 decoded bytes fit, 75 do not.
    Bytes msg74(74, 0x5A), msg75(75, 0x5A);
    Bytes out(76, 0xEE);
    Bytes enc74 = encode(msg74), enc75 = encode(msg75);
    EXPECT_EQ(orvaCobsDecode(enc74.data(), enc74.size(), out.data(), 76), 74);
    EXPECT_EQ(orvaCobsDecode(enc75.data(), enc75.size(), out.data(), 76), -1);

    // Every too-small capacity fails without writing past it.
    Bytes enc = encode(run(20));
    // A 20-byte run needs capacity 22, two past its length just as 74 bytes need 76, so capacities
    // 0 to 21 must all fail; the four 0xEE guard bytes after cap show nothing was written past it.
    for (size_t cap = 0; cap <= 21; ++cap) {
        Bytes small(cap + 4, 0xEE);
        EXPECT_EQ(orvaCobsDecode(enc.data(), enc.size(), small.data(), cap), -1) << cap;
        for (size_t i = cap; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE) << cap;
    }

    // A code byte that points past the end of the frame, and a zero code byte.
    const Bytes pastEnd = {0x05, 0x11, 0x22};
    // The third byte, 0x00, is a code byte, which the decoder must reject.
    const Bytes zeroCode = {0x02, 0x11, 0x00, 0x01};
    EXPECT_EQ(orvaCobsDecode(pastEnd.data(), pastEnd.size(), out.data(), out.size()), -1);
    EXPECT_EQ(orvaCobsDecode(zeroCode.data(), zeroCode.size(), out.data(), out.size()), -1);
}

}  // namespace
