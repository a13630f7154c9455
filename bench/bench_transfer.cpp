// Transfers over a line paced like the module's at 115200 baud (11520 bytes/s each way), against
// what the protocol allows on such a line.
//
// Flash: see flash_limit.h.
// PROM read of 1024 bytes: 22 round trips, each a 10-byte request and a reply of n + 10 bytes
// (letter, 3 bytes, n data bytes, header, COBS byte, delimiter): 220 bytes out and 1244 back.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/flash_limit.h"
#include "device/orva.h"
#include "tests/support/module_sim.h"

namespace {

using bench::kFlashLimit;
using bench::kLineBytesPerSecond;
const uint32_t kImageSize = 64 * 1024;
const uint32_t kBlock = bench::kFlashBlock;
const uint32_t kPromSize = 1024;

double promReadLimitSeconds() {
    const uint32_t chunks = (kPromSize + 47) / 48;
    const double out = chunks * 10.0;
    const double back = kPromSize + chunks * 10.0;
    return (out + back) / kLineBytesPerSecond;
}

using Clock = std::chrono::steady_clock;

// A simulated module paced like the real line, with the library's connection to it open while
// the object lives; a benchmark that cannot open it is skipped.
class PacedModule {
public:
    explicit PacedModule(benchmark::State& state) {
        module.setPaced(true);
        id = orvaInit(module.portPath().c_str());
        if (id == INVALID_HANDLE_VALUE) state.SkipWithError("cannot open the simulator's port");
    }
    ~PacedModule() {
        if (id != INVALID_HANDLE_VALUE) orvaClose(id);
    }
    PacedModule(const PacedModule&) = delete;
    PacedModule& operator=(const PacedModule&) = delete;

    bool isOpen() const { return id != INVALID_HANDLE_VALUE; }
    OrvaHandle handle() const { return id; }

private:
    sim::ModuleSimulator module;
    OrvaHandle id = INVALID_HANDLE_VALUE;
};

void BM_FlashWrite64KiB(benchmark::State& state) {
    PacedModule module(state);
    if (!module.isOpen()) return;
    const OrvaHandle id = module.handle();
    std::vector<uint8_t> image(kImageSize);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + (i >> 9));

    double seconds = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // As the device writes an image: one call per 4096-byte block.
        for (uint32_t at = 0; at < kImageSize; at += kBlock) {
            if (orvaFlashWrite(id, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, at, image.data() + at, kBlock) != kBlock) {
                state.SkipWithError("flash write failed");
                break;
            }
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        bytes += kImageSize;
    }
    if (seconds > 0) {
        const double rate = bytes / seconds;
        state.counters["data_bytes_per_s"] = rate;
        state.counters["limit_bytes_per_s"] = kFlashLimit;
        state.counters["of_limit"] = rate / kFlashLimit;  // goal: at least 0.95
    }
}
BENCHMARK(BM_FlashWrite64KiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PromRead1KiB(benchmark::State& state) {
    PacedModule module(state);
    if (!module.isOpen()) return;
    const OrvaHandle id = module.handle();
    std::vector<uint8_t> buffer(kPromSize);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (orvaPromRead(id, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, buffer.data(), kPromSize) != static_cast<int>(kPromSize)) {
            state.SkipWithError("PROM read failed");
            break;
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (seconds > 0) {
        const double each = seconds / static_cast<double>(state.iterations());
        state.counters["ms_per_read"] = each * 1000.0;
        state.counters["limit_ms"] = promReadLimitSeconds() * 1000.0;
        state.counters["of_limit"] = promReadLimitSeconds() / each;
    }
}
BENCHMARK(BM_PromRead1KiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
