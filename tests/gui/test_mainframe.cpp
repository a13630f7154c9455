// The main window over fake discovery trees whose ports lead to simulated modules: the device
// choice follows plugging and unplugging, the poll cycle, busy mode and the order of shutdown.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/weakref.h>

#include "device/orva_records.h"
#include "device/orvadevicemanager.h"
#include "tests/gui/dialog_answers.h"
#include "tests/gui/first_frame.h"
#include "tests/gui/gui_test.h"
#include "tests/gui/module_swap.h"
#include "tests/gui/tab_labels.h"
#include "tests/gui/tool_test.h"
#include "tests/gui/window_fit.h"
#include "tests/gui/window_manager.h"
#include "tests/support/fake_ports.h"
#include "tests/support/module_sim.h"
#include "ui/mainframe.h"
#include "ui/pages/apptab.h"
#include "ui/widgets/genericdialog.h"
#include "ui/widgets/tabhost.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using guitest::AnswerMessage;
using guitest::MessageSeen;
using guitest::spinUntil;
using ::testing::IsEmpty;

// What the test pages did; it outlives them, so that a call reaching a page after it is gone
// still shows up here.
class EventLog {
public:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }

    std::vector<std::string> all() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }

private:
    mutable std::mutex lock;
    std::vector<std::string> events;
};

// A device page whose requests are one TX status request.
class TestPage : public AppTab {
public:
    TestPage(TabHost* host, ORVADeviceManager* manager, const std::string& title, EventLog& log)
        : AppTab(host, manager), title(title), log(log)
    {
    }

    ~TestPage() override { log.add(title + " destroyed"); }

    wxString getTitle() override { return title; }

    void onDeviceSelected(ORVADevice* device) override
    {
        ++requestRounds;
        device->requestStatus(false);
    }

    void updateUi(ORVADevice* device) override { shown = device; }

    void onDataReceived(int kind, bool, const uint8_t*) override
    {
        if (kind == 1) {
            ++replies;
            log.add(title + " reply");
        }
        requestUpdate();
    }

    const std::string title;
    std::atomic<int> requestRounds{0};
    std::atomic<int> replies{0};
    ORVADevice* shown = nullptr;  // GUI thread

private:
    EventLog& log;
};

size_t statusRequestsTo(const sim::ModuleSimulator& module, uint8_t address)
{
    size_t count = 0;
    for (const sim::ReceivedFrame& frame : module.frames()) {
        if (frame.letter() == 'S' && frame.destination() == address) {
            ++count;
        }
    }
    return count;
}

const uint8_t RX = 4;
const uint8_t TX = 5;

class MainFrameTest : public GuiTest {
protected:
    void TearDown() override
    {
        closeMainFrame();
        delete manager;  // closes the open connection
        manager = nullptr;
        modules.clear();
        GuiTest::TearDown();
    }

    // The main window with test pages after its own.
    void openMainFrame(const std::vector<std::string>& titles = {"First"})
    {
        mainFrame = new MainFrame(manager, wxSize(650, 300));
        frameRef = mainFrame;
        host = dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", mainFrame));
        EXPECT_NE(host, nullptr);
        ownPages = host->GetPageCount();
        for (const std::string& title : titles) {
            pages.push_back(new TestPage(host, manager, title, log));
            host->addTab(pages.back());
        }
        mainFrame->Show();
    }

    // As the user picks the page's tab; the main window's own pages come first.
    void showPage(TestPage* page)
    {
        const std::vector<TabHost::Tab*> tabs = host->getTabs();
        host->SetSelection(std::find(tabs.begin(), tabs.end(), page) - tabs.begin());
        ASSERT_EQ(host->getCurrentTab(), page);
    }

    void closeMainFrame()
    {
        if (frameRef) {
            mainFrame->Close(true);
            EXPECT_TRUE(spinUntil([this] { return !frameRef; }));
        }
        mainFrame = nullptr;
    }

    void pollOnce() { guitest::pollOnce(mainFrame); }

    sim::ModuleSimulator& plug(const std::string& tty)
    {
        auto& module = modules[tty];
        module = std::make_unique<sim::ModuleSimulator>();
        ports.plug(tty, module->portPath());
        return *module;
    }

    void unplug(const std::string& tty)
    {
        ports.unplug(tty);
        modules[tty]->hangUp();
    }

    // As the user picks an item of the device choice.
    void choose(int index)
    {
        wxChoice* devices = choice();
        devices->SetSelection(index);
        wxCommandEvent event(wxEVT_CHOICE, devices->GetId());
        event.SetEventObject(devices);
        event.SetInt(index);
        devices->ProcessWindowEvent(event);
    }

    wxChoice* choice() const { return dynamic_cast<wxChoice*>(wxWindow::FindWindowByName("choice", mainFrame)); }
    wxWindow* noDevicesLabel() const { return wxWindow::FindWindowByLabel("No devices found", mainFrame); }

    std::vector<std::string> items() const
    {
        std::vector<std::string> names;
        for (const wxString& item : choice()->GetStrings()) {
            names.push_back(item.ToStdString());
        }
        return names;
    }

    std::string selectedPort() const
    {
        ORVADevice* device = manager->getSelectedDevice();
        return device ? device->getPort() : "";
    }

    sim::FakePorts ports;
    std::map<std::string, std::unique_ptr<sim::ModuleSimulator>> modules;
    ORVADeviceManager* manager = new ORVADeviceManager;
    MainFrame* mainFrame = nullptr;
    wxWeakRef<wxFrame> frameRef;
    TabHost* host = nullptr;
    std::vector<TestPage*> pages;
    size_t ownPages = 0;  // the main window's own pages, before the test pages
    EventLog log;
};

TEST_F(MainFrameTest, StartsWithNoDevicesFoundAndTheChoiceHidden)
{
    openMainFrame({});
    manager->refreshDevices();

    EXPECT_EQ(mainFrame->GetTitle(), "ORVA Service-Tool 3.2");
    EXPECT_EQ(mainFrame->GetSize(), wxSize(650, 300));
    EXPECT_NE(wxWindow::FindWindowByLabel("Available devices:", mainFrame), nullptr);
    ASSERT_NE(noDevicesLabel(), nullptr);
    EXPECT_TRUE(noDevicesLabel()->IsShown());
    ASSERT_NE(choice(), nullptr);
    EXPECT_FALSE(choice()->IsShown());
    EXPECT_EQ(manager->getSelectedDevice(), nullptr);
    ASSERT_EQ(host->GetPageCount(), 4u);
    EXPECT_EQ(host->GetPageText(0), "Hardware Info");
    EXPECT_EQ(host->GetPageText(1), "Analog Settings");
    EXPECT_EQ(host->GetPageText(2), "Backup/Restore");
    EXPECT_EQ(host->GetPageText(3), "Firmware Update");
}

TEST_F(MainFrameTest, AModulePluggedInIsFoundAtTheNextPollAndSelected)
{
    const Clock::time_point built = Clock::now();
    openMainFrame({});
    manager->refreshDevices();
    testing::internal::CaptureStdout();

    sim::ModuleSimulator& module = plug("ttyUSB0");
    const bool found = spinUntil([&] { return !selectedPort().empty(); }, 10s);
    const auto waited = Clock::now() - built;
    const std::string printed = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(found);
    EXPECT_GE(waited, 5s) << "the first poll comes no earlier than 5 s after the window was built";
    EXPECT_NE(printed.find("Polling...\n"), std::string::npos);
    EXPECT_EQ(selectedPort(), ports.port("ttyUSB0"));
    EXPECT_FALSE(noDevicesLabel()->IsShown());
    EXPECT_TRUE(choice()->IsShown());
    EXPECT_EQ(items(), std::vector<std::string>{ports.port("ttyUSB0")});
    EXPECT_EQ(choice()->GetSelection(), 0);
    // The "Hardware Info" page sent its requests, and the replies reached its view.
    ASSERT_TRUE(module.waitForFrames(4, 2s));
    std::string letters;
    for (const sim::ReceivedFrame& frame : module.frames()) {
        letters += frame.letter();
    }
    EXPECT_EQ(letters.substr(0, 4), "SSCT");
    EXPECT_EQ(statusRequestsTo(module, RX), 1u);
    EXPECT_EQ(statusRequestsTo(module, TX), 1u);
    EXPECT_TRUE(spinUntil([&] {
        return wxWindow::FindWindowByLabel("PCB: 3 HW: 2 Firmware: 270 SN: TX-1001", mainFrame) != nullptr;
    }, 5s));
}

TEST_F(MainFrameTest, ASecondModuleLeavesTheSelectionAloneAndThePollAsksTheCurrentPageAgain)
{
    sim::ModuleSimulator& first = plug("ttyUSB0");
    openMainFrame({"First", "Second"});
    manager->refreshDevices();
    ASSERT_EQ(selectedPort(), ports.port("ttyUSB0"));
    showPage(pages[1]);
    const int firstRounds = pages[0]->requestRounds;
    const int secondRounds = pages[1]->requestRounds;
    first.clearFrames();

    sim::ModuleSimulator& second = plug("ttyUSB1");
    pollOnce();

    EXPECT_EQ(items(), (std::vector<std::string>{ports.port("ttyUSB0"), ports.port("ttyUSB1")}));
    EXPECT_EQ(selectedPort(), ports.port("ttyUSB0"));
    EXPECT_EQ(choice()->GetSelection(), 0);
    // The same device stayed selected, so the current page, and only it, sent its requests again;
    // on a slow machine a cycle of the window's own poll thread may come in between and do the same.
    const int rounds = pages[1]->requestRounds - secondRounds;
    EXPECT_GE(rounds, 1);
    EXPECT_EQ(pages[0]->requestRounds, firstRounds);
    EXPECT_TRUE(first.waitForFrames(rounds, 2s));
    EXPECT_EQ(statusRequestsTo(first, TX), static_cast<size_t>(rounds));
    EXPECT_TRUE(second.frames().empty()) << "a module that is not selected is not opened";
}

TEST_F(MainFrameTest, UnpluggingTheSelectedModuleSelectsTheFirstRemainingOneThenNone)
{
    plug("ttyUSB0");
    sim::ModuleSimulator& second = plug("ttyUSB1");
    openMainFrame();
    showPage(pages[0]);
    manager->refreshDevices();
    ASSERT_EQ(selectedPort(), ports.port("ttyUSB0"));

    unplug("ttyUSB0");
    pollOnce();

    EXPECT_EQ(items(), std::vector<std::string>{ports.port("ttyUSB1")});
    EXPECT_EQ(selectedPort(), ports.port("ttyUSB1"));
    EXPECT_EQ(choice()->GetSelection(), 0);
    EXPECT_TRUE(second.waitForFrames(1, 2s));
    EXPECT_GE(statusRequestsTo(second, TX), 1u) << "more when the window's own poll thread came in between";
    EXPECT_TRUE(spinUntil([&] { return pages[0]->shown == manager->getSelectedDevice(); }, 5s));

    unplug("ttyUSB1");
    pollOnce();

    EXPECT_EQ(manager->getSelectedDevice(), nullptr);
    EXPECT_TRUE(noDevicesLabel()->IsShown());
    EXPECT_FALSE(choice()->IsShown());
    EXPECT_TRUE(spinUntil([&] { return pages[0]->shown == nullptr; }, 5s));
}

TEST_F(MainFrameTest, ADeviceWhosePortCannotBeOpenedIsReportedAndLeftUnselected)
{
    const std::string broken = ports.plug("ttyUSB0", "/nonexistent/orva-port");
    sim::ModuleSimulator& module = plug("ttyUSB1");
    openMainFrame();
    showPage(pages[0]);

    // The first device of a new list is selected at once; it does not open.
    MessageSeen seen;
    wxTEST_DIALOG(manager->refreshDevices(), AnswerMessage(seen));
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.message, wxString("Could not open device " + broken + "!"));
    EXPECT_EQ(seen.caption, "Message");
    EXPECT_TRUE(seen.style & wxICON_EXCLAMATION);
    EXPECT_EQ(items(), (std::vector<std::string>{broken, ports.port("ttyUSB1")}));
    EXPECT_EQ(choice()->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(manager->getSelectedDevice(), nullptr);

    choose(1);
    EXPECT_EQ(selectedPort(), ports.port("ttyUSB1"));
    EXPECT_EQ(choice()->GetSelection(), 1);
    ASSERT_TRUE(module.waitForFrames(1, 2s));

    // Choosing the selected device again changes nothing and sends nothing.
    const size_t sent = module.frames().size();
    const int rounds = pages[0]->requestRounds;
    choose(1);
    EXPECT_EQ(selectedPort(), ports.port("ttyUSB1"));
    EXPECT_EQ(pages[0]->requestRounds, rounds);
    EXPECT_EQ(module.frames().size(), sent);

    // Choosing the broken one closes the selected device first: nothing is selected afterwards.
    MessageSeen again;
    wxTEST_DIALOG(choose(0), AnswerMessage(again));
    EXPECT_EQ(again.message, wxString("Could not open device " + broken + "!"));
    EXPECT_EQ(choice()->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(manager->getSelectedDevice(), nullptr);
    EXPECT_TRUE(spinUntil([&] { return pages[0]->shown == nullptr; }, 5s));
}

TEST_F(MainFrameTest, BusyModePausesPollingAndLeavesOnlyTheCurrentPage)
{
    openMainFrame({"First", "Second", "Third"});
    manager->refreshDevices();
    showPage(pages[1]);

    // A transfer's worker enters busy mode.
    std::thread([this] { mainFrame->setBusy(true); }).join();
    guitest::flushEvents(mainFrame);
    EXPECT_FALSE(choice()->IsEnabled());
    ASSERT_EQ(host->GetPageCount(), 1u);
    EXPECT_EQ(host->GetPageText(0), "Second");
    EXPECT_EQ(host->getCurrentTab(), pages[1]);

    // A module plugged in now is not found: no poll runs while busy, however long it lasts.
    plug("ttyUSB0");
    EXPECT_FALSE(spinUntil([&] { return !selectedPort().empty(); }, 6s));

    // The completion handler leaves busy mode on the GUI thread.
    mainFrame->setBusy(false);
    EXPECT_TRUE(choice()->IsEnabled());
    ASSERT_EQ(host->GetPageCount(), ownPages + 3);
    EXPECT_EQ(host->GetPageText(0), "Hardware Info");
    EXPECT_EQ(host->GetPageText(ownPages), "First");
    EXPECT_EQ(host->GetPageText(ownPages + 1), "Second");
    EXPECT_EQ(host->GetPageText(ownPages + 2), "Third");
    EXPECT_EQ(host->GetSelection(), static_cast<int>(ownPages + 1));

    // The period has long passed: the next poll follows at once, not a whole period later.
    const Clock::time_point left = Clock::now();
    EXPECT_TRUE(spinUntil([&] { return !selectedPort().empty(); }, 10s));
    EXPECT_LT(Clock::now() - left, 2500ms);
}

TEST_F(MainFrameTest, LeavingBusyModeBeforeTheWorkersHandOverHasRunLeavesTheWindowUsable)
{
    openMainFrame({"First", "Second", "Third"});
    manager->refreshDevices();

    // The worker's entry is still queued for the GUI thread when its completion is handled.
    std::thread([this] { mainFrame->setBusy(true); }).join();
    mainFrame->setBusy(false);
    guitest::flushEvents(mainFrame);

    EXPECT_TRUE(choice()->IsEnabled());
    EXPECT_EQ(host->GetPageCount(), ownPages + 3);

    // And the next transfer locks the window as usual.
    mainFrame->setBusy(true);
    EXPECT_FALSE(choice()->IsEnabled());
    EXPECT_EQ(host->GetPageCount(), 1u);
    mainFrame->setBusy(false);
    EXPECT_EQ(host->GetPageCount(), ownPages + 3);
}

TEST_F(MainFrameTest, ClosingWhileThePollThreadSleepsIsPromptAndNoReplyReachesAPageAfterwards)
{
    sim::ModuleSimulator& module = plug("ttyUSB0");
    openMainFrame();
    showPage(pages[0]);
    manager->refreshDevices();
    ASSERT_TRUE(spinUntil([&] { return pages[0]->replies > 0; }, 5s));

    // Status replies keep coming while the window goes.
    std::vector<uint8_t> status(1, 's');
    status.resize(33, 0);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop) {
            module.sendMessage(TX, status);
            std::this_thread::sleep_for(2ms);
        }
    });
    const int before = pages[0]->replies;
    EXPECT_TRUE(spinUntil([&] { return pages[0]->replies > before + 5; }, 5s));

    const Clock::time_point closing = Clock::now();
    closeMainFrame();
    const auto closed = Clock::now() - closing;
    std::this_thread::sleep_for(200ms);
    stop = true;
    sender.join();

    // Within a sleep of the poll thread, not after the rest of its 5 s wait.
    EXPECT_LT(closed, 1s);
    const std::vector<std::string> events = log.all();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "First destroyed");
    // The connection is still open (the manager closes it later) but delivers to nobody.
    EXPECT_NE(manager->getSelectedDevice(), nullptr);
}

// The tool itself, its poll thread included, with a selected module that stops taking output:
// the first request sent to it waits for the line until its write fails.
class StuckLineInTheToolTest : public ToolTest {
protected:
    void start()
    {
        ports.plug("ttyUSB0", stuck.portPath());
        ASSERT_TRUE(app->OnInit());
        window = guitest::findMainWindow();
        ASSERT_NE(window, nullptr);
        choice = dynamic_cast<wxChoice*>(wxWindow::FindWindowByName("choice", window));
        ASSERT_NE(choice, nullptr);
        // The start-up selection's requests have been answered.
        ASSERT_TRUE(spinUntil(
            [&] { return wxWindow::FindWindowByLabel("PCB: 3 HW: 2 Firmware: 270 SN: TX-1001", window) != nullptr; },
            5s));
        stuck.stopReading();
        // Found by the poll thread's first rescan, 5 s in; its requests to the stuck module follow.
        ports.plug("ttyUSB1", other.portPath());
        ASSERT_TRUE(spinUntil([&] { return choice->GetCount() == 2; }, 20s));
    }

    // As the user picks the page's tab; how long that held the GUI thread.
    Clock::duration showPage(const wxString& title)
    {
        TabHost* host = dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", window));
        const std::vector<TabHost::Tab*> tabs = host->getTabs();
        const auto page = std::find_if(tabs.begin(), tabs.end(), [&](TabHost::Tab* t) { return t->getTitle() == title; });
        const Clock::time_point start = Clock::now();
        host->SetSelection(page - tabs.begin());
        const Clock::duration took = Clock::now() - start;
        EXPECT_EQ(host->getCurrentTab(), *page);
        return took;
    }

    // As the user picks an item of the device choice; how long that held the GUI thread.
    Clock::duration choose(int index)
    {
        choice->SetSelection(index);
        wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
        event.SetEventObject(choice);
        event.SetInt(index);
        const Clock::time_point start = Clock::now();
        choice->ProcessWindowEvent(event);
        return Clock::now() - start;
    }

    // As the user clicks "Show Current and Custom VGA-Timings" and closes the dialog at once.
    Clock::duration showTimings()
    {
        wxButton* button =
            dynamic_cast<wxButton*>(wxWindow::FindWindowByLabel("Show Current and Custom VGA-Timings", window));
        if (!button) {
            ADD_FAILURE() << "no custom-timings button";
            return Clock::duration::max();
        }
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        const Clock::time_point start = Clock::now();
        wxTEST_DIALOG(button->ProcessWindowEvent(event), wxExpectDismissableModal<GenericDialog>(wxID_CANCEL));
        return Clock::now() - start;
    }

    std::string txText(int firmware) const
    {
        return "PCB: 3 HW: 2 Firmware: " + std::to_string(firmware) + " SN: TX-1001";
    }

    sim::FakePorts ports;
    sim::ModuleSimulator stuck;
    sim::ModuleSimulator other;
    wxTopLevelWindow* window = nullptr;
    wxChoice* choice = nullptr;
};

// On a stuck line only the first request of a user action waits for the line: the action returns
// after one bound, not after one per request (the custom-timings button took 17.5 s, a page switch
// 3.2 s, selecting the module about 6 s). A module that reads again is shown at the next poll.
TEST_F(StuckLineInTheToolTest, EachActionWaitsOneBoundAtMostAndTheNextPollShowsTheModuleReadingAgain)
{
    guitest::RefuseUnexpectedDialogs refuse;
    ports.plug("ttyUSB0", stuck.portPath());
    ports.plug("ttyUSB1", other.portPath());
    ASSERT_TRUE(app->OnInit());
    window = guitest::findMainWindow();
    ASSERT_NE(window, nullptr);
    choice = dynamic_cast<wxChoice*>(wxWindow::FindWindowByName("choice", window));
    ASSERT_NE(choice, nullptr);
    ASSERT_TRUE(spinUntil([&] { return wxWindow::FindWindowByLabel(txText(270), window) != nullptr; }, 5s));
    // Less than two bounds: one wait for the line at most, with room for slow sanitizer builds on a
    // loaded machine.
    const auto oneAction = 2 * std::chrono::milliseconds(TTY_WRITE_BOUND_MS);

    // Each case starts on a line that has just stopped: its first write waits out the bound.
    showPage("Analog Settings");
    stuck.stopReading();
    EXPECT_LT(showTimings(), oneAction);

    stuck.resumeReading();
    const size_t sent = stuck.frames().size();
    showPage("Hardware Info");
    ASSERT_TRUE(stuck.waitForFrames(sent + 4, 2s)) << "the line takes the page's requests again";
    stuck.stopReading();
    EXPECT_LT(showPage("Analog Settings"), oneAction);

    choose(1);
    ASSERT_TRUE(other.waitForFrames(2, 2s)) << "the other module is selected";
    EXPECT_LT(choose(0), oneAction);
    guitest::flushEvents(window);
    EXPECT_EQ(choice->GetSelection(), 0) << "the stuck module is selected";

    // Back on a page whose requests fail; the module reads again with new firmware, and nothing but
    // the poll thread asks it.
    EXPECT_LT(showPage("Hardware Info"), oneAction);
    stuck.update([](sim::ModuleState& s) {
        _OrvaStatus tx = sim::getRecord<_OrvaStatus>(s.txStatus);
        tx.firmwareVersion = 271;
        sim::putRecord(s.txStatus, tx);
    });
    stuck.resumeReading();
    EXPECT_TRUE(spinUntil([&] { return wxWindow::FindWindowByLabel(txText(271), window) != nullptr; }, 12s));
}

TEST_F(StuckLineInTheToolTest, TheWindowClosesPromptlyWhileAPollCycleWaitsForTheLine)
{
    start();
    wxWeakRef<wxTopLevelWindow> ref(window);
    const Clock::time_point closing = Clock::now();
    window->Close(true);
    ASSERT_TRUE(spinUntil([&] { return !ref; }, 20s));
    // The margin is for slow sanitizer builds on a loaded machine.
    EXPECT_LT(Clock::now() - closing, 3s);
}

TEST_F(StuckLineInTheToolTest, ThePollThreadGoesOnAndFindsTheStuckModuleUnplugged)
{
    start();
    const std::string otherPort = ports.port("ttyUSB1");
    ports.unplug("ttyUSB0");  // gone from discovery; its line stays stuck
    // The next rescan comes after the stuck cycle's writes have failed.
    ASSERT_TRUE(spinUntil([&] { return choice->GetCount() == 1; }, 30s));
    EXPECT_EQ(choice->GetString(0), otherPort);
    EXPECT_TRUE(spinUntil([&] { return choice->GetSelection() == 0; }, 5s));
    // The page's requests now reach the module that was left.
    EXPECT_TRUE(other.waitForFrames(4, 5s));
}

// The tool as the user starts it, with a module whose active input is S-Video: each page shows
// all of its controls, and the window grows for the seven rows of "Analog Settings".
class MainWindowInTheToolTest : public ToolTest {
protected:
    void setInput(uint16_t active)
    {
        module.update([active](sim::ModuleState& s) {
            _OrvaConnectionInfo info = sim::getRecord<_OrvaConnectionInfo>(s.connectionInfo);
            info.activeConnection = active;
            sim::putRecord(s.connectionInfo, info);
        });
    }

    sim::FakePorts ports;
    sim::ModuleSimulator module;
};

TEST_F(MainWindowInTheToolTest, EveryPageShowsAllItsControlsAndTheWindowGrowsForSevenRows)
{
    setInput(0x0020);  // S-Video
    ports.plug("ttyUSB0", module.portPath());
    TabHost* host = startTool();
    ASSERT_NE(host, nullptr);
    wxTopLevelWindow* window = guitest::findMainWindow();
    const wxSize opened = window->GetSize();
    EXPECT_GE(opened.x, 650);
    EXPECT_GE(opened.y, 300);
    ASSERT_TRUE(spinUntil(
        [&] { return wxWindow::FindWindowByLabel("PCB: 3 HW: 2 Firmware: 270 SN: TX-1001", window) != nullptr; }, 5s));
    ASSERT_EQ(host->GetPageCount(), 4u);
    wxWindow* seventhRow = wxWindow::FindWindowByLabel("V Size Adjust:", host->GetPage(1));
    ASSERT_NE(seventhRow, nullptr);

    for (size_t i = 0; i < host->GetPageCount(); ++i) {
        SCOPED_TRACE(host->GetPageText(i).ToStdString());
        if (i > 0) {
            const size_t framesBefore = module.frames().size();
            host->SetSelection(i);
            // The page has asked the module again; its replies are in soon after.
            EXPECT_TRUE(spinUntil([&] { return module.frames().size() > framesBefore; }, 2s));
            guitest::flushEvents(host->GetPage(i));
        }
        if (i == 1) {
            EXPECT_TRUE(spinUntil([&] { return seventhRow->IsShown(); }, 2s));
            // Seven spin controls of about 34 px do not fit 300 px: the window grows, as the
            // toolkit and the window manager carry out its larger minimum.
            EXPECT_TRUE(spinUntil([&] { return window->GetSize().y > opened.y; }, 2s));
        }
        EXPECT_THAT(guitest::cutOffOnceSettled(window), IsEmpty());
    }

    // Back to VGA: three rows fewer, and the window keeps its size.
    const wxSize grown = window->GetSize();
    setInput(0x0010);
    host->SetSelection(1);
    EXPECT_TRUE(spinUntil([&] { return !seventhRow->IsShown(); }, 2s));
    EXPECT_THAT(guitest::cutOffOnceSettled(window), IsEmpty());
    EXPECT_EQ(window->GetSize(), grown);
}

// "Analog Settings" is shown with a VGA input; the module's input then turns to S-Video, and the
// page learns it from an update, not as it is shown: from replies that come late, or from the next
// poll. The window grows for the seven rows all the same.
struct RowsByUpdateCase {
    const char* name;
    int replyDelayMs;     // of the replies with the analog settings and the active input
    bool afterShowing;    // the input turns once the page is shown, else right before
};

class MainWindowRowsByUpdateTest : public MainWindowInTheToolTest,
                                   public ::testing::WithParamInterface<RowsByUpdateCase> {};

TEST_P(MainWindowRowsByUpdateTest, TheWindowGrowsForThem)
{
    const RowsByUpdateCase& c = GetParam();
    setInput(0x0010);  // VGA
    ports.plug("ttyUSB0", module.portPath());
    TabHost* host = startTool();
    ASSERT_NE(host, nullptr);
    wxTopLevelWindow* window = guitest::findMainWindow();
    ASSERT_TRUE(spinUntil(
        [&] { return wxWindow::FindWindowByLabel("PCB: 3 HW: 2 Firmware: 270 SN: TX-1001", window) != nullptr; }, 5s));
    wxWindow* seventhRow = wxWindow::FindWindowByLabel("V Size Adjust:", host->GetPage(1));
    ASSERT_NE(seventhRow, nullptr);

    if (c.replyDelayMs > 0) {
        // Before the input turns, so that every reply that tells of S-Video is late.
        sim::ReplyFault late;
        late.delayMs = c.replyDelayMs;
        for (char letter : {'A', 'C'}) {
            module.setFault(letter, late);
        }
    }
    if (!c.afterShowing) {
        setInput(0x0020);  // S-Video
    }
    host->SetSelection(1);
    guitest::flushEvents(host->GetPage(1));
    ASSERT_FALSE(seventhRow->IsShown()) << "the rows come with an update";
    EXPECT_THAT(guitest::cutOffOnceSettled(window), IsEmpty());
    const wxSize before = window->GetSize();
    if (c.afterShowing) {
        setInput(0x0020);
    }

    EXPECT_TRUE(spinUntil([&] { return seventhRow->IsShown(); }, 10s));
    EXPECT_TRUE(spinUntil([&] { return window->GetSize().y > before.y; }, 2s));
    EXPECT_THAT(guitest::cutOffOnceSettled(window), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowRowsByUpdateTest,
                         ::testing::Values(RowsByUpdateCase{"LateReplies", 1500, false},
                                           RowsByUpdateCase{"NextPoll", 0, true}),
                         [](const ::testing::TestParamInfo<RowsByUpdateCase>& info) { return info.param.name; });

// The client area of a shown window once the X server and the toolkit agree on it and it has
// stayed the same for a while; none when it does not come to rest within a few seconds.
std::optional<std::pair<int, int>> settledClientArea(wxTopLevelWindow* window)
{
    const std::string title = window->GetTitle().ToStdString();
    std::optional<std::pair<int, int>> last;
    Clock::time_point since = Clock::now();
    const bool settled = spinUntil([&] {
        std::optional<std::pair<int, int>> area = managedClientArea(title);
        if (!area || area->first == 0 || wxSize(area->first, area->second) != window->GetClientSize()) {
            area.reset();
        }
        if (area != last) {
            last = area;
            since = Clock::now();
        }
        return last && Clock::now() - since >= 300ms;
    }, 5s);
    return settled ? last : std::nullopt;
}

// The user narrows the window as far as it goes on each page, once every page holds the module's
// data: it stops at the same size on every page, with nothing cut; and it can be enlarged again.
TEST_F(MainWindowInTheToolTest, TheSmallestSizeIsTheSameOnEveryPageAndCutsNothing)
{
    setInput(0x0020);  // S-Video: "Analog Settings" has its seven rows
    ports.plug("ttyUSB0", module.portPath());
    TabHost* host = startTool();
    ASSERT_NE(host, nullptr);
    wxTopLevelWindow* window = guitest::findMainWindow();
    const std::string title = window->GetTitle().ToStdString();
    wxWindow* seventhRow = wxWindow::FindWindowByLabel("V Size Adjust:", host->GetPage(1));
    ASSERT_NE(seventhRow, nullptr);
    for (size_t i : {1, 2, 3, 0}) {
        host->SetSelection(i);
        guitest::flushEvents(host->GetPage(i));
    }
    ASSERT_TRUE(spinUntil([&] { return seventhRow->IsShown(); }, 2s));
    ASSERT_TRUE(spinUntil(
        [&] { return wxWindow::FindWindowByLabel("PCB: 3 HW: 2 Firmware: 270 SN: TX-1001", window) != nullptr; }, 5s));

    std::optional<std::pair<int, int>> smallest;
    for (size_t i = 0; i < host->GetPageCount(); ++i) {
        SCOPED_TRACE(host->GetPageText(i).ToStdString());
        host->SetSelection(i);
        guitest::flushEvents(host->GetPage(i));
        ASSERT_TRUE(resizeAsTheUser(title, 1, 1));
        const std::optional<std::pair<int, int>> area = settledClientArea(window);
        ASSERT_TRUE(area);
        EXPECT_THAT(guitest::cutOffOnceSettled(window), IsEmpty());
        if (!smallest) {
            smallest = area;
            EXPECT_LT(smallest->first, 600) << "the user can make the window narrower than it opened";
        } else {
            EXPECT_EQ(*area, *smallest);
        }
        ASSERT_TRUE(resizeAsTheUser(title, 900, 600));
        EXPECT_EQ(settledClientArea(window), std::make_pair(900, 600)) << "the user can enlarge it";
    }
}

// The tool as the user starts it under a window manager, looked at from its first frame: it opens
// at its own size of 650 x 300 counted with the frame, every tab label whole and nothing cut, and
// keeps that size while the module's data comes in.
struct OpeningCase {
    const char* name;
    bool module;
    uint16_t input;
    int replyDelayMs;
};

class MainWindowOpeningTest : public ToolTest, public ::testing::WithParamInterface<OpeningCase> {
protected:
    sim::FakePorts ports;
    sim::ModuleSimulator module;
};

TEST_P(MainWindowOpeningTest, OpensAtTheToolsSizeWithEveryTabLabelWholeAndKeepsIt)
{
    const OpeningCase& c = GetParam();
    if (c.module) {
        module.update([&c](sim::ModuleState& s) {
            _OrvaConnectionInfo info = sim::getRecord<_OrvaConnectionInfo>(s.connectionInfo);
            info.activeConnection = c.input;
            sim::putRecord(s.connectionInfo, info);
        });
        if (c.replyDelayMs > 0) {
            sim::ReplyFault late;
            late.delayMs = c.replyDelayMs;
            for (char letter : {'S', 'C', 'T'}) {
                module.setFault(letter, late);
            }
        }
        ports.plug("ttyUSB0", module.portPath());
    }
    guitest::FirstFrames firstFrames;  // watches the window from before it can be mapped
    TabHost* host = startTool();
    ASSERT_NE(host, nullptr);
    wxTopLevelWindow* window = guitest::findMainWindow();
    const std::string title = window->GetTitle().ToStdString();

    // The client area as the X server first mapped the window: what the user sees first.
    std::optional<wxSize> first;
    ASSERT_TRUE(spinUntil([&] { return (first = firstFrames.clientArea(window)).has_value(); }, 5s))
        << "the window is mapped";
    const std::optional<std::pair<int, int>> opened = settledClientArea(window);
    ASSERT_TRUE(opened) << "the window manager shows the window";
    const std::optional<std::pair<int, int>> frame = managedFrame(title);
    ASSERT_TRUE(frame);
    const wxSize withFrame(frame->first, frame->second);
    EXPECT_EQ(*first + withFrame, wxSize(650, 300))
        << "client area " << first->x << "x" << first->y << " at the first frame";
    EXPECT_EQ(wxSize(opened->first, opened->second) + withFrame, wxSize(650, 300))
        << "client area " << opened->first << "x" << opened->second << " once settled";
    EXPECT_TRUE(spinUntil([&] { return guitest::tabsNotWhole(host).empty(); }, 2s));
    EXPECT_THAT(guitest::tabsNotWhole(host), IsEmpty());

    if (c.module) {
        ASSERT_TRUE(spinUntil([&] {
            return wxWindow::FindWindowByLabel("PCB: 3 HW: 2 Firmware: 270 SN: TX-1001", window) != nullptr;
        }, 10s));
    }
    EXPECT_THAT(guitest::cutOffOnceSettled(window), IsEmpty());
    EXPECT_EQ(settledClientArea(window), opened) << "the window keeps its size";
    EXPECT_THAT(guitest::tabsNotWhole(host), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowOpeningTest,
                         ::testing::Values(OpeningCase{"NoModule", false, 0, 0},
                                           OpeningCase{"Vga", true, 0x0010, 0},
                                           OpeningCase{"SVideo", true, 0x0020, 0},
                                           OpeningCase{"LateReplies", true, 0x0010, 1500}),
                         [](const ::testing::TestParamInfo<OpeningCase>& info) { return info.param.name; });


}  // namespace
