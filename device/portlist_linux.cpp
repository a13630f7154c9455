// Port discovery on Linux: the ttys in the tty class folder whose device is bound to the
// modules' USB serial driver.
#include "device/portlist.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

const char kDefaultTtyClassDir[] = "/sys/class/tty";
const char kDefaultDevDir[] = "/dev";
// A tty counts as a module port only when the last part of its device's driver link equals this
// name exactly.
const char kModuleDriver[] = "ftdi_sio";

// A rescan on the poll thread may run while a test moves the roots.
std::mutex rootsLock;
// Guarded by rootsLock; orvaListPorts copies both roots once per scan, so a concurrent
// orvaSetPortRoots never mixes an old and a new root within one listing.
std::string ttyClassRoot = kDefaultTtyClassDir;
std::string devRoot = kDefaultDevDir;

// The target of a symbolic link; false when the path is no readable link.
bool readLink(const std::string& path, std::string& target) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    // readlink adds no terminator and silently truncates, so a target that fills the whole buffer
    // may be cut short and is treated as unreadable.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
    target.assign(buffer, static_cast<size_t>(n));
    return true;
}

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ttyUSB2 before ttyUSB10: runs of digits compare by value.
bool naturalLess(const std::string& a, const std::string& b) {
    // Example: "ttyUSB2" vs "ttyUSB10" match up to the digits, then the runs "2" and "10" differ
    // in significant length (1 against 2), so the shorter run is smaller and the result is true.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ei = i, ej = j;
            while (ei < a.size() && isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Leading zeros are skipped but the last digit of a run is kept, so "00" compares as
            // "0".
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            if (ei - si != ej - sj) return ei - si < ej - sj;
            int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0) return c < 0;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // One string ran out first: the one with less left is smaller, so "tty" sorts before "ttyS".
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // ttyS01 against ttyS1: both runs are 1, the ends match, and the plain comparison puts ttyS01
    // first because '0' < '1'.
    return a < b;  // equal by value (ttyS01, ttyS1): keep a fixed order
}

// Frees only the first count strings, so after a strdup failure at index i it releases just the
// copies already made.
void freePorts(char** ports, size_t count) {
    for (size_t i = 0; i < count; ++i) free(ports[i]);
    free(ports);
}

// Returns null so that callers can write return outOfMemory(), which reports that the ports could
// not be listed.
char** outOfMemory() {
    printf("Out of memory.\n");
    fflush(stdout);
    return nullptr;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

void orvaSetPortRoots(const char* ttyClassDir, const char* devDir) {
    std::lock_guard<std::mutex> lock(rootsLock);
    ttyClassRoot = ttyClassDir ? ttyClassDir : kDefaultTtyClassDir;
    devRoot = devDir ? devDir : kDefaultDevDir;
}

char** orvaListPorts(void) {
    std::vector<std::string> matches;
    try {
        std::string ttyDir, devDir;
        {
            std::lock_guard<std::mutex> lock(rootsLock);
            ttyDir = ttyClassRoot;
            devDir = devRoot;
        }

        std::unique_ptr<DIR, DirCloser> dir(opendir(ttyDir.c_str()));
        if (!dir) {
            // A missing class folder yields an empty list; any other open error yields null.
            if (errno != ENOENT) {
                printf("Error opening key.\n");
                fflush(stdout);
                return nullptr;
            }
        } else {
            std::vector<std::string> ttys;
            // A read error ends the listing with the ttys read so far.
            while (dirent* entry = readdir(dir.get())) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ttys.push_back(entry->d_name);
            }
            dir.reset();
            std::sort(ttys.begin(), ttys.end(), naturalLess);

            for (const std::string& tty : ttys) {
                std::string device = ttyDir + "/" + tty + "/device";
                struct stat st;
                // lstat tests the device link itself, so a dangling link still counts as present.
                if (lstat(device.c_str(), &st) != 0) continue;  // virtual terminals, pseudo-terminals
                std::string driverLink, driver;
                if (readLink(device + "/driver", driverLink)) driver = baseName(driverLink);  // empty: unbound
                std::string port = devDir + "/" + tty;
                int result = strcmp(driver.c_str(), kModuleDriver);
                // Every tty that has a device is printed, matched or not; a result of 0 means it
                // matched.
                printf("Found device %s: %s %d\n", driver.c_str(), port.c_str(), result);
                fflush(stdout);
                if (result == 0) matches.push_back(port);
            }
        }
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }

    // The extra slot holds the null terminator; with no matches the array holds only that
    // terminator.
    char** ports = static_cast<char**>(malloc((matches.size() + 1) * sizeof(char*)));
    if (!ports) return outOfMemory();
    for (size_t i = 0; i < matches.size(); ++i) {
        // strdup uses the C allocator, so the caller can release each name with free.
        ports[i] = strdup(matches[i].c_str());
        if (!ports[i]) {
            freePorts(ports, i);
            return outOfMemory();
        }
    }
    ports[matches.size()] = nullptr;
    return ports;
}
