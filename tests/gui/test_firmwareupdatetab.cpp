// The "Firmware Update" page in the real main window, against simulated modules on
// pseudo-terminals, with firmware packages written here by the toolkit's zip writer. Every
// message box is answered by the test; one it does not expect fails the test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>
#include <wx/wfstream.h>

#include "device/orva_records.h"
#include "device/orvadevicemanager.h"
#include "tests/gui/dialog_answers.h"
#include "tests/gui/firmware_page_view.h"
#include "tests/gui/gui_test.h"
#include "tests/gui/module_swap.h"
#include "tests/gui/tool_test.h"
#include "tests/support/fake_ports.h"
#include "tests/support/fifo.h"
#include "tests/support/module_sim.h"
#include "tests/support/test_packages.h"
#include "ui/mainframe.h"
#include "ui/pages/firmwareupdatetab.h"
#include "ui/widgets/changelogviewer.h"
#include "ui/widgets/tabhost.h"

namespace {

using namespace std::chrono_literals;
using guitest::AnswerMessage;
using guitest::ChooseFile;
using guitest::FileDialogSeen;
using guitest::MessageSeen;
using guitest::spinUntil;

const uint8_t RX = 4;
const uint8_t TX = 5;
const uint32_t FLASH_BASE = 0x800000;

// The simulator's boards (see defaultModuleState): TX PCB 3 on an optical link at firmware 270,
// RX PCB 7 at 268. Images one revision up for each.
const char* const RX_IMAGE = "QUBA-7-Rev-269.rbf";
const char* const TX_IMAGE = "QUCO-3-Rev-271.rbf";

const char* const READY = "Select the firmware file to upload:";
const char* const SUCCESS = "Flash successful - please power cycle ORVA!";
const char* const FAILURE = "An error occurred during flashing!";
const char* const CLOSE_QUESTION =
    "You are currently flashing an ORVA!\nClosing the window will stop the flashing and result in a possible "
    "partially flashed device.\nContinue closing?";

std::string imageBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(random());
    }
    return bytes;
}

// Images stored unless told otherwise, release notes deflated, as packages come.
using ZipItem = sim::PackageEntry;

// A firmware package in a folder of its own, removed with it.
class PackageFolder {
public:
    PackageFolder()
    {
        dir = wxFileName::CreateTempFileName("orva-packages");
        wxRemoveFile(dir);
        wxMkdir(dir);
    }
    ~PackageFolder() { wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE); }

    std::string write(const std::string& name, std::vector<ZipItem> items)
    {
        const std::string path = (dir + "/" + name).ToStdString();
        for (ZipItem& item : items) {
            item.deflate = item.deflate || item.name == "README";
        }
        EXPECT_TRUE(sim::writePackage(path, items));
        return path;
    }

    std::string path(const std::string& name) const { return (dir + "/" + name).ToStdString(); }

    std::string writeText(const std::string& name, const std::string& text)
    {
        const std::string path = (dir + "/" + name).ToStdString();
        wxFFileOutputStream file(path, "wb");
        file.Write(text.data(), text.size());
        return path;
    }

private:
    wxString dir;
};

// A board's flash as the simulator holds it, from the base address on; "gap" when it is not one run.
std::string flashed(const std::map<uint32_t, uint8_t>& flash)
{
    std::string bytes;
    uint32_t next = FLASH_BASE;
    for (const auto& [address, byte] : flash) {
        if (address != next++) {
            return "gap";
        }
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

// Flash chunks, and the acknowledged last chunks of blocks, that reached one board.
size_t flashFrames(const sim::ModuleSimulator& module, uint8_t board, bool acknowledgedOnly = false)
{
    size_t count = 0;
    for (const sim::ReceivedFrame& frame : module.frames()) {
        if (frame.letter() == 'F' && frame.destination() == board &&
            (!acknowledgedOnly || (frame.flags() & ORVA_FLAG_ACK))) {
            ++count;
        }
    }
    return count;
}

// Answers the "Changelog" viewer with Close and notes the text it showed.
class CloseChangeLog : public wxExpectModalBase<ChangeLogViewer, CloseChangeLog> {
public:
    explicit CloseChangeLog(std::vector<std::string>* shown) : shown(shown) {}

protected:
    int OnInvoked(ChangeLogViewer* viewer) const override
    {
        std::string text;
        if (wxTextCtrl* notes = dynamic_cast<wxTextCtrl*>(viewer->FindWindowByName(wxTextCtrlNameStr, viewer))) {
            text = notes->GetValue().ToStdString();
        }
        shown->push_back(viewer->GetTitle().ToStdString() + ": " + text);
        return wxID_CANCEL;
    }

private:
    std::vector<std::string>* shown;
};

// How a flash is shown while it runs, gathered on the GUI thread between events.
struct FlashWatch {
    std::vector<std::string> statusTexts;  // each different text once, in order
    std::vector<int> totalValues;          // each different value once, in order
    bool timeShown = false;
};

class FirmwareUpdateTabTest : public GuiTest, protected guitest::FirmwarePageView {
protected:
    void SetUp() override
    {
        mainFrame = new MainFrame(manager, wxSize(650, 300));
        frameRef = mainFrame;
        host = dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", mainFrame));
        ASSERT_NE(host, nullptr);
        for (TabHost::Tab* candidate : host->getTabs()) {
            if ((tab = dynamic_cast<FirmwareUpdateTab*>(candidate))) {
                break;
            }
        }
        ASSERT_NE(tab, nullptr);
        page = tab;
        mainFrame->Show();
        // As the user picks the page's tab.
        const std::vector<TabHost::Tab*> tabs = host->getTabs();
        host->SetSelection(std::find(tabs.begin(), tabs.end(), tab) - tabs.begin());
        ASSERT_EQ(host->getCurrentTab(), tab);
    }

    void TearDown() override
    {
        if (frameRef) {
            mainFrame->Close(true);
            EXPECT_TRUE(spinUntil([this] { return !frameRef; }));
        }
        delete manager;  // closes the open connection
        GuiTest::TearDown();
    }

    // The first scan, as the application makes it, selects the module; the page asks for the
    // boards' status and becomes ready.
    void selectModule()
    {
        manager->refreshDevices();
        ASSERT_NE(manager->getSelectedDevice(), nullptr);
        ASSERT_TRUE(spinUntil([this] { return status() == READY; }, 5s)) << status();
    }

    wxChoice* deviceChoice() const { return dynamic_cast<wxChoice*>(wxWindow::FindWindowByName("choice", mainFrame)); }

    bool busy() const { return host->GetPageCount() == 1 && !deviceChoice()->IsEnabled(); }

    // Spins until the flash's result message has been answered, noting what the page showed.
    bool waitForResult(const MessageSeen& result, FlashWatch* watch = nullptr, std::chrono::seconds timeout = 20s)
    {
        return spinUntil(
            [&] {
                if (watch && tab->IsShown()) {
                    if (watch->statusTexts.empty() || watch->statusTexts.back() != status()) {
                        watch->statusTexts.push_back(status());
                    }
                    const int total = totalGauge()->GetValue();
                    if (totalGauge()->IsShown() && (watch->totalValues.empty() || watch->totalValues.back() != total)) {
                        watch->totalValues.push_back(total);
                    }
                    watch->timeShown = watch->timeShown || (timeLabel()->IsShown() && !timeText().empty());
                }
                return result.count > 0;
            },
            timeout);
    }

    // Loads the package, answers "Confirm update" with "Start update", and waits for the result.
    void flash(const std::string& path, MessageSeen* confirm, MessageSeen* result)
    {
        auto run = [&] {
            tab->loadFile(path);
            EXPECT_TRUE(waitForResult(*result));
        };
        wxTEST_DIALOG(run(), AnswerMessage(*confirm), AnswerMessage(*result));
    }

    guitest::RefuseUnexpectedDialogs refuse;
    sim::ModuleSimulator module;
    sim::FakePorts ports;
    const std::string port = ports.plug("ttyUSB0", module.portPath());
    PackageFolder packages;
    ORVADeviceManager* manager = new ORVADeviceManager();
    MainFrame* mainFrame = nullptr;
    wxWeakRef<MainFrame> frameRef;
    TabHost* host = nullptr;
    FirmwareUpdateTab* tab = nullptr;
};

TEST_F(FirmwareUpdateTabTest, ViewsFollowTheDeviceAndTheTxStatusOnly)
{
    EXPECT_EQ(tab->getTitle(), "Firmware Update");
    EXPECT_EQ(status(), "A device must be selected");
    EXPECT_TRUE(openButton()->IsShown());
    EXPECT_EQ(openButton()->GetLabel(), "Open file...");
    EXPECT_FALSE(openButton()->IsEnabled());
    EXPECT_EQ(tab->GetDropTarget(), nullptr);
    EXPECT_FALSE(fileGauge()->IsShown());
    EXPECT_FALSE(totalGauge()->IsShown());
    EXPECT_FALSE(timeLabel()->IsShown());
    EXPECT_EQ(fileGauge()->GetRange(), 1000);
    EXPECT_EQ(totalGauge()->GetRange(), 1000);
    EXPECT_TRUE(totalGauge()->HasFlag(wxGA_PROGRESS));
    // With no module nothing is loaded (no message either).
    tab->loadFile(packages.write("p.zip", {{TX_IMAGE, "x"}}));

    // The TX board stays silent: the RX board's reply alone leaves the page waiting.
    module.update([](sim::ModuleState& s) { s.txPresent = false; });
    manager->refreshDevices();
    ASSERT_TRUE(module.waitForFrames(2, 2s));
    std::this_thread::sleep_for(300ms);
    guitest::flushEvents(tab);
    EXPECT_EQ(status(), "Waiting for device data");
    EXPECT_FALSE(openButton()->IsEnabled());
    EXPECT_EQ(tab->GetDropTarget(), nullptr);

    // Now the TX board reports.
    std::vector<uint8_t> reply = {'s'};
    const sim::ModuleState state = module.state();
    reply.insert(reply.end(), state.txStatus.begin(), state.txStatus.end());
    module.sendMessage(TX, reply);
    ASSERT_TRUE(spinUntil([this] { return status() == READY; }, 2s));
    EXPECT_TRUE(openButton()->IsEnabled());
    EXPECT_NE(tab->GetDropTarget(), nullptr);

    // The RX reply was kept all along: a package offers the RX image too.
    MessageSeen confirm;
    const std::string both = packages.write("both.zip", {{RX_IMAGE, "r"}, {TX_IMAGE, "t"}});
    wxTEST_DIALOG(tab->loadFile(both), AnswerMessage(confirm, wxID_CANCEL));
    EXPECT_NE(confirm.message.find("RX-Board: current version 268 - new version 269"), std::string::npos);

    // No module any more.
    manager->selectDevice(nullptr);
    EXPECT_EQ(status(), "A device must be selected");
    EXPECT_FALSE(openButton()->IsEnabled());
    EXPECT_EQ(tab->GetDropTarget(), nullptr);
}

TEST_F(FirmwareUpdateTabTest, RefusedPackagesLeaveThePageReadyForTheNext)
{
    struct Case {
        const char* name;
        std::vector<ZipItem> items;  // empty: a text file, no archive
        const char* message;
        const char* caption;
        long icon;
    };
    const Case cases[] = {
        {"corrupted", {}, "The specified zip does not contain valid files!", "Error", wxICON_ERROR},
        {"two images for one board",
         {{TX_IMAGE, "a"}, {"QUCO-3-Rev-272.rbf", "b"}},
         "The specified zip does not contain valid files!",
         "Error",
         wxICON_ERROR},
        {"nothing newer",
         {{"QUBA-7-Rev-268.rbf", "r"}, {"QUCO-3-Rev-270.rbf", "t"}, {"README", "notes"}},
         "No firmware update available.",
         "Update",
         wxICON_INFORMATION},
        {"images for other boards and kinds only",
         {{"QUBA-8-Rev-1.rbf", "r"}, {"QUCA-3-Rev-1.rbf", "t"}},
         "No firmware update available.",
         "Update",
         wxICON_INFORMATION},
    };
    selectModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.items.empty() ? packages.writeText("broken.zip", "not a zip archive\n")
                                                 : packages.write(std::string(c.name) + ".zip", c.items);
        MessageSeen seen;
        wxTEST_DIALOG(tab->loadFile(path), AnswerMessage(seen, wxID_OK, [this] {
                          EXPECT_FALSE(openButton()->IsEnabled()) << "while the message is up";
                      }));
        EXPECT_EQ(seen.message, c.message);
        EXPECT_EQ(seen.caption, c.caption);
        EXPECT_EQ(seen.style & (wxICON_ERROR | wxICON_INFORMATION), c.icon);
        EXPECT_EQ(status(), READY);
        EXPECT_TRUE(openButton()->IsEnabled());
    }
    EXPECT_EQ(flashFrames(module, RX) + flashFrames(module, TX), 0u);
}

TEST_F(FirmwareUpdateTabTest, FifoChosenAsPackageIsRefusedAtOnceAndTheWindowStillCloses)
{
    selectModule();
    const sim::FifoWithoutWriter fifo(packages.path("x.zip"));

    MessageSeen seen;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point reported;
    auto choose = [&] {
        wxCommandEvent click(wxEVT_BUTTON, openButton()->GetId());
        click.SetEventObject(openButton());
        openButton()->ProcessWindowEvent(click);
    };
    wxTEST_DIALOG(choose(), ChooseFile(fifo.path()),
                  AnswerMessage(seen, wxID_OK, [&] { reported = std::chrono::steady_clock::now(); }));
    EXPECT_EQ(seen.message, "Failed to open the specified file!");
    EXPECT_EQ(seen.caption, "Corrupted zip file");
    EXPECT_TRUE(seen.style & wxICON_ERROR);
    EXPECT_LT(reported - start, 5s) << "at once, not when a writer came";
    EXPECT_EQ(status(), READY);
    EXPECT_TRUE(openButton()->IsEnabled());

    mainFrame->Close(false);
    EXPECT_TRUE(spinUntil([this] { return !frameRef; }, 5s));
}

TEST_F(FirmwareUpdateTabTest, ConfirmationNamesTheImagesRxFirstWithThirtyMinutesEach)
{
    struct Case {
        const char* name;
        std::vector<ZipItem> items;
        const char* text;
    };
    const Case cases[] = {
        {"one image",
         {{TX_IMAGE, "t"}},
         "Firmware update for\n\nTX-Board: current version 270 - new version 271\n\nUpdate process will take up to "
         "30 minutes.\nDo not disconnect RX/TX boards from power."},
        // The archive lists the TX image first.
        {"two images",
         {{"QUCO-3-Rev-200.rbf", "t"}, {"QUBA-7-Rev-269.rbf", "r"}},
         "Firmware update for\n\nRX-Board: current version 268 - new version 269\nTX-Board: current version 270 - new "
         "version 200\n\nUpdate process will take up to 60 minutes.\nDo not disconnect RX/TX boards from power."},
    };
    selectModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageSeen confirm;
        const std::string path = packages.write(std::string(c.name) + ".zip", c.items);
        wxTEST_DIALOG(tab->loadFile(path), AnswerMessage(confirm, wxID_CANCEL));
        EXPECT_EQ(confirm.message, c.text);
        EXPECT_EQ(confirm.caption, "Confirm update");
        // Without release notes: "Start update" and Cancel.
        EXPECT_EQ(confirm.style & (wxOK | wxYES_NO | wxCANCEL | wxICON_QUESTION), wxOK | wxCANCEL | wxICON_QUESTION);
        EXPECT_EQ(confirm.okLabel, "Start update");
        // Cancel writes nothing and leaves the page ready.
        EXPECT_EQ(status(), READY);
        EXPECT_TRUE(openButton()->IsEnabled());
        EXPECT_FALSE(fileGauge()->IsShown());
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(flashFrames(module, RX) + flashFrames(module, TX), 0u);
}

// Status replies 50 ms late: a package loaded anywhere in a poll cycle is offered for both boards,
// from their last replies. A board that has fallen silent is dropped once a whole cycle has passed.
TEST_F(FirmwareUpdateTabTest, WhatIsOfferedDoesNotDependOnWhereThePollCycleIs)
{
    selectModule();
    sim::ReplyFault late;
    late.delayMs = 50;
    module.setFault('S', late);
    const std::string both = packages.write("both.zip", {{RX_IMAGE, "r"}, {TX_IMAGE, "t"}});
    const std::string rxLine = "RX-Board: current version 268 - new version 269\n";
    const std::string txLine = "TX-Board: current version 270 - new version 271\n";
    auto offered = [&] {
        MessageSeen confirm;
        wxTEST_DIALOG(tab->loadFile(both), AnswerMessage(confirm, wxID_CANCEL));
        return confirm.message.ToStdString();
    };
    // A poll cycle on a thread of its own, as the poll thread runs it.
    auto pollCycle = [this] { return std::thread([this] { mainFrame->pollDevice(); }); };

    // Loaded when the RX request has gone out, when the TX request has, and after the cycle.
    for (int round = 0; round < 2; ++round) {
        for (size_t requestsOut : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", point " << requestsOut);
            const size_t before = module.frames().size();
            std::thread poller = pollCycle();
            if (requestsOut < 3) {
                EXPECT_TRUE(module.waitForFrames(before + requestsOut, 2s));
            } else {
                poller.join();
            }
            const std::string text = offered();
            EXPECT_NE(text.find(rxLine), std::string::npos) << text;
            EXPECT_NE(text.find(txLine), std::string::npos) << text;
            if (poller.joinable()) {
                poller.join();
            }
        }
    }

    module.update([](sim::ModuleState& s) { s.rxPresent = false; });
    for (int cycle = 0; cycle < 2; ++cycle) {
        pollCycle().join();
        // The TX reply is in: it has left the module, and the reply to an exchange asked after that
        // comes behind it through the reader.
        ASSERT_TRUE(spinUntil([&] { return module.repliesHeld('S') == 0; }, 5s));
        ASSERT_TRUE(manager->getSelectedDevice()->storeCustomTiming(7, nullptr));
    }
    const std::string text = offered();
    EXPECT_EQ(text.find(rxLine), std::string::npos) << text;
    EXPECT_NE(text.find(txLine), std::string::npos) << text;
}

TEST_F(FirmwareUpdateTabTest, ReleaseNotesCanBeReadAsOftenAsAskedBeforeTheAnswer)
{
    selectModule();
    const std::string path =
        packages.write("notes.zip", {{"README", "Revision 271\n- faster start\n"}, {TX_IMAGE, "t"}});
    MessageSeen first, second, third;
    std::vector<std::string> notesShown;
    wxTEST_DIALOG(tab->loadFile(path), AnswerMessage(first, wxID_NO), CloseChangeLog(&notesShown),
                  AnswerMessage(second, wxID_NO), CloseChangeLog(&notesShown), AnswerMessage(third, wxID_CANCEL));

    EXPECT_EQ(first.style & (wxOK | wxYES_NO | wxCANCEL), wxYES_NO | wxCANCEL);
    EXPECT_EQ(first.yesLabel, "Start update");
    EXPECT_EQ(first.noLabel, "Show release notes");
    EXPECT_EQ(third.message, first.message) << "the same question again";
    ASSERT_EQ(notesShown.size(), 2u);
    EXPECT_EQ(notesShown[0], "Changelog: Revision 271\n- faster start\n");
    EXPECT_EQ(notesShown[1], notesShown[0]);

    EXPECT_EQ(status(), READY);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(flashFrames(module, TX), 0u);

    // Start update after reading them.
    MessageSeen confirm, result;
    auto run = [&] {
        tab->loadFile(path);
        EXPECT_TRUE(waitForResult(result));
    };
    wxTEST_DIALOG(run(), AnswerMessage(confirm, wxID_NO), CloseChangeLog(&notesShown),
                  AnswerMessage(confirm, wxID_YES), AnswerMessage(result, wxID_OK));
    EXPECT_EQ(result.message, SUCCESS);
    EXPECT_EQ(flashed(module.state().txFlash), "t");
}

// Release notes whose header states 4 GB, or that inflate from a few KiB to 32 MiB: the question
// comes all the same, the notes that can be read are shown cut, and the update goes on.
TEST_F(FirmwareUpdateTabTest, ReleaseNotesThatLieOrGoOnLeaveTheUpdateAsItIs)
{
    const std::string line = "- one line of the release notes, over and over\n";
    const std::string image = imageBytes(5000, 12);
    const std::string claimed = packages.write("claimed.zip", {{"README", "0123456789"}, {TX_IMAGE, image}});
    ASSERT_TRUE(sim::claimSize(claimed, "README", 4000000000u, false));
    const std::string bomb =
        packages.write("bomb.zip", {{"README", line, true, 32 * 1024 * 1024 / line.size()}, {TX_IMAGE, image}});
    selectModule();

    struct Case {
        const char* name;
        std::string path;
        bool notes;
    };
    for (const Case& c : {Case{"README stated as 4 GB", claimed, false}, Case{"README bomb", bomb, true}}) {
        SCOPED_TRACE(c.name);
        module.update([](sim::ModuleState& s) { s.txFlash.clear(); });
        MessageSeen confirm, again, result;
        std::vector<std::string> notesShown;
        auto run = [&] {
            tab->loadFile(c.path);
            EXPECT_TRUE(waitForResult(result));
        };
        if (c.notes) {
            wxTEST_DIALOG(run(), AnswerMessage(confirm, wxID_NO), CloseChangeLog(&notesShown),
                          AnswerMessage(again, wxID_YES), AnswerMessage(result, wxID_OK));
            ASSERT_EQ(notesShown.size(), 1u);
            const std::string& shown = notesShown[0];
            EXPECT_EQ(shown.rfind("Changelog: " + line + line, 0), 0u);
            const std::string cut = "\n[The release notes are cut here: only their first 64 KiB are shown.]\n";
            ASSERT_GT(shown.size(), cut.size());
            EXPECT_EQ(shown.substr(shown.size() - cut.size()), cut);
            EXPECT_LT(shown.size(), 70u * 1024u);
        } else {
            // Notes that cannot be read are not offered.
            wxTEST_DIALOG(run(), AnswerMessage(confirm, wxID_OK), AnswerMessage(result, wxID_OK));
            EXPECT_EQ(confirm.style & (wxOK | wxYES_NO), wxOK);
        }
        EXPECT_EQ(confirm.caption, "Confirm update");
        EXPECT_EQ(result.message, SUCCESS);
        EXPECT_TRUE(flashed(module.state().txFlash) == image);
    }
}

// An image that cannot be flashed whole is either not offered, or refused before its first block.
TEST_F(FirmwareUpdateTabTest, ImagesThatCannotBeFlashedWholeWriteNothing)
{
    const std::string kib = imageBytes(1024, 13);
    std::string text;
    while (text.size() < 200000) {
        text += "image line " + std::to_string(text.size() * 7919 % 100003) + "\n";
    }
    const size_t pastBound = FirmwarePackage::MAX_IMAGE_SIZE / kib.size() + 1;

    const std::string empty = packages.write("empty.zip", {{TX_IMAGE, ""}});
    const std::string tooLarge = packages.write("large.zip", {{TX_IMAGE, kib, true, pastBound}});
    const std::string corrupt = packages.write("corrupt.zip", {{TX_IMAGE, text, true}});
    ASSERT_TRUE(sim::damageData(corrupt, TX_IMAGE));
    const std::string statedSmall = packages.write("small.zip", {{TX_IMAGE, kib, true, pastBound}});
    ASSERT_TRUE(sim::claimSize(statedSmall, TX_IMAGE, 4096, false));
    selectModule();
    module.clearFrames();

    struct Case {
        const char* name;
        std::string path;
        bool offered;
    };
    const Case cases[] = {
        {"a 0-byte image", empty, false},
        {"an image above the bound", tooLarge, false},
        {"corrupt deflate data", corrupt, true},
        {"stated small, inflating past the bound", statedSmall, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageSeen confirm, result;
        if (c.offered) {
            flash(c.path, &confirm, &result);
            EXPECT_EQ(result.message, FAILURE);
            EXPECT_EQ(result.caption, "Error");
        } else {
            wxTEST_DIALOG(tab->loadFile(c.path), AnswerMessage(result));
            EXPECT_EQ(result.message, "The specified zip does not contain valid files!");
        }
        EXPECT_EQ(flashFrames(module, TX), 0u) << "not one block written";
        EXPECT_EQ(status(), READY);
        // Nor does a toolkit error logged on the way come up as a window of its own.
        wxLog::FlushActive();
    }
}

TEST_F(FirmwareUpdateTabTest, TwoImagesAreWrittenRxFirstByteForByteUnderBusyMode)
{
    const std::string rxImage = imageBytes(9000, 1);  // three blocks
    const std::string txImage = imageBytes(5000, 2);  // two
    const std::string path = packages.write("update.zip", {{TX_IMAGE, txImage}, {RX_IMAGE, rxImage}});
    selectModule();
    // Each block's acknowledgement a little late, so that the page can be watched.
    sim::ReplyFault slow;
    slow.delayMs = 60;
    module.setFault('F', slow);
    module.clearFrames();

    MessageSeen confirm, result;
    FlashWatch watch;
    bool busyWhileResultShown = false;
    auto run = [&] {
        tab->loadFile(path);
        // Started: the gauges and the time text replace the button, the total one for two images.
        EXPECT_FALSE(openButton()->IsShown());
        EXPECT_TRUE(fileGauge()->IsShown());
        EXPECT_TRUE(totalGauge()->IsShown());
        EXPECT_TRUE(timeLabel()->IsShown());
        EXPECT_EQ(status(), "Uploading....");
        EXPECT_TRUE(waitForResult(result, &watch));
    };
    wxTEST_DIALOG(run(), AnswerMessage(confirm, wxID_OK),
                  AnswerMessage(result, wxID_OK, [&] {
                      busyWhileResultShown = busy();
                      // The controls are back to the idle view under the message.
                      EXPECT_TRUE(openButton()->IsShown());
                      EXPECT_FALSE(fileGauge()->IsShown());
                      EXPECT_FALSE(totalGauge()->IsShown());
                      EXPECT_FALSE(timeLabel()->IsShown());
                      EXPECT_EQ(status(), READY);
                  }));

    EXPECT_EQ(result.message, SUCCESS);
    EXPECT_EQ(result.caption, "Success");
    EXPECT_TRUE(result.style & wxICON_INFORMATION);
    EXPECT_TRUE(busyWhileResultShown) << "busy mode lasts until the result message is closed";
    EXPECT_FALSE(busy());
    EXPECT_TRUE(openButton()->IsEnabled());

    const sim::ModuleState state = module.state();
    EXPECT_TRUE(flashed(state.rxFlash) == rxImage) << "RX flash differs";
    EXPECT_TRUE(flashed(state.txFlash) == txImage) << "TX flash differs";
    // Every RX chunk before the first TX chunk.
    const std::vector<sim::ReceivedFrame> frames = module.frames();
    std::vector<uint8_t> boards;
    for (const sim::ReceivedFrame& frame : frames) {
        if (frame.letter() == 'F' && (boards.empty() || boards.back() != frame.destination())) {
            boards.push_back(frame.destination());
        }
    }
    EXPECT_EQ(boards, (std::vector<uint8_t>{RX, TX}));

    // What the page showed between events, in the order of the flash.
    const std::vector<std::string> shown = {"Uploading....", "Uploading QUBA-7-Rev-269.rbf (1/2)...",
                                            "Uploading QUCO-3-Rev-271.rbf (2/2)...", READY};
    EXPECT_TRUE(std::includes(shown.begin(), shown.end(), watch.statusTexts.begin(), watch.statusTexts.end(),
                              [&shown](const std::string& a, const std::string& b) {
                                  return std::find(shown.begin(), shown.end(), a) <
                                         std::find(shown.begin(), shown.end(), b);
                              }))
        << testing::PrintToString(watch.statusTexts);
    EXPECT_TRUE(std::is_sorted(watch.totalValues.begin(), watch.totalValues.end()));
}

TEST_F(FirmwareUpdateTabTest, OneImageKeepsTheTotalGaugeHiddenAndTheNextFlashStartsAtOnce)
{
    const std::string image = imageBytes(4096 * 2 + 10, 3);
    selectModule();
    MessageSeen confirm, result;
    flash(packages.write("tx.zip", {{TX_IMAGE, image}}), &confirm, &result);
    EXPECT_EQ(result.message, SUCCESS);
    EXPECT_TRUE(flashed(module.state().txFlash) == image);
    const std::string lastEstimate = timeText();
    EXPECT_EQ(lastEstimate.rfind("Approximately ", 0), 0u) << lastEstimate;

    // The module now runs 271; a package with 272 is the next update, started at once.
    module.update([](sim::ModuleState& s) {
        _OrvaStatus tx = sim::getRecord<_OrvaStatus>(s.txStatus);
        tx.firmwareVersion = 271;
        sim::putRecord(s.txStatus, tx);
    });
    tab->onDeviceSelected(manager->getSelectedDevice());
    guitest::flushEvents(tab);
    sim::ReplyFault slow;
    slow.delayMs = 100;
    module.setFault('F', slow);
    MessageSeen confirm2, result2;
    auto run = [&] {
        tab->loadFile(packages.write("tx272.zip", {{"QUCO-3-Rev-272.rbf", image}}));
        EXPECT_FALSE(totalGauge()->IsShown());
        EXPECT_TRUE(fileGauge()->IsShown());
        // Until the first block is written the last flash's estimate stays.
        EXPECT_EQ(timeText(), lastEstimate);
        EXPECT_TRUE(waitForResult(result2));
    };
    wxTEST_DIALOG(run(), AnswerMessage(confirm2, wxID_OK), AnswerMessage(result2, wxID_OK));
    EXPECT_NE(confirm2.message.find("current version 271 - new version 272"), std::string::npos);
    EXPECT_EQ(result2.message, SUCCESS);
}

TEST_F(FirmwareUpdateTabTest, BlockThatKeepsFailingIsRetriedThenAbortedAndNoLaterImageIsWritten)
{
    const std::string path =
        packages.write("update.zip", {{RX_IMAGE, imageBytes(3 * 4096, 4)}, {TX_IMAGE, imageBytes(4096, 5)}});
    selectModule();
    // The first block is taken; every later acknowledgement comes back malformed at once.
    sim::ReplyFault broken;
    broken.skip = 1;
    broken.size = 2;
    module.setFault('F', broken);
    module.clearFrames();

    MessageSeen confirm, retry, abort, result;
    size_t attemptsBeforeRetry = 0;
    // While the question is up, the flash waits and the page shows how far it got: everything the
    // flash handed over before the question is in.
    auto whileAsked = [&] {
        attemptsBeforeRetry = flashFrames(module, RX, true);
        EXPECT_TRUE(busy());
        EXPECT_EQ(status(), "Uploading QUBA-7-Rev-269.rbf (1/2)...");
        EXPECT_EQ(fileGauge()->GetValue(), 333);   // 4096 of 12288
        EXPECT_EQ(totalGauge()->GetValue(), 250);  // 4096 of 16384
        EXPECT_EQ(timeText().rfind("Approximately ", 0), 0u) << timeText();
    };
    auto run = [&] {
        tab->loadFile(path);
        EXPECT_TRUE(waitForResult(result));
    };
    wxTEST_DIALOG(run(), AnswerMessage(confirm, wxID_OK), AnswerMessage(retry, wxID_OK, whileAsked),
                  AnswerMessage(abort, wxID_CANCEL), AnswerMessage(result, wxID_OK));

    EXPECT_EQ(retry.message, "A write to the device failed!");
    EXPECT_EQ(retry.okLabel, "Retry");
    EXPECT_EQ(abort.cancelLabel, "Abort");
    // The good block, three attempts, then three more after Retry.
    EXPECT_EQ(attemptsBeforeRetry, 1u + 3u);
    EXPECT_EQ(flashFrames(module, RX, true), 1u + 3u + 3u);
    EXPECT_EQ(flashFrames(module, TX), 0u) << "no image after the failed one";
    EXPECT_EQ(result.message, FAILURE);
    EXPECT_EQ(result.caption, "Error");
    EXPECT_TRUE(result.style & wxICON_EXCLAMATION);
    EXPECT_FALSE(busy());
    EXPECT_EQ(status(), READY);
}

TEST_F(FirmwareUpdateTabTest, FilesChosenOrDroppedDuringAFlashAreIgnored)
{
    const std::string rxImage = imageBytes(4096, 6);
    const std::string txImage = imageBytes(2 * 4096, 7);
    const std::string path = packages.write("update.zip", {{RX_IMAGE, rxImage}, {TX_IMAGE, txImage}});
    const std::string other = packages.write("other.zip", {{RX_IMAGE, "r"}});
    selectModule();
    // The TX image's second block fails three times: the flash waits at the question meanwhile.
    sim::ReplyFault broken;
    broken.skip = 2;
    broken.count = 3;
    broken.size = 2;
    module.setFault('F', broken);

    MessageSeen confirm, retry, result;
    auto whileFlashing = [&] {
        EXPECT_TRUE(busy());
        EXPECT_EQ(status(), "Uploading QUCO-3-Rev-271.rbf (2/2)...");
        EXPECT_EQ(totalGauge()->GetValue(), 666);  // 8192 of 12288
        // Neither a chosen nor a dropped file raises a question or changes the flash.
        tab->loadFile(other);
        wxDropFilesEvent drop(EVT_FIRMWARE_FILE_DROPPED, 1, new wxString[1]{other});
        tab->ProcessWindowEvent(drop);
    };
    auto run = [&] {
        tab->loadFile(path);
        EXPECT_TRUE(waitForResult(result));
    };
    wxTEST_DIALOG(run(), AnswerMessage(confirm, wxID_OK), AnswerMessage(retry, wxID_OK, whileFlashing),
                  AnswerMessage(result, wxID_OK));
    EXPECT_EQ(result.message, SUCCESS);
    const sim::ModuleState state = module.state();
    EXPECT_TRUE(flashed(state.rxFlash) == rxImage);
    EXPECT_TRUE(flashed(state.txFlash) == txImage);

    // Once the page is ready again a dropped package loads.
    MessageSeen refused;
    wxString* dropped = new wxString[1]{packages.write("old.zip", {{"QUCO-3-Rev-270.rbf", "t"}})};
    auto drop = [&] {
        wxQueueEvent(tab, new wxDropFilesEvent(EVT_FIRMWARE_FILE_DROPPED, 1, dropped));
        EXPECT_TRUE(spinUntil([&] { return refused.count > 0; }, 5s));
    };
    wxTEST_DIALOG(drop(), AnswerMessage(refused, wxID_OK));
    EXPECT_EQ(refused.message, "No firmware update available.");
}

TEST_F(FirmwareUpdateTabTest, ImagesGoOnlyToTheModuleTheyWereChosenFor)
{
    sim::ModuleSimulator second;
    ports.plug("ttyUSB1", second.portPath());
    const std::string path = packages.write("update.zip", {{TX_IMAGE, "t"}});
    selectModule();
    ORVADevice* other = nullptr;
    std::vector<ORVADevice*>& devices = manager->lockDevices();
    for (ORVADevice* device : devices) {
        if (device != manager->getSelectedDevice()) {
            other = device;
        }
    }
    manager->unlockDevices();
    ASSERT_NE(other, nullptr);

    struct Case {
        const char* name;
        ORVADevice* selectedMeanwhile;
    };
    for (const Case& c : {Case{"another module selected", other}, Case{"no module selected", nullptr}}) {
        SCOPED_TRACE(c.name);
        // While "Confirm update" is open, a poll cycle changes the selection.
        MessageSeen confirm, result;
        auto changeSelection = [&] { manager->selectDevice(c.selectedMeanwhile); };
        auto run = [&] {
            tab->loadFile(path);
            EXPECT_TRUE(waitForResult(result));
        };
        wxTEST_DIALOG(run(), AnswerMessage(confirm, wxID_OK, changeSelection), AnswerMessage(result, wxID_OK));
        EXPECT_EQ(result.message, FAILURE);
        EXPECT_EQ(flashFrames(module, TX) + flashFrames(second, TX), 0u);
        EXPECT_FALSE(busy());

        // Back to the first module for the next case.
        manager->refreshDevices();
        mainFrame->selectDeviceIndex(0);
        ASSERT_TRUE(spinUntil([this] { return status() == READY; }, 5s));
    }
}

// Module A (the fixture's, on ttyUSB0) is selected when the user clicks "Open file..."; while the
// file dialog is open A is unplugged and the scan selects module B, whose TX board runs 301. The
// package was taken for A: it is neither read for B nor offered to it (a "Confirm update" would
// fail the test as an unexpected dialog), and the page stays as if no package had been taken.
class FirmwareSwapTest : public FirmwareUpdateTabTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FirmwareSwapTest, APackageTakenForOneModuleIsNotOfferedToTheNextSelected)
{
    const bool samePort = GetParam();
    sim::ModuleSimulator other;
    other.update([](sim::ModuleState& s) {
        _OrvaStatus status = sim::getRecord<_OrvaStatus>(s.txStatus);
        status.firmwareVersion = 301;
        sim::putRecord(s.txStatus, status);
    });
    if (!samePort) {
        ports.plug("ttyUSB1", other.portPath());
    }
    const std::string path = packages.write("update.zip", {{TX_IMAGE, imageBytes(4096, 3)}});
    selectModule();
    ASSERT_EQ(manager->getSelectedDevice()->getPort(), port);

    auto clickOpen = [&] {
        wxCommandEvent click(wxEVT_BUTTON, openButton()->GetId());
        click.SetEventObject(openButton());
        openButton()->ProcessWindowEvent(click);
    };
    auto swap = [&] {
        guitest::swapSelectedModule(mainFrame, *manager, ports, "ttyUSB0", module, other, samePort);
        // B's status is in: the package could be read for B now.
        ASSERT_TRUE(spinUntil([this] { return status() == READY; }, 5s)) << status();
    };
    wxTEST_DIALOG(clickOpen(), ChooseFile(path, nullptr, swap));

    guitest::flushEvents(tab);
    EXPECT_EQ(flashFrames(other, TX) + flashFrames(other, RX), 0u);
    EXPECT_EQ(flashFrames(module, TX) + flashFrames(module, RX), 0u);
    EXPECT_EQ(status(), READY);
    EXPECT_TRUE(openButton()->IsShown());
    EXPECT_TRUE(openButton()->IsEnabled());
    EXPECT_FALSE(fileGauge()->IsShown());
    EXPECT_FALSE(busy());

    // Taken afresh, the package is read for B.
    MessageSeen confirm;
    wxTEST_DIALOG(clickOpen(), ChooseFile(path), AnswerMessage(confirm, wxID_CANCEL));
    EXPECT_NE(confirm.message.find("TX-Board: current version 301 - new version 271"), wxString::npos)
        << confirm.message;
}

INSTANTIATE_TEST_SUITE_P(, FirmwareSwapTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SamePort" : "OtherPort";
                         });

TEST_F(FirmwareUpdateTabTest, CloseGuardNoKeepsTheFlashYesStopsItAndClosesPromptly)
{
    const std::string image = imageBytes(40 * 4096, 7);
    const std::string path = packages.write("update.zip", {{TX_IMAGE, image}, {RX_IMAGE, imageBytes(4096, 8)}});
    selectModule();
    sim::ReplyFault slow;
    slow.delayMs = 100;
    module.setFault('F', slow);
    MessageSeen confirm;
    wxTEST_DIALOG(tab->loadFile(path), AnswerMessage(confirm, wxID_OK));
    ASSERT_TRUE(spinUntil([&] { return flashFrames(module, TX, true) >= 2; }, 10s));

    // No: the window stays and the flash goes on.
    MessageSeen no;
    wxTEST_DIALOG(EXPECT_FALSE(mainFrame->Close()), AnswerMessage(no, wxID_NO));
    EXPECT_EQ(no.message, CLOSE_QUESTION);
    EXPECT_EQ(no.caption, "Confirm");
    EXPECT_EQ(no.style & (wxYES_NO | wxICON_QUESTION), wxYES_NO | wxICON_QUESTION);
    const size_t blocks = flashFrames(module, TX, true);
    EXPECT_TRUE(spinUntil([&] { return flashFrames(module, TX, true) > blocks + 2; }, 5s));
    ASSERT_TRUE(frameRef);

    // Yes: the window goes after the block in progress; the image stays unfinished.
    MessageSeen yes;
    auto closeYes = [&] {
        mainFrame->Close();
        EXPECT_TRUE(spinUntil([&] { return !frameRef; }, 5s));
    };
    wxTEST_DIALOG(closeYes(), AnswerMessage(yes, wxID_YES));
    EXPECT_EQ(yes.message, CLOSE_QUESTION);
    const size_t written = flashFrames(module, TX, true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(flashFrames(module, TX, true), written) << "nothing is written after the window has gone";
    EXPECT_LT(module.state().txFlash.size(), image.size());

    // No lock of the device layer is left held: the device closes.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        delete manager;
        manager = nullptr;
        closed = true;
    });
    EXPECT_TRUE(spinUntil([&] { return closed.load(); }, 5s));
    closer.join();
}

TEST_F(FirmwareUpdateTabTest, OpenRetryQuestionCountsAsAbortWhenTheWindowGoes)
{
    const std::string path = packages.write("update.zip", {{RX_IMAGE, imageBytes(4096, 9)}, {TX_IMAGE, "t"}});
    selectModule();
    sim::ReplyFault broken;
    broken.size = 2;
    module.setFault('F', broken);
    module.clearFrames();
    MessageSeen confirm;
    wxTEST_DIALOG(tab->loadFile(path), AnswerMessage(confirm, wxID_OK));

    // The third failed attempt hands the question to the GUI thread, which has not shown it yet
    // when the window is closed for good.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (flashFrames(module, RX, true) < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(flashFrames(module, RX, true), 3u);
    std::this_thread::sleep_for(100ms);
    mainFrame->Close(true);
    EXPECT_TRUE(spinUntil([&] { return !frameRef; }, 5s));

    EXPECT_EQ(flashFrames(module, RX, true), 3u) << "no further attempt: Abort";
    EXPECT_EQ(flashFrames(module, TX), 0u);
}

struct SilentModuleCase {
    const char* name;
    int silentFrom;       // acknowledgements given before the module goes silent
    int silentCount;      // how many it then leaves out; -1: all
    size_t framesBefore;  // flash frames received when the window is closed
    size_t acknowledged;  // acknowledged chunks sent in all
    std::chrono::milliseconds settle;  // from the last of those frames to the close
};

void PrintTo(const SilentModuleCase& c, std::ostream* os)
{
    *os << c.name;
}

class FirmwareUpdateCloseTest : public FirmwareUpdateTabTest, public ::testing::WithParamInterface<SilentModuleCase> {
protected:
    // The module selected and silent as the case says; the package of one three-block image.
    std::string silentModule()
    {
        const SilentModuleCase& c = GetParam();
        const std::string path = packages.write("update.zip", {{TX_IMAGE, imageBytes(3 * 4096, 10)}});
        selectModule();
        sim::ReplyFault silent;
        silent.skip = c.silentFrom;
        silent.count = c.silentCount;
        silent.drop = true;
        module.setFault('F', silent);
        module.clearFrames();
        return path;
    }
};

TEST_P(FirmwareUpdateCloseTest, ClosingWhileTheFlashWaitsForTheModuleIsPrompt)
{
    const SilentModuleCase& c = GetParam();
    const std::string path = silentModule();
    MessageSeen confirm;
    wxTEST_DIALOG(tab->loadFile(path), AnswerMessage(confirm, wxID_OK));
    ASSERT_TRUE(spinUntil([&] { return flashFrames(module, TX) == c.framesBefore; }, 15s));
    std::this_thread::sleep_for(c.settle);

    const auto closing = std::chrono::steady_clock::now();
    mainFrame->Close(true);
    ASSERT_TRUE(spinUntil([&] { return !frameRef; }, 20s));
    // The margin is for slow sanitizer builds on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s) << "the close waited for the module";
    EXPECT_EQ(flashFrames(module, TX, true), c.acknowledged) << "no attempt after the stop";
    EXPECT_EQ(flashFrames(module, TX), c.framesBefore) << "no chunk after the stop";
}

const SilentModuleCase silentModuleCases[] = {
    // The second block waits for its acknowledgement.
    SilentModuleCase{"WaitingForAnAcknowledgement", 1, -1, 2 * 86, 2, 200ms},
    // The first block's went missing: once its 6 s time-out has passed, its retry waits for it
    // to come late before the block's first chunk.
    SilentModuleCase{"WaitingForALateAcknowledgementBeforeARetry", 0, 1, 86, 1, 6500ms},
};

std::string silentModuleCaseName(const ::testing::TestParamInfo<SilentModuleCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(, FirmwareUpdateCloseTest, ::testing::ValuesIn(silentModuleCases), silentModuleCaseName);

// The module is unplugged instead: the wait ends with the line, so the question comes at once, and
// a retry fails at once.
class FirmwareUpdateUnplugTest : public FirmwareUpdateCloseTest {};

TEST_P(FirmwareUpdateUnplugTest, UnpluggingWhileTheFlashWaitsAsksAtOnceAndARetryFailsAtOnce)
{
    const SilentModuleCase& c = GetParam();
    const std::string path = silentModule();

    MessageSeen confirm, retry, again, result;
    using Clock = std::chrono::steady_clock;
    Clock::time_point unplugged, asked, askedAgain;
    auto run = [&] {
        tab->loadFile(path);
        ASSERT_TRUE(spinUntil([&] { return flashFrames(module, TX) == c.framesBefore; }, 15s));
        std::this_thread::sleep_for(c.settle);
        module.hangUp();
        unplugged = Clock::now();
        EXPECT_TRUE(waitForResult(result, nullptr, 90s));
    };
    wxTEST_DIALOG(run(), AnswerMessage(confirm, wxID_OK),
                  AnswerMessage(retry, wxID_OK, [&] { asked = Clock::now(); }),
                  AnswerMessage(again, wxID_CANCEL, [&] { askedAgain = Clock::now(); }),
                  AnswerMessage(result, wxID_OK));

    EXPECT_EQ(retry.caption, "Write failed");
    EXPECT_LT(asked - unplugged, 2s) << "the flash waited for a module that is gone";
    EXPECT_EQ(again.caption, "Write failed");
    EXPECT_LT(askedAgain - asked, 1s) << "the retry waited";
    EXPECT_EQ(result.message, FAILURE);
    EXPECT_FALSE(busy());
}

INSTANTIATE_TEST_SUITE_P(, FirmwareUpdateUnplugTest, ::testing::ValuesIn(silentModuleCases), silentModuleCaseName);

// The tool as it starts: a package chosen in the page's file dialog reaches the simulated module.
class FirmwareUpdateInTheToolTest : public ToolTest, protected guitest::FirmwarePageView {
protected:
    guitest::RefuseUnexpectedDialogs refuse;
    sim::ModuleSimulator module;
    sim::FakePorts ports;
    PackageFolder packages;
};

TEST_F(FirmwareUpdateInTheToolTest, PackageChosenInTheFileDialogIsFlashed)
{
    const std::string rxImage = imageBytes(5000, 10);
    const std::string txImage = imageBytes(7000, 11);
    const std::string path = packages.write("update.zip", {{RX_IMAGE, rxImage}, {TX_IMAGE, txImage}});
    ports.plug("ttyUSB0", module.portPath());
    TabHost* host = startTool();
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->GetPageText(host->GetPageCount() - 1), "Firmware Update");
    host->SetSelection(host->GetPageCount() - 1);
    page = host->GetCurrentPage();
    ASSERT_TRUE(spinUntil([this] { return status() == READY; }, 5s)) << status();

    FileDialogSeen chosen;
    MessageSeen confirm, result;
    auto choose = [&] {
        wxCommandEvent click(wxEVT_BUTTON, openButton()->GetId());
        click.SetEventObject(openButton());
        openButton()->ProcessWindowEvent(click);
        EXPECT_TRUE(spinUntil([&] { return result.count > 0; }));
    };
    wxTEST_DIALOG(choose(), ChooseFile(path, &chosen), AnswerMessage(confirm, wxID_OK),
                  AnswerMessage(result, wxID_OK));
    EXPECT_EQ(chosen.directory, "/");
    EXPECT_EQ(chosen.filename, "");
    EXPECT_EQ(chosen.wildcard, "*.zip");
    EXPECT_TRUE(chosen.style & wxFD_OPEN);
    EXPECT_TRUE(chosen.style & wxFD_FILE_MUST_EXIST);
    EXPECT_EQ(result.message, SUCCESS);
    const sim::ModuleState state = module.state();
    EXPECT_TRUE(flashed(state.rxFlash) == rxImage);
    EXPECT_TRUE(flashed(state.txFlash) == txImage);
}

}  // namespace
