// A simulated module on the far end of a pseudo-terminal: test equipment, not part of the tool.
// It gathers and decodes frames, records every frame it receives, and answers requests from a
// module state that tests set, from the address of the board asked (5 TX, 4 RX). On request it
// misbehaves. Thread-safe: tests call it from any thread while its own thread serves the line.
//
// Replies come from the board asked (source (address << 5) | channel, destination (6 << 5) | channel,
// flags 0), on the request's channel, with the request's letter in lower case:
//   'S' -> 's' + that board's 32 status bytes     'C' -> 'c' + 20     'T' -> 't' + 25
//   'A' alone -> 'a' + 9; 'A' + 9 bytes -> stored, no reply
//   'Q' sub 'C' -> 'q' + current timing (sub 'C'); sub 'Q' slot n -> 'q' + slot n (sub 'Q', slot n);
//       sub 'A' -> stored into the slot, 'q' + the slot; sub 'R' -> slot cleared, 'q' + the cleared slot
//   'M' -> the id text is kept in edidId and presented in timingInfo's EDID id; no reply
//   'E' (n, offset) -> 'e' + n, offset + n PROM bytes; 'P' -> written, 'p' + n, offset + the bytes now stored
//   'F' -> written into the flash map of the board asked; the bare 'f' only when the chunk's flags hold ACK
//   'V' -> 'v' + the version text; '*' and anything else -> nothing
// Requests other than 'S' and 'F' are served from the one module-wide state, whichever board is asked.
// Malformed requests (size byte not matching the frame, chunks past the PROM, slots above 7) get no reply.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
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
    std::string version;  // the text after 'v'
};

// What a new simulator starts with: both boards present; TX PCB 3, HW 2, firmware 270, optical link
// (txType 1), serial "TX-1001"; RX PCB 7, HW 1, firmware 268, serial "RX-2002"; inputs HDMI, DVI and
// VGA with HDMI active; single link 1920x1080 at 60 Hz (frame period 1666, 148 MHz, EDID id
// "1920x1080,60"); analog settings all 0; current timing 1920x1080 (148.5 MHz, totals 2200 x 1125,
// '+'); the eight slots empty; PROM byte i = (i * 7 + 3) & 0xFF; flash empty; version "ORVA-SIM 1.0".
ModuleState defaultModuleState();

// Record <-> state bytes, e.g. putRecord(s.txStatus, status) with an _OrvaStatus.
template <typename Record, size_t N>
void putRecord(std::array<uint8_t, N>& bytes, const Record& record) {
    static_assert(sizeof(Record) == N, "record size");
    std::memcpy(bytes.data(), &record, N);
}
template <typename Record, size_t N>
Record getRecord(const std::array<uint8_t, N>& bytes) {
    static_assert(sizeof(Record) == N, "record size");
    Record record;
    std::memcpy(&record, bytes.data(), N);
    return record;
}

struct ReceivedFrame {
    std::vector<uint8_t> wire;     // the bytes before the delimiter, as received
    std::vector<uint8_t> message;  // decoded: header and payload; empty when undecodable
    uint8_t destination() const { return message.size() > 2 ? message[2] >> 5 : 0; }
    uint8_t flags() const { return message.size() > 3 ? message[3] : 0; }
    char letter() const { return message.size() > 4 ? static_cast<char>(message[4]) : 0; }
};

// What goes wrong with the replies to requests of one letter (upper case). Only requests that call
// for a reply are counted (an 'F' chunk without ACK is not), from the moment the fault is set.
// Several faults for one letter count the same requests; the first that holds a request applies.
struct ReplyFault {
    int skip = 0;        // requests answered normally before the fault applies
    int count = -1;      // requests the fault applies to; -1: all that follow
    bool drop = false;   // send no reply
    int delayMs = 0;     // send the reply this much later
    char letter = 0;     // reply with this letter instead
    int size = -1;       // force the reply's size byte and payload length (cut or padded with 0)
    bool ignored = false;  // the module does not act on the request: nothing is stored (of a flash
                           // block, its last chunk); with drop a lost request, with letter a refused one
};

class ModuleSimulator {
public:
    ModuleSimulator();  // opens the pty pair and starts serving
    ~ModuleSimulator();
    ModuleSimulator(const ModuleSimulator&) = delete;
    ModuleSimulator& operator=(const ModuleSimulator&) = delete;

    const std::string& portPath() const;  // the slave end, to be opened as the port

    // The change runs under the simulator's lock: it must not call the simulator.
    void update(const std::function<void(ModuleState&)>& change);
    ModuleState state() const;

    // Every frame received (bytes up to each 0x00), in order; a frame's effect on the state is
    // visible once it is listed.
    std::vector<ReceivedFrame> frames() const;
    bool waitForFrames(size_t count, std::chrono::milliseconds timeout) const;  // true: count reached
    void clearFrames();

    void setFault(char requestLetter, const ReplyFault& fault);  // in place of the letter's faults
    void addFault(char requestLetter, const ReplyFault& fault);  // beside them, counted alike
    void clearFaults();
    // Replies to requests of that letter that are due later (held back by a delay) and not yet sent.
    size_t repliesHeld(char requestLetter) const;

    // Unsolicited traffic, sent after any reply already due. sendMessage frames the payload with
    // size byte = its length (at most 255), source (address << 5) | channel, destination the host.
    void sendMessage(uint8_t sourceAddress, const std::vector<uint8_t>& payload, uint8_t channel = 1,
                     uint8_t flags = 0);
    void sendRaw(const std::vector<uint8_t>& bytes);

    // Closes the master end, as an unplugged module would: the slave side then reports POLLHUP and
    // reads fail. Returns once it is closed; the simulator stays silent afterwards.
    void hangUp();
    // Hangs up as hangUp() does once frames() holds `count` frames: the frame that makes the
    // count is listed but neither acted on nor answered, and nothing after it arrives. Returns
    // at once; at once hangs up when frames() holds that many already.
    void hangUpAtFrame(size_t count);
    // Paces the line at 11520 bytes/s (115200 baud) in both directions: received bytes are taken in
    // and acted on no faster, and replies reach the port no faster. Applies to bytes written after
    // it returns.
    void setPaced(bool paced);
    // From now on takes nothing more from the line and keeps it full, as a module holding CTS low
    // behind a plugged adapter: the tool's writes find no room. Returns once the line is full.
    // Frames sent meanwhile are never received.
    void stopReading();
    // Empties the line and reads on: frames sent after it returns are received and answered.
    void resumeReading();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace sim
