// What the window manager and the X server hold of the test's windows. Xlib's macros (None, Bool,
// Status) clash with gtest's names, so its use stays in one file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

// A child process that goes with this one, however it ends, and takes what it made along (a server
// its lock file and socket). `exec` runs in the child and returns only when its exec failed. The
// child's pid, or 0.
pid_t startChild(const std::function<void()>& exec);

// Starts openbox on $DISPLAY as such a child and waits until it manages the screen, for up to
// `bound`. Its pid, or 0 when it did not come up (nothing is left running then).
pid_t startWindowManager(std::chrono::milliseconds bound);

// Waits until a window manager manages the screen of $DISPLAY: it has set the root window's
// _NET_SUPPORTING_WM_CHECK. Gives up when `running` says its process ended, or after `bound`.
bool waitForWindowManager(const std::function<bool()>& running, std::chrono::milliseconds bound);

// Width and height of the client area that the X server gives the one window of this process
// that the window manager lists with this title: 0x0 while no such window or more than one is
// listed (not yet shown, say). None without a window manager.
std::optional<std::pair<int, int>> managedClientArea(const std::string& title);

// Width and height that the window manager's frame adds to that window's client area
// (_NET_FRAME_EXTENTS); none while the window is not listed and shown, or without a window manager.
std::optional<std::pair<int, int>> managedFrame(const std::string& title);

// Asks for that window's client area to be resized, as the user does by dragging its frame: the
// window manager holds the size to the window's limits. False when there is no such window.
bool resizeAsTheUser(const std::string& title, int width, int height);
