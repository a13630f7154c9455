// What another thread of this process is doing, as the kernel sees it: lets a test wait until a
// thread has reached a blocking wait (a line that takes no output, a reader with nothing to read)
// instead of sleeping for a while and hoping it got there.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace sim {

inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The threads of this process now.
inline std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::stol(e->d_name)));
        closedir(dir);
    }
    return ids;
}

// The one thread that exists now and did not in `before`; 0 when there is not exactly one.
inline pid_t threadStartedSince(const std::set<pid_t>& before) {
    pid_t found = 0;
    for (pid_t id : threadIds()) {
        if (before.count(id)) continue;
        if (found != 0) return 0;
        found = id;
    }
    return found;
}

// True while the thread sleeps in poll() (or ppoll()). A running thread reads as "running".
inline bool blockedInPoll(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number)) return false;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

// Waits, within the time-out, until the thread sleeps in poll(). A thread that waits for its port
// (to take output, or to have input) sleeps there and nowhere else.
inline bool waitUntilBlockedInPoll(pid_t tid, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!blockedInPoll(tid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace sim
