// Release notes of hostile packages loaded through the "Firmware Update" page of the running tool,
// with a simulated module: a README of 10 bytes whose headers state 4 GB, a README that inflates
// from about 1 MB to 1 GiB, and texts that are slow to lay out, each cut to 64 KiB by the reader;
// an ordinary README for comparison. For each: how long until the "Confirm update" question shows
// (goal: within 1 s) and the peak resident memory until then, above what the tool used just before
// (goal: within 5 MiB); how long the "Changelog" viewer takes to show the notes (goal: within 1 s)
// and the peak memory with it open (goal: within 10 MiB; GTK keeps about 120 bytes per line of
// text). Each is the median of three rounds; the tool's output goes to a file. Needs a display
// (make bench runs under Xvfb).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include "bench/tool_run.h"
#include "tests/support/fake_ports.h"
#include "tests/support/module_sim.h"
#include "tests/support/test_packages.h"
#include "ui/app.h"
#include "ui/widgets/changelogviewer.h"

namespace {

using Clock = std::chrono::steady_clock;

const double kSecondsGoal = 1.0;
const double kQuestionMemoryGoalMiB = 5.0;
const double kViewerMemoryGoalMiB = 10.0;
const int kRounds = 3;
// For the simulator's TX board (PCB 3, optical link, firmware 270).
const char* const kImage = "QUCO-3-Rev-271.rbf";

struct Case {
    const char* name;
    sim::PackageEntry readme;
    bool stated4GB;  // the README's headers state 4 GB, stored as well as inflated
};

struct Result {
    bool confirmed = false;
    bool notesOffered = false;
    bool viewerShown = false;
    double confirmSeconds = 0;
    double viewerSeconds = 0;
    long rssBeforeKiB = 0;
    long questionPeakKiB = 0;  // until the question shows
    long peakKiB = 0;          // until it is answered, the viewer included
    std::string unexpected;  // a dialog the run did not expect
};

std::vector<Case> cases()
{
    const std::string line = "- one change of this release, told in one line of text\n";
    std::string notes;
    for (int i = 0; notes.size() < 2000; ++i) {
        notes += "- change " + std::to_string(i) + " of this release\n";
    }
    return {
        {"ordinary README of 2 KB", {"README", notes, true}, false},
        {"README of 10 bytes stated as 4 GB", {"README", "0123456789", false}, true},
        {"README inflating to 1 GiB", {"README", line, true, (size_t(1) << 30) / line.size()}, false},
        {"README of one 1 MiB line of tabs", {"README", "word\t", true, (size_t(1) << 20) / 5}, false},
        {"README of one 1 MiB line of mixed scripts", {"README", "abc \xd8\xa7\xd9\x84 ", true, (size_t(1) << 20) / 10},
         false},
        {"README of 1 MiB of empty lines", {"README", "\n", true, size_t(1) << 20}, false},
    };
}

long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::atol(line.c_str() + key.size());
        }
    }
    return -1;
}

// Starts a new peak of resident memory from what is resident now.
bool resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

template <typename Measure>
double median(const std::vector<Result>& rounds, Measure measure)
{
    std::vector<double> values;
    for (const Result& r : rounds) {
        values.push_back(measure(r));
    }
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Answers as a user who reads the notes once and then cancels; times the question and the viewer.
class Answers : public wxModalDialogHook {
public:
    Answers() { Register(); }
    ~Answers() override { Unregister(); }

    Result* result = nullptr;
    Clock::time_point loadStart;

protected:
    int Enter(wxDialog* dialog) override
    {
        if (ChangeLogViewer* viewer = dynamic_cast<ChangeLogViewer*>(dialog)) {
            // Shown for real; the first idle time after showing is when GTK has laid it out.
            viewer->Bind(wxEVT_IDLE, [this, viewer](wxIdleEvent&) {
                if (!result->viewerShown) {
                    viewer->Update();
                    result->viewerSeconds = since(askedForNotes);
                    result->viewerShown = true;
                    viewer->EndModal(wxID_CANCEL);
                }
            });
            return wxID_NONE;
        }
        wxMessageDialog* message = dynamic_cast<wxMessageDialog*>(dialog);
        if (message && message->GetCaption() == "Confirm update") {
            if (!result->confirmed) {
                result->confirmSeconds = since(loadStart);
                result->questionPeakKiB = statusKiB("VmHWM");
                result->confirmed = true;
                result->notesOffered = message->GetMessageDialogStyle() & wxYES_NO;
                if (result->notesOffered) {
                    askedForNotes = Clock::now();
                    return wxID_NO;  // "Show release notes"
                }
            }
            return wxID_CANCEL;
        }
        result->unexpected = dialog->GetTitle().ToStdString();
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}

private:
    Clock::time_point askedForNotes;
};

// The tool's own application; it loads each package once the page is ready.
class NotesBenchApp : public bench::FirmwarePageApp {
public:
    NotesBenchApp(const std::vector<std::string>& packages, std::vector<Result>& results)
        : packages(packages), results(results)
    {
    }

    bool OnInit() override
    {
        FirmwarePageApp::OnInit();
        answers = new Answers;
        return true;
    }

    int OnExit() override
    {
        delete answers;
        return ORVAControllerApp::OnExit();
    }

private:
    void onPageReady(FirmwareUpdateTab* readyPage) override
    {
        page = readyPage;
        CallAfter([this] { loadNext(); });
    }

    void loadNext()
    {
        if (results.size() == packages.size()) {
            GetTopWindow()->Close(true);
            return;
        }
        results.emplace_back();
        Result& result = results.back();
        answers->result = &result;
        resetPeak();
        result.rssBeforeKiB = statusKiB("VmRSS");
        answers->loadStart = Clock::now();
        page->loadFile(packages[results.size() - 1]);  // returns once its questions are answered
        result.peakKiB = statusKiB("VmHWM");
        CallAfter([this] { loadNext(); });
    }

    const std::vector<std::string>& packages;
    std::vector<Result>& results;
    Answers* answers = nullptr;
    FirmwareUpdateTab* page = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "bench_release_notes needs a display: run it under xvfb-run (make bench does)\n");
        return 0;
    }
    if (!resetPeak()) {
        fprintf(stderr, "bench_release_notes: /proc/self/clear_refs cannot be written\n");
        return 1;
    }

    char folderTemplate[] = "/tmp/orva-bench-notes-XXXXXX";
    if (!mkdtemp(folderTemplate)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderTemplate;
    const std::vector<Case> all = cases();
    std::vector<std::string> packages;
    std::vector<long> packageBytes;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string path = folder + "/package" + std::to_string(i) + ".zip";
        if (!sim::writePackage(path, {all[i].readme, {kImage, std::string(5000, 'i')}}, 9) ||
            (all[i].stated4GB && !sim::claimSize(path, "README", 4000000000u, true))) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        packageBytes.push_back(static_cast<long>(std::ifstream(path, std::ios::binary | std::ios::ate).tellg()));
        packages.push_back(path);
    }

    // Every package is loaded once a round; each case reports the median of its rounds.
    std::vector<std::string> loads;
    for (int round = 0; round < kRounds; ++round) {
        loads.insert(loads.end(), packages.begin(), packages.end());
    }
    std::vector<Result> results;
    bool ran;
    {
        sim::ModuleSimulator module;
        sim::FakePorts ports;
        ports.plug("ttyUSB0", module.portPath());
        ran = bench::runTool(new NotesBenchApp(loads, results), folder + "/tool.out");
    }
    unlink((folder + "/tool.out").c_str());
    for (const std::string& path : packages) {
        unlink(path.c_str());
    }
    rmdir(folder.c_str());

    bool within = ran && results.size() == loads.size();
    for (size_t i = 0; within && i < all.size(); ++i) {
        std::vector<Result> rounds;
        for (int round = 0; round < kRounds; ++round) {
            rounds.push_back(results[round * all.size() + i]);
        }
        const long packageSize = packageBytes[i];
        const Result result = rounds.front();
        std::string unexpected;
        bool confirmed = true;
        bool viewerShown = true;
        for (const Result& r : rounds) {
            confirmed = confirmed && r.confirmed;
            viewerShown = viewerShown && r.viewerShown;
            unexpected += r.unexpected;
        }
        const double questionSeconds = median(rounds, [](const Result& r) { return r.confirmSeconds; });
        const double viewerSeconds = median(rounds, [](const Result& r) { return r.viewerSeconds; });
        const double questionMiB =
            median(rounds, [](const Result& r) { return (r.questionPeakKiB - r.rssBeforeKiB) / 1024.0; });
        const double viewerMiB = median(rounds, [](const Result& r) { return (r.peakKiB - r.rssBeforeKiB) / 1024.0; });
        const double rssBeforeMiB = median(rounds, [](const Result& r) { return r.rssBeforeKiB / 1024.0; });
        within = within && confirmed && unexpected.empty() && questionSeconds <= kSecondsGoal &&
                 questionMiB <= kQuestionMemoryGoalMiB &&
                 (!result.notesOffered || (viewerShown && viewerSeconds <= kSecondsGoal)) &&
                 viewerMiB <= kViewerMemoryGoalMiB;
        benchmark::RegisterBenchmark(all[i].name, [=](benchmark::State& state) {
            for (auto _ : state) {
                if (!confirmed || !unexpected.empty()) {
                    state.SkipWithError(("no \"Confirm update\" question; seen: " + unexpected).c_str());
                    return;
                }
                state.SetIterationTime(questionSeconds);
                state.counters["package_KiB"] = packageSize / 1024.0;
                state.counters["rss_before_MiB"] = rssBeforeMiB;
                state.counters["question_s"] = questionSeconds;          // goal: within 1
                state.counters["question_peak_above_MiB"] = questionMiB;  // goal: within 5
                state.counters["notes_offered"] = result.notesOffered;
                state.counters["viewer_s"] = viewerSeconds;              // goal: within 1
                state.counters["viewer_peak_above_MiB"] = viewerMiB;      // goal: within 10
            }
        })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("release notes of hostile packages: question and viewer each within %.0f s, peak memory within %.0f MiB "
           "of the tool's at the question and %.0f MiB with the viewer: %s\n",
           kSecondsGoal, kQuestionMemoryGoalMiB, kViewerMemoryGoalMiB, within ? "within" : "OVER");
    return 0;
}
