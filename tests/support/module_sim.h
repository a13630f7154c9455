// A simulated module on the far end of a pseudo-terminal: test equipment, not part of the tool.
// It gathers and decodes frames, records every frame it receives, and answers requests from a
// module state that tests set, from the address of the board asked (5 TX, 4 RX). On request it
// misbehaves. Thread-safe: tests call it from any thread while its own thread serves the line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct ModuleState {
    bool txPresent = true;  // an absent board does not answer
    bool rxPresent = true;
    std::array<uint8_t, 32> txStatus{};  // _OrvaStatus payloads
    std::array<uint8_t, 32> rxStatus{};
    std::array<uint8_t, 20> connectionInfo{};  // _OrvaConnectionInfo
    std::array<uint8_t, 25> timingInfo{};      // _OrvaTimingInfo
    std::array<uint8_t, 9> analogSettings{};   // _OrvaAnalogSettings
    std::array<uint8_t, 35> currentTiming{};   // _OrvaCustomTiming
    std::array<std::array<uint8_t, 35>, 8> slots{};
    std::array<uint8_t, 1024> prom{};
    std::map<uint32_t, uint8_t> txFlash;  // flash address -> byte, as written
    std::map<uint32_t, uint8_t> rxFlash;
    std::string edidId;  // the last id set with 'M'
};

struct ReceivedFrame {
    std::vector<uint8_t> wire;     // the bytes before the delimiter, as received
    std::vector<uint8_t> message;  // decoded: header and payload; empty when undecodable
    uint8_t destination() const { return message.size() > 2 ? message[2] >> 5 : 0; }
    uint8_t flags() const { return message.size() > 3 ? message[3] : 0; }
    char letter() const { return message.size() > 4 ? static_cast<char>(message[4]) : 0; }
};

// What goes wrong with the replies to requests of one letter (upper case).
struct ReplyFault {
    int skip = 0;        // requests answered normally before the fault applies
    int count = -1;      // requests the fault applies to; -1: all that follow
    bool drop = false;   // send no reply
    int delayMs = 0;     // send the reply this much later
    char letter = 0;     // reply with this letter instead
    int size = -1;       // force the reply's size byte and payload length
};

class ModuleSimulator {
public:
    ModuleSimulator();  // opens the pty pair and starts serving
    ~ModuleSimulator();
    ModuleSimulator(const ModuleSimulator&) = delete;
    ModuleSimulator& operator=(const ModuleSimulator&) = delete;

    const std::string& portPath() const;  // the slave end, to be opened as the port

    void update(const std::function<void(ModuleState&)>& change);
    ModuleState state() const;

    std::vector<ReceivedFrame> frames() const;
    bool waitForFrames(size_t count, std::chrono::milliseconds timeout) const;
    void clearFrames();

    void setFault(char requestLetter, const ReplyFault& fault);
    void clearFaults();

    // Unsolicited traffic.
    void sendMessage(uint8_t sourceAddress, const std::vector<uint8_t>& payload, uint8_t channel = 1,
                     uint8_t flags = 0);
    void sendRaw(const std::vector<uint8_t>& bytes);

    void hangUp();               // close the master end, as an unplugged module would
    void setPaced(bool paced);   // pace the line at 11520 bytes/s in both directions

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace sim
