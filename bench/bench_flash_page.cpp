// A 256 KiB image flashed through the "Firmware Update" page of the running tool (package
// reader, flash thread, progress receiver and its hand-overs to the GUI thread) to a simulated
// module on a line paced at 115200 baud, against the protocol's limit (goal: at least 0.95 of
// it); and meanwhile how late the GUI thread answers a 10 ms timer (goal: 99th percentile within
// 50 ms). The median of three flashes. Needs a display (make bench runs under Xvfb).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

#include "bench/tool_run.h"
#include "bench/flash_limit.h"
#include "tests/support/fake_ports.h"
#include "tests/support/module_sim.h"
#include "tests/support/test_packages.h"
#include "ui/app.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t kImageSize = 256 * 1024;
const int kTimerMs = 10;
const uint32_t kFlashBase = 0x800000;

struct Outcome {
    bool started = false;
    bool succeeded = false;
    Clock::time_point start;
    Clock::time_point end;
    std::vector<double> lateMs;  // per timer tick: how much later than asked it came
};

std::string imageBytes()
{
    std::mt19937 random(256);
    std::string bytes(kImageSize, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(random());
    }
    return bytes;
}

// Answers the page's questions as a user who starts the update and reads the result would.
class Answers : public wxModalDialogHook {
public:
    explicit Answers(Outcome& outcome) : outcome(outcome) { Register(); }
    ~Answers() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        wxMessageDialog* message = dynamic_cast<wxMessageDialog*>(dialog);
        const wxString caption = message ? message->GetCaption() : wxString();
        if (caption == "Confirm update") {
            outcome.started = true;
            outcome.start = Clock::now();
            return wxID_OK;
        }
        if (caption == "Success" || caption == "Error") {
            outcome.end = Clock::now();
            outcome.succeeded = caption == "Success";
            wxTheApp->CallAfter([] { wxTheApp->GetTopWindow()->Close(true); });
            return wxID_OK;
        }
        // Anything else ends the run.
        wxTheApp->CallAfter([] { wxTheApp->GetTopWindow()->Close(true); });
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}

private:
    Outcome& outcome;
};

// The tool's own application; it starts the flash once the page is ready, and a timer measures the
// GUI thread.
class FlashBenchApp : public bench::FirmwarePageApp {
public:
    FlashBenchApp(std::string package, const std::string& image, Outcome& outcome)
        : package(std::move(package)), image(image), outcome(outcome)
    {
    }

    bool OnInit() override
    {
        // For the simulator's TX board (PCB 3, optical link, firmware 270).
        if (!sim::writePackage(package, {{"QUCO-3-Rev-271.rbf", image}})) {
            return false;
        }
        FirmwarePageApp::OnInit();
        answers = new Answers(outcome);
        tick.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { onTick(); });
        return true;
    }

    int OnExit() override
    {
        delete answers;
        return ORVAControllerApp::OnExit();
    }

private:
    void onPageReady(FirmwareUpdateTab* page) override
    {
        armTick();
        page->loadFile(package);
    }

    void armTick()
    {
        armed = Clock::now();
        tick.StartOnce(kTimerMs);
    }

    void onTick()
    {
        const double late = std::chrono::duration<double, std::milli>(Clock::now() - armed).count() - kTimerMs;
        if (outcome.started && outcome.end == Clock::time_point()) {
            outcome.lateMs.push_back(std::max(0.0, late));
        }
        armTick();
    }

    std::string package;
    const std::string& image;
    Outcome& outcome;
    Answers* answers = nullptr;
    wxTimer tick;
    Clock::time_point armed;
};

bool flashHolds(const std::map<uint32_t, uint8_t>& flash, const std::string& image)
{
    if (flash.size() != image.size()) {
        return false;
    }
    uint32_t at = 0;
    for (const auto& [address, byte] : flash) {
        if (address != kFlashBase + at || byte != static_cast<uint8_t>(image[at])) {
            return false;
        }
        ++at;
    }
    return true;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    return values[index];
}

void BM_FlashPage256KiB(benchmark::State& state)
{
    if (!getenv("DISPLAY")) {
        state.SkipWithError("needs a display: run under xvfb-run (make bench does)");
        return;
    }
    for (auto _ : state) {
        sim::ModuleSimulator module;
        module.setPaced(true);
        sim::FakePorts ports;
        ports.plug("ttyUSB0", module.portPath());

        const std::string image = imageBytes();
        char packageTemplate[] = "/tmp/orva-bench-XXXXXX.zip";
        const int packageFd = mkstemps(packageTemplate, 4);
        if (packageFd < 0) {
            state.SkipWithError("cannot make the package file");
            return;
        }
        close(packageFd);
        const std::string package = packageTemplate;
        Outcome outcome;

        const std::string journal = package + ".out";
        const bool ran = bench::runTool(new FlashBenchApp(package, image, outcome), journal);
        unlink(journal.c_str());
        unlink(package.c_str());
        if (!ran) {
            state.SkipWithError("cannot make the tool's output file");
            return;
        }

        if (!outcome.succeeded || !flashHolds(module.state().txFlash, image)) {
            state.SkipWithError("the flash did not succeed");
            return;
        }
        const double seconds = std::chrono::duration<double>(outcome.end - outcome.start).count();
        state.SetIterationTime(seconds);
        const double rate = kImageSize / seconds;
        state.counters["data_bytes_per_s"] = rate;
        state.counters["limit_bytes_per_s"] = bench::kFlashLimit;
        state.counters["of_limit"] = rate / bench::kFlashLimit;  // goal: at least 0.95
        state.counters["timer_late_p99_ms"] = percentile(outcome.lateMs, 0.99);  // goal: within 50
        state.counters["timer_late_max_ms"] = percentile(outcome.lateMs, 1.0);
        state.counters["timer_ticks"] = static_cast<double>(outcome.lateMs.size());
    }
}

}  // namespace

// Three flashes; the median is what a user sees.
BENCHMARK(BM_FlashPage256KiB)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
