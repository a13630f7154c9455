// The idle tool with one simulated module attached: CPU time over 60 s and peak resident memory,
// three runs, their median against the limit of 0.4 % of one core. The tool runs in a child process
// of its own, so that neither the simulator nor the benchmark is counted; its standard output goes
// to a file, as a journal would take it. It needs a display (make bench runs under Xvfb).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <wx/timer.h>
#include <wx/window.h>

#include "device/portlist.h"
#include "tests/support/module_sim.h"
#include "ui/app.h"

namespace fs = std::filesystem;

namespace {

const int SETTLE_MS = 1000;     // start-up, first scan and first replies are not idle time
const int MEASURE_MS = 60000;
const int RUNS = 3;
const double LIMIT_PERCENT = 0.4;

std::vector<double> percentOfCore;  // one per run

struct Usage {
    double cpuSeconds = 0;
    double wallSeconds = 0;
    long peakRssKiB = 0;
};

double cpuSeconds(const rusage& usage)
{
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

int reportFd = -1;

// The tool's own application; the timers only measure and then close the main window.
class MeasuredApp : public ORVAControllerApp {
public:
    bool OnInit() override
    {
        ORVAControllerApp::OnInit();
        settle.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { begin(); });
        settle.StartOnce(SETTLE_MS);
        measure.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { end(); });
        return true;
    }

private:
    void begin()
    {
        getrusage(RUSAGE_SELF, &startUsage);
        start = std::chrono::steady_clock::now();
        measure.StartOnce(MEASURE_MS);
    }

    void end()
    {
        rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        Usage result;
        result.cpuSeconds = cpuSeconds(usage) - cpuSeconds(startUsage);
        result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.peakRssKiB = usage.ru_maxrss;
        if (write(reportFd, &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
            perror("write");
        }
        GetTopWindow()->Close();
    }

    wxTimer settle;
    wxTimer measure;
    rusage startUsage{};
    std::chrono::steady_clock::time_point start;
};

wxAppConsole* createApp()
{
    return new MeasuredApp;
}

// The child: waits for the fake tree's root, then runs the tool on it with its standard output
// going to journalFd.
[[noreturn]] void runTool(int treeFd, int journalFd)
{
    char root[4096] = {};
    ssize_t n = read(treeFd, root, sizeof root - 1);
    if (n <= 0) {
        _exit(1);
    }
    const fs::path tree = root;
    orvaSetPortRoots((tree / "sys/class/tty").c_str(), (tree / "dev").c_str());
    dup2(journalFd, STDOUT_FILENO);  // the tool's diagnostic lines
    wxApp::SetInitializerFunction(createApp);
    int argc = 1;
    char name[] = "orva-service-tool";
    char* argv[] = {name, nullptr};
    _exit(wxEntry(argc, argv));
}

void BM_IdleToolOneModule(benchmark::State& state)
{
    if (!getenv("DISPLAY")) {
        state.SkipWithError("needs a display: run under xvfb-run (make bench does)");
        return;
    }
    for (auto _ : state) {
        int treePipe[2], reportPipe[2];
        if (pipe(treePipe) != 0 || pipe(reportPipe) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        char journalTemplate[] = "/tmp/orva-bench-journal-XXXXXX";
        const int journalFd = mkstemp(journalTemplate);
        if (journalFd < 0) {
            state.SkipWithError("journal file");
            return;
        }
        unlink(journalTemplate);
        fflush(stdout);
        // Forked before the simulator starts its thread: the child is single-threaded.
        pid_t child = fork();
        if (child == 0) {
            close(treePipe[1]);
            close(reportPipe[0]);
            reportFd = reportPipe[1];
            runTool(treePipe[0], journalFd);
        }
        close(treePipe[0]);
        close(reportPipe[1]);

        char rootTemplate[] = "/tmp/orva-bench-XXXXXX";
        Usage usage;
        bool reported = false;
        if (mkdtemp(rootTemplate)) {
            const fs::path root = rootTemplate;
            try {
                sim::ModuleSimulator module;
                module.setPaced(true);
                const fs::path device = root / "sys/class/tty/ttyUSB0/device";
                fs::create_directories(device);
                fs::create_directories(root / "dev");
                fs::create_symlink("../../../bus/usb-serial/drivers/ftdi_sio", device / "driver");
                fs::create_symlink(module.portPath(), root / "dev/ttyUSB0");
                const std::string text = root.string();
                if (write(treePipe[1], text.c_str(), text.size()) == static_cast<ssize_t>(text.size())) {
                    close(treePipe[1]);
                    treePipe[1] = -1;
                    reported = read(reportPipe[0], &usage, sizeof usage) == static_cast<ssize_t>(sizeof usage);
                }
                waitpid(child, nullptr, 0);
            } catch (const std::exception& e) {
                fprintf(stderr, "%s\n", e.what());
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            std::error_code ignored;
            fs::remove_all(root, ignored);
        } else {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (treePipe[1] != -1) {
            close(treePipe[1]);
        }
        close(reportPipe[0]);
        close(journalFd);
        if (!reported) {
            state.SkipWithError("the tool did not report its usage");
            return;
        }
        state.SetIterationTime(usage.wallSeconds);
        state.counters["cpu_percent_of_core"] = 100.0 * usage.cpuSeconds / usage.wallSeconds;
        percentOfCore.push_back(100.0 * usage.cpuSeconds / usage.wallSeconds);
        state.counters["cpu_seconds"] = usage.cpuSeconds;
        state.counters["peak_rss_MiB"] = usage.peakRssKiB / 1024.0;
    }
}

}  // namespace

BENCHMARK(BM_IdleToolOneModule)->Iterations(1)->Repetitions(RUNS)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (percentOfCore.empty()) {
        return 0;
    }
    std::vector<double> sorted = percentOfCore;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    printf("idle tool, one module: median %.3f %% of a core over %zu runs (limit %.1f %%): %s\n", median,
           sorted.size(), LIMIT_PERCENT, median < LIMIT_PERCENT ? "within" : "OVER");
    return 0;
}
