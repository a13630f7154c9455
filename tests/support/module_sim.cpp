// The simulated module: one thread serves the pty master; tests talk to it through the lock.
#include "tests/support/module_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "device/orva.h"
#include "device/orva_records.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAddrRx = 4;
constexpr uint8_t kAddrTx = 5;
constexpr uint8_t kAddrHost = 6;
constexpr uint8_t kFlagAck = 0x08;
// Decode buffer size in onFrame; a frame whose decoded form does not fit here leaves the message
// empty.
constexpr size_t kDecodeCapacity = 300;   // well above anything the tool may send
constexpr size_t kMaxGather = 64 * 1024;  // bytes without a delimiter beyond this are dropped
// Time one byte takes on a paced line: 1/11520 s, about 86.8 µs.
constexpr std::chrono::nanoseconds kByteTime(1000000000LL / 11520);
constexpr size_t kPacedReadAhead = 16;  // bytes taken from the pty ahead of their paced arrival
constexpr int kMasterInputFull = 4095;  // the line discipline's input buffer less the byte it keeps free

Bytes frameOf(const Bytes& message) {
    // Room for the encoder's growth of up to one byte per 254; the zero that ends a frame is
    // appended after the resize.
    Bytes out(message.size() + message.size() / 254 + 2);
    out.resize(static_cast<size_t>(orvaCobsEncode(message.data(), message.size(), out.data())));
    out.push_back(0);
    return out;
}

// Message layout: payload length clamped to 255, source, destination, flags, then the payload.
// reply() checks the first byte against the size less four.
Bytes messageOf(uint8_t source, uint8_t destination, uint8_t flags, const Bytes& payload) {
    Bytes m;
    m.reserve(payload.size() + 4);
    m.push_back(static_cast<uint8_t>(std::min<size_t>(payload.size(), 255)));
    m.push_back(source);
    m.push_back(destination);
    m.push_back(flags);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}


template <size_t N>
void append(Bytes& out, const std::array<uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void copyText(char* dst, size_t capacity, const char* text) {
    // Zero-fills first and copies at most capacity - 1 bytes, so the text always ends in a zero.
    std::memset(dst, 0, capacity);
    std::strncpy(dst, text, capacity - 1);
}

timespec toTimespec(Clock::duration d) {
    // A deadline already passed becomes a zero timeout, so ppoll returns at once.
    if (d < Clock::duration::zero()) d = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

ModuleState defaultModuleState() {
    ModuleState s;

    _OrvaStatus tx{};
    tx.firmwareVersion = 270;
    tx.pcb = 3;
    tx.hwRevision = 2;
    tx.txType = 1;
    tx.boardReconfig = 1;
    copyText(tx.serial, sizeof tx.serial, "TX-1001");
    putRecord(s.txStatus, tx);

    _OrvaStatus rx{};
    rx.firmwareVersion = 268;
    rx.pcb = 7;
    rx.hwRevision = 1;
    rx.boardReconfig = 1;
    copyText(rx.serial, sizeof rx.serial, "RX-2002");
    putRecord(s.rxStatus, rx);

    _OrvaConnectionInfo conn{};
    conn.availableConnections = 0x0004 | 0x0008 | 0x0010;  // HDMI, DVI, VGA
    conn.activeConnection = 0x0004;
    putRecord(s.connectionInfo, conn);

    _OrvaTimingInfo timing{};
    timing.linkFlags = 0x01;
    timing.width = 1920;
    timing.height = 1080;
    timing.framePeriod = 1666;
    timing.pixelClockMhz = 148;
    copyText(timing.edidId, sizeof timing.edidId, "1920x1080,60");
    putRecord(s.timingInfo, timing);

    _OrvaCustomTiming current{};
    current.subCommand = 'C';
    current.pixelClock = 148500000;
    current.hDisplay = 1920;
    current.hFrontPorch = 88;
    current.hSyncWidth = 44;
    current.hBackPorch = 148;
    current.hTotal = 2200;
    current.vDisplay = 1080;
    current.vFrontPorch = 4;
    current.vSyncWidth = 5;
    current.vBackPorch = 36;
    current.vTotal = 1125;
    current.vSyncPolarity = '+';
    putRecord(s.currentTiming, current);

    // A pattern that changes with the address, so reads at different offsets return different
    // bytes.
    for (size_t i = 0; i < s.prom.size(); ++i) s.prom[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    s.version = "ORVA-SIM 1.0";
    return s;
}

struct ModuleSimulator::Impl {
    std::string path;
    int master = -1;
    int slave = -1;  // held open so the master never sees a hang-up while the tool has the port closed
    // eventfd that other threads write to so that the serving thread's ppoll returns.
    int wake = -1;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    ModuleState state = defaultModuleState();
    std::vector<ReceivedFrame> frames;
    std::map<char, std::vector<ReplyFault>> faults;
    std::map<char, int> faultSeen;
    struct Outgoing {
        Bytes bytes;
        char request;  // the letter of the request answered; 0 for unsolicited bytes
        bool held;     // kept back by a delay fault
    };
    // A multimap keeps replies with equal times in the order they were added.
    std::multimap<Clock::time_point, Outgoing> outgoing;  // by the time it may go out
    bool paced = false;
    // Lets setPaced wait until the serving thread has taken the new mode on.
    bool pacedApplied = false;  // what the serving thread goes by now
    bool stopping = false;
    // hangUpAsked is the request; hungUp is set only once the serving thread has closed the line,
    // and hangUp() waits on it.
    bool hangUpAsked = false;
    size_t hangUpAtFrame = 0;  // hang up on receiving the frame that makes this many; 0: never
    bool hungUp = false;
    // readingAsked is what tests want and reading is what the serving thread does now; serve()
    // brings the second in line with the first.
    bool readingAsked = true;
    bool lineFull = false;  // stopped reading, and the line had no more room once
    std::thread thread;

    // Serving thread only.
    Bytes gathered;
    std::deque<uint8_t> rxQueue;  // paced: read, not yet arrived
    // Paced times: when the front byte counts as arrived and when the line is free for the next
    // byte.
    Clock::time_point rxFrontArrival{}, rxLineFree{};
    std::deque<uint8_t> txQueue;  // due, not yet written
    Clock::time_point txFrontDelivery{}, txLineFree{};
    bool linePaced = false;
    bool waitWritable = false;
    bool reading = true;
    // While now is before this, the master is not polled for input, so a hang-up or read error is
    // not spun on.
    Clock::time_point backOffUntil{};

    void open();
    void wakeUp() const;
    void serve();
    void closeLine();
    void takeDue(Clock::time_point now, bool pacedNow);
    void writeDue(Clock::time_point now);
    void readAvailable(Clock::time_point now);
    bool fillLine();
    void consumeArrived(Clock::time_point now);
    void consume(const uint8_t* bytes, size_t count);
    void onFrame(const Bytes& wire);
    const ReplyFault* faultFor(char replyLetter);
    bool applyFault(const ReplyFault* fault, Bytes& payload, Clock::duration& delay);
    Bytes reply(const Bytes& message, bool act);
};

void ModuleSimulator::Impl::open() {
    // O_CLOEXEC keeps the master out of child processes; another copy of it would keep the slave
    // from ever seeing a hang-up.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) fail("posix_openpt");
    if (grantpt(master) != 0 || unlockpt(master) != 0) fail("grantpt/unlockpt");
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) fail("ptsname_r");
    path = name;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail("open slave");
    termios tio{};
    if (tcgetattr(slave, &tio) != 0) fail("tcgetattr");
    // Raw mode, so the line discipline passes each byte through as it is, with no echo, line
    // editing or character mapping.
    cfmakeraw(&tio);
    if (tcsetattr(slave, TCSANOW, &tio) != 0) fail("tcsetattr");
    // A non-blocking master makes read and write return EAGAIN rather than stall the serving
    // thread.
    if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) fail("eventfd");
}

void ModuleSimulator::Impl::wakeUp() const {
    const uint64_t one = 1;
    ssize_t r;
    // Retries only when a signal interrupts; an eventfd whose counter is already nonzero still
    // wakes ppoll.
    do r = ::write(wake, &one, sizeof one);
    while (r < 0 && errno == EINTR);
}

void ModuleSimulator::Impl::closeLine() {
    // No other descriptor of the master may exist, or the slave would not hang up.
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
    gathered.clear();
    rxQueue.clear();
    txQueue.clear();
    // Also drops any reply not yet sent, so nothing goes out after a hang-up.
    outgoing.clear();
}

void ModuleSimulator::Impl::takeDue(Clock::time_point now, bool pacedNow) {
    // Moves every reply whose time has come, in time order, into the byte queue.
    while (!outgoing.empty() && outgoing.begin()->first <= now) {
        const Bytes& bytes = outgoing.begin()->second.bytes;
        if (pacedNow && !bytes.empty()) {
            const auto start = std::max(txLineFree, now);
            // Paced delivery starts when the line is free. An empty line receiving 10 bytes at now
            // delivers its first byte at now + 86.8 µs and is free again at now + 868 µs.
            if (txQueue.empty()) txFrontDelivery = start + kByteTime;
            txLineFree = start + kByteTime * static_cast<int64_t>(bytes.size());
        }
        txQueue.insert(txQueue.end(), bytes.begin(), bytes.end());
        outgoing.erase(outgoing.begin());
    }
}

void ModuleSimulator::Impl::writeDue(Clock::time_point now) {
    if (txQueue.empty() || waitWritable) return;
    size_t due = txQueue.size();
    if (linePaced) {
        if (now < txFrontDelivery) return;
        // Bytes whose delivery time has passed: with now at front + 3.5 byte times, 3 + 1 = 4
        // bytes are due.
        due = std::min(due, static_cast<size_t>((now - txFrontDelivery) / kByteTime) + 1);
    }
    uint8_t buf[4096];
    while (due > 0) {
        const size_t n = std::min(due, sizeof buf);
        std::copy(txQueue.begin(), txQueue.begin() + static_cast<std::ptrdiff_t>(n), buf);
        const ssize_t w = ::write(master, buf, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                waitWritable = true;  // the port's input is full: wait until the tool reads
            } else {
                // Any other write error drops what was queued rather than retrying it forever.
                txQueue.clear();
            }
            return;
        }
        txQueue.erase(txQueue.begin(), txQueue.begin() + w);
        // The next byte's delivery time moves on by one byte time per byte written.
        txFrontDelivery += kByteTime * w;
        due -= static_cast<size_t>(w);
    }
}

void ModuleSimulator::Impl::readAvailable(Clock::time_point now) {
    uint8_t buf[4096];
    size_t room = sizeof buf;
    // Paced reading takes at most 16 bytes ahead; the rest stays in the pty, so the tool's writes
    // fill its buffer as they would on a slow line.
    if (linePaced) room = kPacedReadAhead > rxQueue.size() ? kPacedReadAhead - rxQueue.size() : 0;
    if (room == 0) return;
    const ssize_t r = ::read(master, buf, room);
    if (r <= 0) {
        // EIO while no slave is open should not happen with our own slave held; never spin on it.
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) backOffUntil = now + std::chrono::milliseconds(10);
        return;
    }
    if (!linePaced) {
        consume(buf, static_cast<size_t>(r));
        return;
    }
    const auto start = std::max(rxLineFree, now);
    // Arrival times follow the same rule as paced delivery in takeDue.
    if (rxQueue.empty()) rxFrontArrival = start + kByteTime;
    rxLineFree = start + kByteTime * r;
    rxQueue.insert(rxQueue.end(), buf, buf + r);
}

// Writes into the tool's output direction through our own slave descriptor until the line has
// no room, in ever smaller pieces: a piece that finds no room does not mean a smaller one would
// not fit. True once no room can come up any more: the kernel moves what was written on to the
// master's input queue in the background, and each piece it has moved whole frees its room, so
// the write side may refuse for a moment and take more later. Only a queue that was full before
// these writes began takes nothing more: then the room they used up cannot come back.
bool ModuleSimulator::Impl::fillLine() {
    static const uint8_t filler[4096] = {};
    int queued = 0;
    const bool inputFull = ioctl(master, FIONREAD, &queued) == 0 && queued >= kMasterInputFull;
    // Pieces of 4096, 256, 16 and 1 bytes, each written until the line refuses it.
    for (size_t piece = sizeof filler; piece > 0; piece /= 16) {
        for (;;) {
            const ssize_t w = ::write(slave, filler, piece);
            if (w <= 0 && !(w < 0 && errno == EINTR)) break;
        }
    }
    // Measured before the writes, as the comment above explains.
    return inputFull;
}

void ModuleSimulator::Impl::consumeArrived(Clock::time_point now) {
    if (rxQueue.empty() || now < rxFrontArrival) return;
    // Same due count as in writeDue: every byte whose arrival time has passed is handed on, at
    // least one.
    const size_t n = std::min(rxQueue.size(), static_cast<size_t>((now - rxFrontArrival) / kByteTime) + 1);
    const Bytes bytes(rxQueue.begin(), rxQueue.begin() + static_cast<std::ptrdiff_t>(n));
    rxQueue.erase(rxQueue.begin(), rxQueue.begin() + static_cast<std::ptrdiff_t>(n));
    rxFrontArrival += kByteTime * static_cast<int64_t>(n);
    consume(bytes.data(), bytes.size());
}

void ModuleSimulator::Impl::consume(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // A zero ends a frame. Two zeros in a row hand on an empty frame, which is still listed.
        if (bytes[i] == 0) {
            onFrame(gathered);
            gathered.clear();
            std::lock_guard<std::mutex> g(lock);
            // Bytes after the frame that caused a hang-up are dropped, since they were sent after
            // the unplug.
            if (hangUpAsked) return;  // nothing more arrives
        } else if (gathered.size() < kMaxGather) {
            gathered.push_back(bytes[i]);
        } else {
            // More than 64 KiB without a zero drops everything gathered together with this byte;
            // gathering then starts afresh.
            gathered.clear();
        }
    }
}

void ModuleSimulator::Impl::onFrame(const Bytes& wire) {
    ReceivedFrame frame;
    frame.wire = wire;
    Bytes decoded(kDecodeCapacity);
    const int n = orvaCobsDecode(wire.data(), wire.size(), decoded.data(), decoded.size());
    if (n > 0) frame.message.assign(decoded.begin(), decoded.begin() + n);

    std::lock_guard<std::mutex> g(lock);
    // Unplugged as this frame arrives: it is listed, but neither acted on nor answered.
    const bool unplugged = hangUpAtFrame != 0 && frames.size() + 1 >= hangUpAtFrame;
    if (unplugged) {
        hangUpAsked = true;
        // Reset so the hang-up is asked only once.
        hangUpAtFrame = 0;
    }
    // The fault is known before the request acts: an ignored one must leave the state as it was.
    Bytes payload = unplugged ? Bytes() : reply(frame.message, false);
    const ReplyFault* fault = payload.empty() ? nullptr : faultFor(static_cast<char>(payload[0]));
    // With an ignored fault the dry-run reply stands, so the request is answered but leaves the
    // state as it was.
    if (!unplugged && (!fault || !fault->ignored)) payload = reply(frame.message, true);
    Clock::duration delay{};
    if (!payload.empty() && applyFault(fault, payload, delay)) {
        // Non-empty payload means reply() accepted the message, so at least five bytes are there.
        // The reply comes from the addressed board on the same channel, addressed to the host.
        const uint8_t board = frame.message[2] >> 5;
        const uint8_t channel = frame.message[2] & 0x1F;
        const Bytes message = messageOf(static_cast<uint8_t>(board << 5 | channel),
                                        static_cast<uint8_t>(kAddrHost << 5 | channel), 0, payload);
        // The request byte is recorded so repliesHeld can count delayed replies per request; held
        // is set only for a delay fault greater than zero.
        outgoing.emplace(Clock::now() + delay, Outgoing{frameOf(message), static_cast<char>(frame.message[4]),
                                                          delay > Clock::duration::zero()});
    }
    frames.push_back(std::move(frame));
    changed.notify_all();
}

// The fault that holds the next request answered with this letter, if any; counts the request.
const ReplyFault* ModuleSimulator::Impl::faultFor(char replyLetter) {
    // Reply letters are the lowercase of the request letter, so the uppercase key matches what
    // setFault stored.
    const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(replyLetter)));
    const auto f = faults.find(key);
    if (f == faults.end()) return nullptr;
    // Every reply with this letter is counted, from 0, whether or not a fault applies to it.
    const int seen = faultSeen[key]++;
    const auto applies = [seen](const ReplyFault& fault) {
        // skip 1 and count 2 apply to replies 1 and 2 of 0, 1, 2, 3; a count below zero applies
        // from skip on with no end. The first fault in the list that applies wins.
        return seen >= fault.skip && (fault.count < 0 || seen < fault.skip + fault.count);
    };
    const auto found = std::find_if(f->second.begin(), f->second.end(), applies);
    return found == f->second.end() ? nullptr : &*found;
}

// Bends the reply as the fault says; false: send nothing.
bool ModuleSimulator::Impl::applyFault(const ReplyFault* fault, Bytes& payload, Clock::duration& delay) {
    if (!fault) return true;
    if (fault->drop) return false;
    if (fault->letter != 0) payload[0] = static_cast<uint8_t>(fault->letter);
    // The size can also lengthen the reply, with zeros, up to 255.
    if (fault->size >= 0) payload.resize(static_cast<size_t>(std::min(fault->size, 255)));
    // A delay of zero leaves the reply due at once.
    delay = std::chrono::milliseconds(fault->delayMs);
    return true;
}

// The reply payload to one decoded request (empty: no reply), and when `act`, its effect on the state.
Bytes ModuleSimulator::Impl::reply(const Bytes& message, bool act) {
    // Shorter than header plus letter, or a length byte that disagrees with the size: no reply.
    if (message.size() < 5 || message[0] != message.size() - 4) return {};
    const uint8_t board = message[2] >> 5;
    // A request to a board the state marks absent gets no reply.
    if (!((board == kAddrTx && state.txPresent) || (board == kAddrRx && state.rxPresent))) return {};
    const uint8_t flags = message[3];
    const uint8_t* p = message.data() + 4;
    const size_t size = message[0];
    const char letter = static_cast<char>(p[0]);
    // The reply's first byte is the request letter in lowercase.
    Bytes out{static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(letter)))};

    switch (letter) {
        case 'S':
            append(out, board == kAddrTx ? state.txStatus : state.rxStatus);
            return out;
        case 'C':
            append(out, state.connectionInfo);
            return out;
        case 'T':
            append(out, state.timingInfo);
            return out;
        case 'A':
            // A bare 'A' reads the settings. A write must carry exactly the record after the
            // letter; it changes the state only when act is set and is never answered.
            if (size == 1) {
                append(out, state.analogSettings);
                return out;
            }
            if (act && size == 1 + state.analogSettings.size())
                std::copy(p + 1, p + size, state.analogSettings.begin());
            return {};
        case 'Q': {
            if (size < 3) return {};
            // The sub-command is p[2] and the slot p[3]; 'C' reads the current timing and does not
            // need a slot.
            const char sub = static_cast<char>(p[2]);
            const uint8_t slot = size > 3 ? p[3] : 0;
            if (sub == 'C') {
                std::array<uint8_t, 35> rec = state.currentTiming;
                rec[1] = 'C';
                append(out, rec);
                return out;
            }
            // Slots out of range get no reply, as do unknown sub-commands.
            if (slot >= state.slots.size()) return {};
            std::array<uint8_t, 35>& stored = state.slots[slot];
            if (sub == 'Q') {
                std::array<uint8_t, 35> rec = stored;
                rec[1] = 'Q';
                rec[2] = slot;
                append(out, rec);
                return out;
            }
            // The bytes after the letter replace the slot record whole, and the reply echoes the
            // stored record.
            if (sub == 'A' && size == 1 + stored.size()) {
                if (act) std::copy(p + 1, p + size, stored.begin());
                append(out, stored);
                return out;
            }
            if (sub == 'R') {
                // Clears the slot and answers a zero record stamped with 'R' and the slot number.
                if (act) stored.fill(0);
                std::array<uint8_t, 35> rec{};
                rec[1] = 'R';
                rec[2] = slot;
                append(out, rec);
                return out;
            }
            return {};
        }
        case 'M': {
            // Acted on only, never answered; the dry run returns nothing, so no fault ever applies
            // to it.
            if (!act) return {};
            const size_t end = std::min<size_t>(size, 17);
            // The text runs up to the first zero within p[1] to p[16], so it is at most 16
            // characters long.
            const uint8_t* nul = std::find(p + 1, p + std::max<size_t>(end, 1), 0);
            state.edidId.assign(reinterpret_cast<const char*>(p + 1), reinterpret_cast<const char*>(nul));
            _OrvaTimingInfo timing = getRecord<_OrvaTimingInfo>(state.timingInfo);
            copyText(timing.edidId, sizeof timing.edidId, state.edidId.c_str());
            putRecord(state.timingInfo, timing);
            return {};
        }
        case 'E':
        case 'P': {
            if (size < 4) return {};
            const size_t n = p[1];
            // n is p[1] and offset the little-endian p[2..3]; a range past the end of prom gets no
            // reply.
            const size_t offset = orvaLoadLe<uint16_t>(p + 2);
            if (offset + n > state.prom.size()) return {};
            if (letter == 'P') {
                if (size < 4 + n) return {};
                if (act) std::copy(p + 4, p + 4 + n, state.prom.begin() + static_cast<std::ptrdiff_t>(offset));
            }
            // The reply echoes the count and offset, then the prom bytes, read after a 'P' write.
            // For 'E' with n 4 at offset 16 that is 'e', 4, 16, 0 and prom[16..19].
            out.insert(out.end(), p + 1, p + 4);
            out.insert(out.end(), state.prom.begin() + static_cast<std::ptrdiff_t>(offset),
                       state.prom.begin() + static_cast<std::ptrdiff_t>(offset + n));
            return out;
        }
        case 'F': {
            if (size < 8) return {};
            // n is little-endian at p[2..3], the address at p[4..7], and the data starts at p[8].
            const size_t n = orvaLoadLe<uint16_t>(p + 2);
            const uint32_t address = orvaLoadLe<uint32_t>(p + 4);
            if (size < 8 + n) return {};
            auto& flash = board == kAddrTx ? state.txFlash : state.rxFlash;
            if (act)
                for (size_t i = 0; i < n; ++i) flash[address + static_cast<uint32_t>(i)] = p[8 + i];
            // The bare reply letter is sent only when the request carries the ack flag.
            if (flags & kFlagAck) return out;
            return {};
        }
        case 'V':
            out.insert(out.end(), state.version.begin(), state.version.end());
            return out;
        default:
            return {};
    }
}

void ModuleSimulator::Impl::serve() {
    for (;;) {
        bool pacedNow;
        auto now = Clock::now();
        {
            std::lock_guard<std::mutex> g(lock);
            if (stopping) return;
            if (hangUpAsked && !hungUp) {
                // The hang-up is done on this thread because it owns the descriptors and the
                // queues.
                closeLine();
                hungUp = true;
                changed.notify_all();
            }
            if (!readingAsked && reading && master >= 0) {
                reading = false;
                (void)fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
            }
            if (readingAsked && !reading) {
                // The line holds our own filler: the tool's writes found no room meanwhile.
                if (master >= 0) (void)tcflush(master, TCIFLUSH);
                gathered.clear();
                rxQueue.clear();
                reading = true;
                lineFull = false;
                changed.notify_all();
            }
            pacedNow = paced;
            if (pacedApplied != paced) {
                pacedApplied = paced;
                changed.notify_all();
            }
        }
        if (pacedNow != linePaced) {
            linePaced = pacedNow;
            // The mode switch restarts line timing from now, with already queued bytes keeping
            // their place in line.
            rxLineFree = now + kByteTime * static_cast<int64_t>(rxQueue.size());
            txLineFree = now + kByteTime * static_cast<int64_t>(txQueue.size());
            rxFrontArrival = txFrontDelivery = now + kByteTime;
        }
        if (master >= 0) {
            if (linePaced) {
                consumeArrived(now);
            } else if (!rxQueue.empty()) {
                const Bytes rest(rxQueue.begin(), rxQueue.end());
                rxQueue.clear();
                consume(rest.data(), rest.size());
            }
        }

        // Replies that the bytes above called for are taken at once.
        Clock::time_point nextOutgoing = Clock::time_point::max();
        now = Clock::now();
        {
            std::lock_guard<std::mutex> g(lock);
            if (master >= 0) takeDue(now, linePaced);
            if (!outgoing.empty()) nextOutgoing = outgoing.begin()->first;
        }
        if (master >= 0) writeDue(now);
        // Filling is repeated each round, since the kernel can free room later; lineFull is
        // reported once.
        if (master >= 0 && !reading && fillLine()) {
            std::lock_guard<std::mutex> g(lock);
            if (!lineFull) {
                lineFull = true;
                changed.notify_all();
            }
        }

        Clock::time_point deadline = nextOutgoing;
        pollfd fds[3] = {{wake, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        nfds_t nfds = 1;
        if (master >= 0) {
            short events = 0;
            // During the back-off, input is not polled; the loop instead wakes when it ends.
            if (now < backOffUntil) {
                deadline = std::min(deadline, backOffUntil);
            } else if (reading && (!linePaced || rxQueue.size() < kPacedReadAhead)) {
                events |= POLLIN;
            }
            if (linePaced && !rxQueue.empty()) deadline = std::min(deadline, rxFrontArrival);
            if (!txQueue.empty()) {
                if (waitWritable) events |= POLLOUT;
                else if (linePaced) deadline = std::min(deadline, txFrontDelivery);
                else deadline = now;
            }
            fds[1] = {master, events, 0};
            // A negative fd is ignored by ppoll; while not reading, the slave is watched for room
            // to fill.
            fds[2] = {reading ? -1 : slave, POLLOUT, 0};
            nfds = 3;
            // Room can come up without a wake-up here: while the kernel moves what was written on,
            // and when the tool flushes its output after a failed write.
            if (!reading) deadline = std::min(deadline, now + std::chrono::milliseconds(5));
        }

        timespec timeout{};
        const timespec* timeoutArg = nullptr;
        if (deadline != Clock::time_point::max()) {
            timeout = toTimespec(deadline - Clock::now());
            timeoutArg = &timeout;
        }
        const int r = ppoll(fds, nfds, timeoutArg, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Any other ppoll error ends serving and closes the line, which wakes any waiting
            // callers.
            std::lock_guard<std::mutex> g(lock);  // cannot go on serving: fall silent as if unplugged
            closeLine();
            hungUp = true;
            changed.notify_all();
            return;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            // Drains the counter so the next ppoll blocks again.
            while (::read(wake, &v, sizeof v) > 0) {
            }
        }
        if (nfds == 3) {
            now = Clock::now();
            // Room in the port's input lets writeDue go on.
            if (fds[1].revents & POLLOUT) waitWritable = false;
            if (fds[1].revents & POLLIN) {
                readAvailable(now);
            } else if (fds[1].revents & (POLLHUP | POLLERR)) {
                backOffUntil = now + std::chrono::milliseconds(10);
            }
        }
    }
}

ModuleSimulator::ModuleSimulator() : impl(new Impl) {
    try {
        impl->open();
    } catch (...) {
        if (impl->master >= 0) ::close(impl->master);
        if (impl->slave >= 0) ::close(impl->slave);
        if (impl->wake >= 0) ::close(impl->wake);
        throw;
    }
    impl->thread = std::thread([this] { impl->serve(); });
}

ModuleSimulator::~ModuleSimulator() {
    {
        std::lock_guard<std::mutex> g(impl->lock);
        impl->stopping = true;
    }
    impl->wakeUp();
    impl->thread.join();
    // Closed only after the join, since the serving thread uses these descriptors without the
    // lock.
    impl->closeLine();
    ::close(impl->wake);
}

const std::string& ModuleSimulator::portPath() const { return impl->path; }

void ModuleSimulator::update(const std::function<void(ModuleState&)>& change) {
    std::lock_guard<std::mutex> g(impl->lock);
    // Runs under the lock, so the change is whole before the next request is answered.
    change(impl->state);
}

ModuleState ModuleSimulator::state() const {
    std::lock_guard<std::mutex> g(impl->lock);
    return impl->state;
}

std::vector<ReceivedFrame> ModuleSimulator::frames() const {
    std::lock_guard<std::mutex> g(impl->lock);
    return impl->frames;
}

bool ModuleSimulator::waitForFrames(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(impl->lock);
    // Woken by onFrame each time a frame is listed; false after the timeout.
    return impl->changed.wait_for(g, timeout, [&] { return impl->frames.size() >= count; });
}

void ModuleSimulator::clearFrames() {
    std::lock_guard<std::mutex> g(impl->lock);
    impl->frames.clear();
}

void ModuleSimulator::setFault(char requestLetter, const ReplyFault& fault) {
    const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(requestLetter)));
    std::lock_guard<std::mutex> g(impl->lock);
    // Replaces every fault for this letter and restarts the count, so skip is measured from the
    // next reply.
    impl->faults[key] = {fault};
    impl->faultSeen[key] = 0;
}

void ModuleSimulator::addFault(char requestLetter, const ReplyFault& fault) {
    const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(requestLetter)));
    std::lock_guard<std::mutex> g(impl->lock);
    impl->faults[key].push_back(fault);
    impl->faultSeen.emplace(key, 0);  // counting goes on if it had begun
}

void ModuleSimulator::clearFaults() {
    std::lock_guard<std::mutex> g(impl->lock);
    impl->faults.clear();
    impl->faultSeen.clear();
}

size_t ModuleSimulator::repliesHeld(char requestLetter) const {
    const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(requestLetter)));
    std::lock_guard<std::mutex> g(impl->lock);
    // Only delayed replies still waiting for their time count; once taken into the byte queue they
    // leave outgoing.
    return static_cast<size_t>(std::count_if(impl->outgoing.begin(), impl->outgoing.end(),
                                             [key](const auto& o) { return o.second.held && o.second.request == key; }));
}

void ModuleSimulator::sendMessage(uint8_t sourceAddress, const std::vector<uint8_t>& payload, uint8_t channel,
                                  uint8_t flags) {
    // The channel is masked to 5 bits so it cannot spill into the address bits.
    const Bytes message = messageOf(static_cast<uint8_t>(sourceAddress << 5 | (channel & 0x1F)),
                                    static_cast<uint8_t>(kAddrHost << 5 | (channel & 0x1F)), flags, payload);
    sendRaw(frameOf(message));
}

void ModuleSimulator::sendRaw(const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard<std::mutex> g(impl->lock);
        // Nothing is queued once a hang-up is asked.
        if (impl->hungUp || impl->hangUpAsked) return;
        // Equal times keep their order, so this goes after every reply already due.
        impl->outgoing.emplace(Clock::now(), Impl::Outgoing{bytes, 0, false});
    }
    impl->wakeUp();
}

void ModuleSimulator::hangUp() {
    std::unique_lock<std::mutex> g(impl->lock);
    if (impl->hungUp) return;
    impl->hangUpAsked = true;
    impl->wakeUp();
    // Blocks until the serving thread has closed the line.
    impl->changed.wait(g, [&] { return impl->hungUp; });
}

void ModuleSimulator::hangUpAtFrame(size_t count) {
    std::lock_guard<std::mutex> g(impl->lock);
    if (impl->hungUp || impl->hangUpAsked) return;
    // A count already reached, including 0, hangs up at once; otherwise onFrame does it when the
    // count is reached.
    if (impl->frames.size() >= count) {
        impl->hangUpAsked = true;
        impl->wakeUp();
    } else {
        impl->hangUpAtFrame = count;
    }
}

void ModuleSimulator::stopReading() {
    std::unique_lock<std::mutex> g(impl->lock);
    impl->readingAsked = false;
    impl->wakeUp();
    // Returns once the line is full, or hung up, which would otherwise keep it waiting forever.
    impl->changed.wait(g, [&] { return impl->lineFull || impl->hungUp; });
}

void ModuleSimulator::resumeReading() {
    std::unique_lock<std::mutex> g(impl->lock);
    impl->readingAsked = true;
    impl->wakeUp();
    // Waits until the serving thread has flushed the filler and is reading again.
    impl->changed.wait(g, [&] { return !impl->lineFull || impl->hungUp; });
}

void ModuleSimulator::setPaced(bool paced) {
    std::unique_lock<std::mutex> g(impl->lock);
    impl->paced = paced;
    impl->wakeUp();
    // Bytes written after this returns are paced as asked.
    impl->changed.wait(g, [&] { return impl->pacedApplied == paced || impl->hungUp; });
}

}  // namespace sim
