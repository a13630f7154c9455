/*
 * Reads and changes, through Xlib, what the X server and the window manager hold of this process's
 * windows. startChild forks a child that dies with this process; startWindowManager runs openbox
 * in such a child and polls the root window through waitForWindowManager until it is managed or
 * the bound passes. managedWindow finds this process's single viewable window with a given title
 * in the manager's client list, and managedClientArea, managedFrame and resizeAsTheUser build on
 * it. Each public function opens its own display connection and closes it before returning.
 */
#include "tests/gui/window_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// The property's values, at most `count` of them; empty when the window lacks it.
std::vector<unsigned long> property(Display* display, Window window, const char* name, Atom type, long count)
{
    std::vector<unsigned long> values;
    Atom actualType;
    int format;
    unsigned long items;
    unsigned long after;
    unsigned char* value = nullptr;
    // Asks for up to count 32-bit items. Xlib hands format-32 data back as an array of unsigned
    // long, which is why the format check comes before the cast.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, count, False, type, &actualType,
                           &format, &items, &after, &value) == Success &&
        value && format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(value);
        values.assign(longs, longs + items);
    }
    // Whatever Xlib allocated is freed, even when the format did not match and nothing was copied.
    if (value) {
        XFree(value);
    }
    return values;
}

}  // namespace

pid_t startChild(const std::function<void()>& exec)
{
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 0;
    }
    if (child == 0) {
        // The child gets SIGTERM when its parent dies. The getppid check covers a parent that died
        // before prctl ran, which would have sent no signal.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(1);
        }
        exec();
        // Only reached when exec returned, that is when it failed.
        _exit(127);
    }
    return child;
}

pid_t startWindowManager(std::chrono::milliseconds bound)
{
    const pid_t manager = startChild([] {
        // Its notes on a missing menu file and the like are no one's output.
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    });
    if (manager == 0) {
        return 0;
    }
    bool ended = false;
    const auto running = [manager, &ended] {
        // waitpid returns nonzero once the child has been reaped or cannot be waited for; ended
        // remembers this so the cleanup below neither kills nor waits a second time.
        ended = waitpid(manager, nullptr, WNOHANG) != 0;
        return !ended;
    };
    if (!waitForWindowManager(running, bound)) {
        if (!ended) {
            // A manager that is still starting when time runs out is stopped and reaped, so a 0
            // result leaves no process behind.
            kill(manager, SIGTERM);
            waitpid(manager, nullptr, 0);
        }
        return 0;
    }
    return manager;
}

bool waitForWindowManager(const std::function<bool()>& running, std::chrono::milliseconds bound)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool managed = false;
    while (!managed && running() && std::chrono::steady_clock::now() < deadline) {
        // A window manager sets this root property once it manages the screen; until then the loop
        // retries every 2 ms.
        managed = !property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).empty();
        if (!managed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    XCloseDisplay(display);
    return managed;
}

namespace {

// The one window of this process that the window manager lists with this title and shows; 0 while
// there is none or more than one. Unset without a window manager.
std::optional<Window> managedWindow(Display* display, const std::string& title)
{
    const Window root = DefaultRootWindow(display);
    if (property(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).empty()) {
        return std::nullopt;
    }
    Window found = 0;
    int count = 0;
    // Up to 1024 listed windows are checked; each must carry this process's pid, the exact title
    // and a viewable map state.
    for (unsigned long window : property(display, root, "_NET_CLIENT_LIST", XA_WINDOW, 1024)) {
        const std::vector<unsigned long> pid = property(display, window, "_NET_WM_PID", XA_CARDINAL, 1);
        char* name = nullptr;
        XWindowAttributes attributes;
        if (pid.size() == 1 && pid[0] == static_cast<unsigned long>(getpid()) && XFetchName(display, window, &name) &&
            name == title && XGetWindowAttributes(display, window, &attributes) &&
            attributes.map_state == IsViewable) {
            found = window;
            ++count;
        }
        if (name) {
            XFree(name);
        }
    }
    // Two matches count as none, so callers never act on the wrong window.
    return count == 1 ? found : 0;
}

}  // namespace

std::optional<std::pair<int, int>> managedClientArea(const std::string& title)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return std::nullopt;
    }
    std::optional<std::pair<int, int>> area;
    if (const std::optional<Window> window = managedWindow(display, title)) {
        // A listed-but-not-unique result, found as 0, gives 0x0 rather than no value, which keeps
        // "no window manager" apart from "no single window".
        area = std::make_pair(0, 0);
        XWindowAttributes attributes;
        if (*window && XGetWindowAttributes(display, *window, &attributes)) {
            area = std::make_pair(attributes.width, attributes.height);
        }
    }
    XCloseDisplay(display);
    return area;
}

std::optional<std::pair<int, int>> managedFrame(const std::string& title)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return std::nullopt;
    }
    std::optional<std::pair<int, int>> frame;
    const std::optional<Window> window = managedWindow(display, title);
    if (window && *window) {
        // left, right, top, bottom
        const std::vector<unsigned long> extents = property(display, *window, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
        if (extents.size() == 4) {
            // Extents come as left, right, top and bottom: extents of 1, 1, 20 and 1 give 2 by 21.
            frame = std::make_pair(static_cast<int>(extents[0] + extents[1]), static_cast<int>(extents[2] + extents[3]));
        }
    }
    XCloseDisplay(display);
    return frame;
}

bool resizeAsTheUser(const std::string& title, int width, int height)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    const std::optional<Window> window = managedWindow(display, title);
    const bool asked = window && *window;
    if (asked) {
        // The resize is asked of the client window, and the window manager, which watches such
        // requests, decides the final size; XFlush sends it before the connection closes.
        XResizeWindow(display, *window, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFlush(display);
    }
    XCloseDisplay(display);
    return asked;
}
