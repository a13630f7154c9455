#include "tests/gui/window_manager.h"

#include <unistd.h>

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
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, count, False, type, &actualType,
                           &format, &items, &after, &value) == Success &&
        value && format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(value);
        values.assign(longs, longs + items);
    }
    if (value) {
        XFree(value);
    }
    return values;
}

}  // namespace

bool waitForWindowManager(const std::function<bool()>& running, std::chrono::milliseconds bound)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool managed = false;
    while (!managed && running() && std::chrono::steady_clock::now() < deadline) {
        managed = !property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).empty();
        if (!managed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    XCloseDisplay(display);
    return managed;
}

std::optional<std::pair<int, int>> managedClientArea(const std::string& title)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return std::nullopt;
    }
    const Window root = DefaultRootWindow(display);
    if (property(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).empty()) {
        XCloseDisplay(display);
        return std::nullopt;
    }
    std::pair<int, int> area(0, 0);
    int found = 0;
    for (unsigned long window : property(display, root, "_NET_CLIENT_LIST", XA_WINDOW, 1024)) {
        const std::vector<unsigned long> pid = property(display, window, "_NET_WM_PID", XA_CARDINAL, 1);
        char* name = nullptr;
        XWindowAttributes attributes;
        if (pid.size() == 1 && pid[0] == static_cast<unsigned long>(getpid()) && XFetchName(display, window, &name) &&
            name == title && XGetWindowAttributes(display, window, &attributes) &&
            attributes.map_state == IsViewable) {
            area = std::make_pair(attributes.width, attributes.height);
            ++found;
        }
        if (name) {
            XFree(name);
        }
    }
    XCloseDisplay(display);
    return found == 1 ? area : std::make_pair(0, 0);
}
