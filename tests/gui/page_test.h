// A device page in a real page host, against a simulated module on a pseudo-terminal: the test
// sets the module's state, lets the page send its requests and reads what the page shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/orvadevicemanager.h"
#include "tests/gui/gui_test.h"
#include "tests/support/fake_ports.h"
#include "tests/support/module_sim.h"
#include "ui/widgets/tabhost.h"

// The page as the tool builds it, counting the replies it has taken in.
template <typename Tab>
class CountingTab : public Tab {
public:
    using Tab::Tab;

    void onDataReceived(int kind, bool fromRx, const uint8_t* payload) override
    {
        Tab::onDataReceived(kind, fromRx, payload);
        ++replies;  // after the page has queued its update
    }

    std::atomic<int> replies{0};
};

// cycleReplies: the replies to one round of the page's requests.
template <typename Tab, int cycleReplies>
class PageTest : public GuiTest {
protected:
    void SetUp() override
    {
        host = new TabHost(frame(), wxID_ANY);
        host->SetSize(frame()->GetClientSize());
        page = new CountingTab<Tab>(host, manager.get());
        host->addTab(page);
    }

    void TearDown() override
    {
        // As the main window does: no reply reaches the page once it is gone.
        if (ORVADevice* device = manager->getSelectedDevice()) {
            device->setDataCallbackHandler(nullptr);
        }
        GuiTest::TearDown();
        manager.reset();
    }

    // Waits until the page has taken in this many more replies and shown each of them.
    void waitForReplies(int before, int count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        ASSERT_TRUE(guitest::spinUntil([&] { return page->replies >= before + count; }, timeout))
            << "replies: " << page->replies - before << " of " << count;
        guitest::flushEvents(page);
        EXPECT_EQ(page->replies, before + count) << "more replies than expected";
    }

    // Selects the module as the main window would; the page sends its requests.
    ORVADevice* selectModule(int replies = cycleReplies)
    {
        manager->refreshDevices();
        return selectPort(port, replies);
    }

    // Selects the module found on that port and waits for the replies it is expected to give.
    ORVADevice* selectPort(const std::string& on, int replies = cycleReplies)
    {
        ORVADevice* device = nullptr;
        for (ORVADevice* listed : manager->lockDevices()) {
            if (listed->getPort() == on) {
                device = listed;
            }
        }
        manager->unlockDevices();
        EXPECT_NE(device, nullptr) << on;
        const int before = page->replies;
        EXPECT_TRUE(manager->selectDevice(device));
        waitForReplies(before, replies);
        return device;
    }

    // One refresh cycle of the selected module, as each poll cycle asks for it.
    void refresh(int replies = cycleReplies)
    {
        const int before = page->replies;
        page->onDeviceSelected(manager->getSelectedDevice());
        waitForReplies(before, replies);
    }

    sim::ModuleSimulator module;
    sim::FakePorts ports;
    const std::string port = ports.plug("ttyUSB0", module.portPath());
    std::unique_ptr<ORVADeviceManager> manager = std::make_unique<ORVADeviceManager>();
    TabHost* host = nullptr;
    CountingTab<Tab>* page = nullptr;
};
