// The selected module leaves while a dialog is open, and the poll cycle's rescan selects another:
// one on a port of its own, or one plugged into the port the first left.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "device/orvadevicemanager.h"
#include "tests/gui/gui_test.h"
#include "tests/support/fake_ports.h"
#include "tests/support/module_sim.h"
#include "ui/mainframe.h"

namespace guitest {

// A rescan on a thread of its own, as the poll thread makes it, then the work it handed over.
inline void pollOnce(MainFrame* mainFrame)
{
    std::atomic<bool> done{false};
    std::thread poller([&] {
        mainFrame->pollDevice();
        done = true;
    });
    spinUntil([&] { return done.load(); });
    poller.join();
    flushEvents(mainFrame);
}

// Module `gone`, selected on `tty`, is unplugged. With samePort, `next` is then plugged into that
// port, after a scan has let the first go; otherwise `next` is listed already on a port of its
// own. Returns once the window has selected `next`.
inline void swapSelectedModule(MainFrame* mainFrame, ORVADeviceManager& manager, sim::FakePorts& ports,
                               const std::string& tty, sim::ModuleSimulator& gone, sim::ModuleSimulator& next,
                               bool samePort)
{
    ASSERT_NE(manager.getSelectedDevice(), nullptr);
    gone.hangUp();
    ports.unplug(tty);
    if (samePort) {
        pollOnce(mainFrame);
        ASSERT_EQ(manager.getSelectedDevice(), nullptr);
        ports.plug(tty, next.portPath());
    }
    pollOnce(mainFrame);
    ASSERT_TRUE(spinUntil([&] { return manager.getSelectedDevice() != nullptr; }, std::chrono::seconds(5)));
    // The newly selected module is asked for its status: the line is really its own.
    EXPECT_TRUE(next.waitForFrames(1, std::chrono::seconds(5)));
}

}  // namespace guitest
