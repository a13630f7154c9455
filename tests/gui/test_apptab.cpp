// The device page base against the module simulator: which page is the selected device's data
// handler, and how a reply reaches the current page's view on the GUI thread.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/gui/gui_test.h"
#include "tests/support/fake_ports.h"
#include "tests/support/module_sim.h"
#include "ui/pages/apptab.h"

namespace {

// What one page was asked to do, and on which thread.
struct Call {
    std::string what;  // "selected", "data <kind>", "update"
    ORVADevice* device = nullptr;
    bool onGuiThread = false;
};

// Records every hook call together with whether it ran on the main thread. The list is guarded by
// a mutex because data hooks arrive on the serial thread while the GUI thread reads the list.
class ProbePage : public AppTab {
public:
    ProbePage(TabHost* host, ORVADeviceManager* manager, std::string title, void (*request)(ORVADevice*))
        : AppTab(host, manager), title(std::move(title)), request(request)
    {
    }

    wxString getTitle() override { return title; }
    void onDeviceSelected(ORVADevice* device) override
    {
        // Recorded before the request is sent, so "selected" always precedes the reply's "data"
        // record in the log.
        record({"selected", device, wxThread::IsMain()});
        request(device);
    }
    void updateUi(ORVADevice* device) override { record({"update", device, wxThread::IsMain()}); }
    // Logs only the reply kind, with no device, then asks for a view update. The tests expect that
    // update to arrive as an "update" record on the GUI thread.
    void onDataReceived(int kind, bool, const uint8_t*) override
    {
        record({"data " + std::to_string(kind), nullptr, wxThread::IsMain()});
        requestUpdate();
    }

    // Returns a copy taken under the lock, so callers can walk it while the serial thread keeps
    // recording.
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> lock(callsLock);
        return recorded;
    }
    size_t count(const std::string& what)
    {
        size_t n = 0;
        for (const Call& call : calls()) {
            // The bool comparison adds 0 or 1, so the result is the number of exact matches.
            n += call.what == what;
        }
        return n;
    }
    void forget()
    {
        std::lock_guard<std::mutex> lock(callsLock);
        recorded.clear();
    }

private:
    void record(const Call& call)
    {
        std::lock_guard<std::mutex> lock(callsLock);
        recorded.push_back(call);
    }

    std::string title;
    void (*request)(ORVADevice*);
    std::mutex callsLock;
    std::vector<Call> recorded;
};

// Plain functions so each page holds its own request. In these tests the connection reply arrives
// as kind 2 and the timing reply as kind 3.
void askConnection(ORVADevice* device)
{
    device->requestConnectionInfo();
}
void askTiming(ORVADevice* device)
{
    device->requestTimingInfo();
}

// One simulated module listed by discovery as ttyUSB0, and two device pages in a page host.
class AppTabTest : public GuiTest {
protected:
    void SetUp() override
    {
        // Plugged before any scan, so the first refreshDevices lists the simulated module.
        ports.plug("ttyUSB0", module.portPath());
        host = new TabHost(frame(), wxID_ANY);
        host->SetSize(frame()->GetClientSize());
        first = new ProbePage(host, &manager, "Hardware Info", askConnection);
        second = new ProbePage(host, &manager, "Analog Settings", askTiming);
        host->addTab(first);
        host->addTab(second);
    }

    void TearDown() override
    {
        // Detaching the handler first keeps a reply still on the serial thread from reaching a
        // page that teardown is about to destroy.
        if (ORVADevice* device = manager.getSelectedDevice()) {
            device->setDataCallbackHandler(nullptr);
        }
        GuiTest::TearDown();  // the pages go before the manager that calls them
    }

    ORVADevice* scanAndSelect()
    {
        manager.refreshDevices();
        // The list is read only between lockDevices and unlockDevices. An empty scan yields
        // nullptr, which fails the expectations without stopping the test.
        std::vector<ORVADevice*>& devices = manager.lockDevices();
        ORVADevice* device = devices.empty() ? nullptr : devices[0];
        manager.unlockDevices();
        EXPECT_NE(device, nullptr);
        EXPECT_TRUE(device && manager.selectDevice(device));
        return device;
    }

    void showPage(int index)
    {
        host->SetSelection(index);
        // The selection change can reach the host through events, so the test spins until the
        // current index matches.
        ASSERT_TRUE(guitest::spinUntil([&] { return host->getCurrentIndex() == index; }));
    }

    sim::ModuleSimulator module;
    sim::FakePorts ports;
    ORVADeviceManager manager;
    TabHost* host = nullptr;
    ProbePage* first = nullptr;
    ProbePage* second = nullptr;
};

TEST_F(AppTabTest, AReplyTravelsFromTheSerialThreadToTheCurrentPageViewOnTheGuiThread)
{
    // Shown while no device was known: a view without device, no requests.
    ASSERT_EQ(first->calls().size(), 1u);
    EXPECT_EQ(first->calls()[0].what, "update");
    EXPECT_EQ(first->calls()[0].device, nullptr);
    first->forget();
    second->forget();

    ORVADevice* device = scanAndSelect();
    // Waits for at least two updates, so that one can come after the connection reply.
    ASSERT_TRUE(guitest::spinUntil([&] { return first->count("update") >= 2; }));

    const std::vector<Call> calls = first->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].what, "selected");
    EXPECT_EQ(calls[0].device, device);
    size_t data = 0;
    // Finds the first "data 2" record; if there is none, data equals the size and the assertion
    // below fails.
    while (data < calls.size() && calls[data].what != "data 2") {
        ++data;
    }
    ASSERT_LT(data, calls.size()) << "the connection reply did not reach the page";
    EXPECT_FALSE(calls[data].onGuiThread);
    EXPECT_EQ(calls.back().what, "update");
    EXPECT_EQ(calls.back().device, device);
    // The last record's index, size minus one, must exceed the reply's index, so an update came
    // after it.
    EXPECT_GT(calls.size() - 1, data) << "no view update after the reply";
    for (const Call& call : calls) {
        if (call.what != "data 2") {
            EXPECT_TRUE(call.onGuiThread) << call.what;
        }
    }
    // The page that is not current sends nothing and hears nothing.
    EXPECT_EQ(second->count("selected"), 0u);
    EXPECT_EQ(second->count("data 2"), 0u);
}

TEST_F(AppTabTest, AnUpdateQueuedBeforeThePageWasHiddenIsDropped)
{
    // The update is requested off the GUI thread and joined, so it is queued before the page is
    // hidden.
    std::thread([&] { first->requestUpdate(); }).join();
    showPage(1);
    first->forget();
    // Delivers the queued update; the first page is no longer current, so nothing is recorded.
    guitest::flushEvents(first);
    EXPECT_EQ(first->count("update"), 0u);

    // Hidden and shown again before the update arrives: it is handled as usual.
    std::thread([&] { second->requestUpdate(); }).join();
    // The second page is hidden and then current again before its queued update is flushed. The
    // update is then delivered exactly once.
    showPage(0);
    showPage(1);
    second->forget();
    guitest::flushEvents(second);
    EXPECT_EQ(second->count("update"), 1u);
}

TEST_F(AppTabTest, ThePageShownTakesOverTheDeviceAndTheRepliesToTheOldPageRequests)
{
    ORVADevice* device = scanAndSelect();
    ASSERT_TRUE(guitest::spinUntil([&] { return first->count("data 2") == 1; }));

    // The first page's next connection reply is late; the page is left before it arrives.
    sim::ReplyFault late;
    // The 'C' reply is delayed by a second and the request is sent before the switch. The reply
    // therefore lands after page 1 has become current, and page 1 records it as "data 2" next to
    // its own "data 3".
    late.delayMs = 1000;
    module.setFault('C', late);
    std::thread([&] { askConnection(device); }).join();
    first->forget();
    showPage(1);

    ASSERT_TRUE(guitest::spinUntil([&] { return second->count("data 2") == 1 && second->count("data 3") == 1; }));
    EXPECT_EQ(second->count("selected"), 1u);
    EXPECT_EQ(first->count("data 2"), 0u);
    EXPECT_EQ(first->count("selected"), 0u);
    guitest::flushEvents(first);
    EXPECT_EQ(first->count("update"), 0u);
}

TEST_F(AppTabTest, AModuleUnpluggedAtARescanOffTheGuiThreadLeavesTheViewWithoutDevice)
{
    scanAndSelect();
    ASSERT_TRUE(guitest::spinUntil([&] { return first->count("data 2") == 1; }));
    guitest::flushEvents(first);  // the reply's own update
    first->forget();
    second->forget();

    ports.unplug("ttyUSB0");
    // The rescan runs on another thread, as a poll would, and the selection is already cleared
    // when it returns.
    std::thread pollThread([&] { manager.refreshDevices(); });
    pollThread.join();
    EXPECT_EQ(manager.getSelectedDevice(), nullptr);

    // The view loses its device through an update that runs on the GUI thread and carries nullptr.
    ASSERT_TRUE(guitest::spinUntil([&] { return first->count("update") == 1; }));
    const Call update = first->calls().back();
    EXPECT_EQ(update.device, nullptr);
    EXPECT_TRUE(update.onGuiThread);
    guitest::flushEvents(second);
    EXPECT_EQ(second->count("update"), 0u);
    EXPECT_EQ(second->count("selected"), 0u);
}

}  // namespace
