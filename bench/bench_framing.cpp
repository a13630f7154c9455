// Throughput of the protocol library's send and receive paths, in frames per second.
// The send path writes real frames into a pty whose other end is drained; it must allocate
// nothing. The receive path must keep up with well over the line's 11520 bytes/s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "device/orva.h"

namespace {

// Allocations made by the thread that counts them.
thread_local bool counting = false;
thread_local size_t allocations = 0;

// Keeps the diagnostic lines out of the report while it lives.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }

private:
    int saved;
};

// A pty whose master end is read and thrown away as fast as it fills.
class DrainedPty {
public:
    DrainedPty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        path = ptsname(master);
        drainer = std::thread([this] {
            uint8_t buffer[4096];
            pollfd p = {master, POLLIN, 0};
            while (!stop.load()) {
                if (poll(&p, 1, 50) > 0 && read(master, buffer, sizeof(buffer)) <= 0) break;
            }
        });
    }
    ~DrainedPty() {
        stop = true;
        drainer.join();
        close(master);
    }
    std::string path;

private:
    int master;
    std::atomic<bool> stop{false};
    std::thread drainer;
};

void sendPath(benchmark::State& state) {
    DrainedPty pty;
    QuietStdout quiet;
    const OrvaHandle h = orvaInit(pty.path.c_str());
    if (h == INVALID_HANDLE_VALUE) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    // A status request, or a PROM write chunk of 48 data bytes.
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
    payload[0] = payload.size() == 1 ? 'S' : 'P';

    size_t bytes = 0;
    allocations = 0;
    counting = true;
    for (auto _ : state) {
        const int n = orvaSendMessage(h, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, payload.data(),
                                      payload.size(), 0);
        benchmark::DoNotOptimize(n);
        bytes += static_cast<size_t>(n);
    }
    counting = false;
    orvaClose(h);

    state.SetItemsProcessed(state.iterations());  // frames
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["allocations"] = static_cast<double>(allocations);  // must be 0
}
BENCHMARK(sendPath)->Arg(1)->Arg(52)->UseRealTime();

void ignore(void*, int, int, const uint8_t* payload) { benchmark::DoNotOptimize(payload[0]); }

void receivePath(benchmark::State& state) {
    // Status replies from both boards and analog settings, as they come when a page polls.
    std::vector<uint8_t> stream;
    size_t frames = 0;
    for (int i = 0; i < 60; ++i) {
        const bool status = i % 3 != 2;
        uint8_t msg[40] = {static_cast<uint8_t>(status ? 33 : 10),
                           static_cast<uint8_t>(((i % 2 ? ORVA_ADDR_RX : ORVA_ADDR_TX) << 5) | 1), 0xC1, 0,
                           static_cast<uint8_t>(status ? 's' : 'a')};
        for (int k = 5; k < 40; ++k) msg[k] = static_cast<uint8_t>(i + k);  // some zeros among them
        uint8_t encoded[48];
        const int n = orvaCobsEncode(msg, static_cast<size_t>(msg[0]) + 4, encoded);
        stream.insert(stream.end(), encoded, encoded + n);
        stream.push_back(0);
        ++frames;
    }

    QuietStdout quiet;
    orvaSetCallback(ignore, nullptr);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // In reads of at most 80 bytes, as the reader thread hands them on.
        for (size_t at = 0; at < stream.size(); at += TTY_READ_CHUNK) {
            const size_t n = std::min<size_t>(TTY_READ_CHUNK, stream.size() - at);
            orvaOnSerialData(nullptr, stream.data() + at, n);
        }
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    orvaSetCallback(nullptr, nullptr);

    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(stream.size());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // How many lines at 115200 baud (11520 bytes/s) this path keeps up with; at least 1000.
    state.counters["line_rate_multiple"] = bytes / spent.count() / 11520.0;
}
BENCHMARK(receivePath)->UseRealTime();

}  // namespace

// GCC takes the malloc/free pair inside these replacements for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
