// The module simulator as a program: serves one pty until SIGINT or SIGTERM.
// Prints the port path on standard output; --paced paces the line at 115200 baud.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "tests/support/module_sim.h"

int main(int argc, char** argv) {
    bool paced = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--paced") == 0) {
            paced = true;
        } else {
            std::fprintf(stderr, "usage: %s [--paced]\n", argv[0]);
            return 2;
        }
    }

    // Blocked before the serving thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        sim::ModuleSimulator simulator;
        simulator.setPaced(paced);
        std::printf("%s\n", simulator.portPath().c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orva-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
