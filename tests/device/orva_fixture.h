// Shared by the protocol library tests: a connection to a simulated module over a real pty and a
// message callback that records what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "device/orva.h"
#include "tests/support/collector.h"
#include "tests/support/module_sim.h"

namespace orvatest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Payload bytes after the letter that the callback gets, by message kind.
inline size_t payloadSize(int kind) {
    static const size_t sizes[] = {9, 32, 20, 25, 35};
    return kind >= 0 && kind < 5 ? sizes[kind] : 0;
}

struct Delivered {
    int kind;
    int source;
    Bytes payload;
    bool operator==(const Delivered& o) const { return kind == o.kind && source == o.source && payload == o.payload; }
};

inline std::ostream& operator<<(std::ostream& os, const Delivered& d) {
    os << "{kind " << d.kind << ", source " << d.source << ", " << d.payload.size() << " bytes:";
    for (uint8_t b : d.payload) os << ' ' << int(b);
    return os << '}';
}

class MessageLog : public sim::Collector<Delivered> {
public:
    static void callback(void* context, int kind, int source, const uint8_t* payload) {
        static_cast<MessageLog*>(context)->add({kind, source, Bytes(payload, payload + payloadSize(kind))});
    }
};

// A message as the module sends it: header from `sourceAddress` on the control channel, then
// the payload. `sizeByte` < 0 means the payload's length.
inline Bytes message(uint8_t sourceAddress, const Bytes& payload, int sizeByte = -1) {
    Bytes m = {static_cast<uint8_t>(sizeByte < 0 ? payload.size() : sizeByte),
               static_cast<uint8_t>((sourceAddress << 5) | ORVA_CHANNEL_CONTROL),
               static_cast<uint8_t>((ORVA_ADDR_HOST << 5) | ORVA_CHANNEL_CONTROL), 0};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// COBS-encoded with its delimiter.
inline Bytes frame(const Bytes& msg) {
    Bytes out(msg.size() + msg.size() / 254 + 2);
    out.resize(static_cast<size_t>(orvaCobsEncode(msg.data(), msg.size(), out.data())));
    out.push_back(0);
    return out;
}

// A letter and `count` payload bytes after it, counting up from `first`.
inline Bytes payload(char letter, size_t count, uint8_t first = 1) {
    Bytes p = {static_cast<uint8_t>(letter)};
    for (size_t i = 0; i < count; ++i) p.push_back(static_cast<uint8_t>(first + i));
    return p;
}

// Diagnostic lines without the one the reader prints per received chunk, whose number depends
// on how the bytes happen to be split into reads.
inline std::string withoutChunkLines(std::string out) {
    const std::string chunk = "Receiving new data\n";
    for (size_t at; (at = out.find(chunk)) != std::string::npos;) out.erase(at, chunk.size());
    return out;
}

class OrvaConnection : public ::testing::Test {
protected:
    void SetUp() override {
        handle = orvaInit(sim.portPath().c_str());
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        orvaSetCallback(&MessageLog::callback, &log);
    }

    void TearDown() override {
        if (handle != INVALID_HANDLE_VALUE) orvaClose(handle);
        orvaSetCallback(nullptr, nullptr);
    }

    // One PROM read chunk as an exchange; 48 data bytes come back after 4 bytes of the reply.
    int readChunk(uint16_t offset, uint8_t* rsp, size_t capacity, uint32_t timeoutMs = 5000) {
        const uint8_t req[] = {'E', 48, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8)};
        return orvaTransact(handle, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, ORVA_FLAG_ACK, req, sizeof(req), rsp, capacity,
                            timeoutMs);
    }

    // Everything the module sent before this call has been handled once it returns: the reply
    // to this exchange comes after it on the line. Tests send no other 'v', which the exchange
    // would take for its reply. Prints "Received message 76 V\n".
    void sync() {
        const uint8_t req[] = {'V'};
        uint8_t rsp[33];
        const int n = orvaTransact(handle, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, req, 1, rsp, sizeof(rsp),
                                   5000);
        ASSERT_GT(n, 0);
        ASSERT_EQ(rsp[0], 'v');
    }

    Bytes promAt(size_t offset, size_t count) {
        const auto prom = sim.state().prom;
        return Bytes(prom.begin() + offset, prom.begin() + offset + count);
    }

    sim::ModuleSimulator sim;
    OrvaHandle handle = INVALID_HANDLE_VALUE;
    MessageLog log;
};

}  // namespace orvatest
