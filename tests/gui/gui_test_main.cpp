// The GUI test binary's own main: gtest's flags first (listing needs no display), then an X server
// of this process's own with a window manager, then wx, and the tests run from inside the real
// event loop.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include "tests/gui/gui_test.h"
#include "tests/gui/window_manager.h"

namespace {

using namespace std::chrono_literals;

wxFrame* testFrame = nullptr;

// Waits up to `bound` for the child to end and reaps it; false when it is still running.
bool reaped(pid_t child, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const pid_t ended = waitpid(child, nullptr, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Every thread's stack of a process, on standard error, when gdb is there to take them: what a
// hang left behind is the one clue to its cause.
void printStacks(pid_t pid)
{
    const std::string target = std::to_string(pid);
    const pid_t gdb = startChild([&] {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp("gdb", "gdb", "-p", target.c_str(), "-batch", "-ex", "thread apply all bt", static_cast<char*>(nullptr));
    });
    if (gdb == 0) {
        return;
    }
    prctl(PR_SET_PTRACER, gdb);  // where only a parent may trace its children
    if (!reaped(gdb, 60s)) {
        kill(gdb, SIGKILL);
        waitpid(gdb, nullptr, 0);
    }
}

// Ends a child of the test process: its own clean-up first, then SIGKILL if that does not end it.
void stopChild(pid_t child, const char* name)
{
    kill(child, SIGTERM);
    if (reaped(child, 10s)) {
        return;
    }
    std::fprintf(stderr, "%s did not end within 10 s of SIGTERM; its stack, then SIGKILL:\n", name);
    printStacks(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// What the process does after its tests have run, for the report of a teardown that does not end.
std::atomic<const char*> teardownStep{nullptr};
std::atomic<int> testResult{1};
std::atomic<pid_t> serverChild{0};
std::atomic<pid_t> windowManagerChild{0};
const std::chrono::seconds TEARDOWN_BOUND(60);

// Once the tests have run, the process ends within the bound with their result: a teardown that
// hangs (the toolkit's clean-up, the X server or window manager, the process's exit) reports where
// it was and every thread's stack, and the test's outcome stays its own.
void boundTheTeardown()
{
    std::thread([] {
        std::this_thread::sleep_for(TEARDOWN_BOUND);
        std::fprintf(stderr, "The test process did not end within %lld s of its tests, while %s; its threads:\n",
                     static_cast<long long>(TEARDOWN_BOUND.count()), teardownStep.load());
        printStacks(getpid());
        for (const pid_t child : {windowManagerChild.load(), serverChild.load()}) {
            if (child > 0) {
                kill(child, SIGKILL);
            }
        }
        std::fflush(nullptr);
        _exit(testResult.load());
    }).detach();
}

void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wx assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
        << msg.utf8_str().data();
}

class GuiTestApp : public wxApp {
public:
    bool OnInit() override
    {
        wxSetAssertHandler(failOnAssert);
        // Without a title bar or border: the toolkit learns how large the window manager's frame
        // of a window is from the first such window shown, and until then sizes windows as if
        // they had none. So each test process's first window meets that, as the tool's first does.
        testFrame = new wxFrame(nullptr, wxID_ANY, "GUI tests", wxDefaultPosition, wxSize(900, 600), wxBORDER_NONE);
        testFrame->Show();
        CallAfter([this] {
            result = RUN_ALL_TESTS();
            testResult = result;
            teardownStep = "cleaning up the toolkit";
            boundTheTeardown();
            testFrame->Destroy();
            testFrame = nullptr;
            ExitMainLoop();
        });
        return true;
    }

    int OnRun() override
    {
        wxApp::OnRun();
        return result;
    }

private:
    int result = 1;
};

// ctest runs many test processes at once. On one shared X server they take the keyboard focus and
// the pointer from each other, and a connection that fails at start ends the process in a GTK
// error (SIGTRAP); so each process starts an Xvfb of its own and waits until it tells that it
// accepts connections. ORVA_TEST_DISPLAY names a display to use instead (to watch the tests).
class OwnDisplay {
public:
    ~OwnDisplay()
    {
        // Forgotten before they are reaped: a pid may be reused at once.
        windowManagerChild = 0;
        serverChild = 0;
        // openbox can miss a SIGTERM that lands just before it waits for its next event, and then
        // waits for good: nothing of its state needs its own clean-up, so it is killed.
        if (windowManager > 0) {
            teardownStep = "stopping openbox";
            kill(windowManager, SIGKILL);
            waitpid(windowManager, nullptr, 0);
        }
        if (server > 0) {
            teardownStep = "stopping Xvfb";
            stopChild(server, "Xvfb");
        }
        teardownStep = "exiting";
    }

    bool start()
    {
        if (const char* display = std::getenv("ORVA_TEST_DISPLAY")) {
            setenv("DISPLAY", display, 1);
            return true;
        }
        // A number of our own choice: servers that search for a free one from 0 all at once wait
        // seconds for each other's lock files. A number in use makes the server end; try another.
        std::random_device random;
        for (int attempt = 0; attempt < 10; ++attempt) {
            const std::string number = std::to_string(1000 + random() % 30000);
            if (startServer(number)) {
                setenv("DISPLAY", (":" + number).c_str(), 1);
                unsetenv("XAUTHORITY");
                return startWindowManager();
            }
        }
        std::fprintf(stderr, "Xvfb did not start\n");
        return false;
    }

private:
    // The user's desktop frames each window, and the frame takes from the size a window asks for
    // (and moves focus and stacking): so the tests run under a window manager too, and begin once
    // it manages the screen.
    bool startWindowManager()
    {
        windowManager = ::startWindowManager(std::chrono::seconds(20));
        windowManagerChild = windowManager;
        if (windowManager == 0) {
            std::fprintf(stderr, "openbox did not start\n");
            return false;
        }
        return true;
    }

    bool startServer(const std::string& number)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            perror("pipe");
            return false;
        }
        const std::string fd = std::to_string(ready[1]);
        server = startChild([&] {
            close(ready[0]);
            execlp("Xvfb", "Xvfb", (":" + number).c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            perror("Xvfb");
        });
        close(ready[1]);
        const bool started = server != 0 && readLine(ready[0]) == number;
        close(ready[0]);
        if (server != 0 && !started) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
            server = 0;
        }
        serverChild = server;
        return started;
    }

    // The display number, once the server accepts connections; empty when it ended first.
    static std::string readLine(int fd)
    {
        std::string line;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) {
                return "";
            }
            char c;
            const ssize_t n = read(fd, &c, 1);
            if (n <= 0) {
                return "";
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
    }

    pid_t server = 0;
    pid_t windowManager = 0;
};

}  // namespace

namespace guitest {

wxFrame* frame()
{
    return testFrame;
}

pid_t windowManagerPid()
{
    return windowManagerChild;
}

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void flushEvents(wxEvtHandler* handler)
{
    bool reached = false;
    handler->CallAfter([&reached] { reached = true; });
    EXPECT_TRUE(spinUntil([&reached] { return reached; })) << "the event queue did not drain";
}

}  // namespace guitest

void GuiTest::TearDown()
{
    frame()->DestroyChildren();
    wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    OwnDisplay display;
    if (!display.start()) {
        return 1;
    }
    wxApp::SetInstance(new GuiTestApp);
    return wxEntry(argc, argv);
}
