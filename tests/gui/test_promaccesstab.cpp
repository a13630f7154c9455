// The "Backup/Restore" page in the tool's main window, against a simulated module on a
// pseudo-terminal: its views, the file and question dialogs (answered through the toolkit's
// testing hook), and whole transfers checked byte for byte at the simulator's PROM.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/mstream.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/testing.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include "device/orva_records.h"
#include "device/orvadevicemanager.h"
#include "tests/gui/dialog_answers.h"
#include "tests/gui/gui_test.h"
#include "tests/gui/module_swap.h"
#include "tests/gui/tool_test.h"
#include "tests/support/fake_ports.h"
#include "tests/support/fifo.h"
#include "tests/support/module_sim.h"
#include "ui/mainframe.h"
#include "ui/pages/promaccesstab.h"
#include "ui/widgets/filedroptarget.h"
#include "ui/widgets/tabhost.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using guitest::AnswerMessage;
using guitest::ChooseFile;
using guitest::FileDialogSeen;
using guitest::MessageSeen;
using guitest::spinUntil;

const char* const CLOSE_QUESTION =
    "You are currently restoring the programmable readonly memory of the device!\nClosing the window will stop "
    "this process and result in a possible partially restored prom.\nContinue closing?";

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes pattern(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + seed);
    }
    return bytes;
}

Bytes prom(const sim::ModuleSimulator& module)
{
    const sim::ModuleState state = module.state();
    return Bytes(state.prom.begin(), state.prom.end());
}

size_t framesWithLetter(const sim::ModuleSimulator& module, char letter)
{
    size_t count = 0;
    for (const sim::ReceivedFrame& frame : module.frames()) {
        count += frame.letter() == letter;
    }
    return count;
}

void setTxStatus(sim::ModuleSimulator& module, uint16_t firmware, const char* serial)
{
    module.update([=](sim::ModuleState& s) {
        _OrvaStatus status = sim::getRecord<_OrvaStatus>(s.txStatus);
        status.firmwareVersion = firmware;
        memset(status.serial, 0, sizeof status.serial);
        memcpy(status.serial, serial, strnlen(serial, sizeof status.serial));  // 20 characters leave no NUL
        sim::putRecord(s.txStatus, status);
    });
}

// The files in a folder, by name.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

ino_t inode(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// While it lives, the calling thread, and each thread it starts meanwhile, meets the files'
// permission bits, and a sticky folder's rule, as their owner does. Root passes them through three
// capabilities, and the tests run as root in CI, where no write would ever be refused; they are
// taken out of the thread's effective set and put back at the end. Where the thread has none of
// them, nothing changes.
class OwnerPermissionsOnly {
public:
    OwnerPermissionsOnly()
    {
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;  // this thread alone
        saved = syscall(SYS_capget, &header, before) == 0;
        if (!saved) {
            ADD_FAILURE() << "capget";
            return;
        }
        __user_cap_data_struct reduced[2] = {before[0], before[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        EXPECT_EQ(syscall(SYS_capset, &header, reduced), 0) << "capset";
    }
    ~OwnerPermissionsOnly()
    {
        if (saved) {
            EXPECT_EQ(syscall(SYS_capset, &header, before), 0) << "capset";
        }
    }

private:
    __user_cap_header_struct header{};
    __user_cap_data_struct before[2]{};
    bool saved = false;
};

// The page's controls as the user sees them, in the order of its column.
class PromPageView {
protected:
    wxWindow* control(size_t index) const
    {
        wxSizer* column = page->GetSizer()->GetItem(size_t(0))->GetSizer();
        return column->GetItem(index)->GetWindow();
    }
    wxWindow* statusLabel() const { return control(0); }
    wxButton* backupButton() const { return dynamic_cast<wxButton*>(control(1)); }
    wxButton* restoreButton() const { return dynamic_cast<wxButton*>(control(2)); }
    wxGauge* progressGauge() const { return dynamic_cast<wxGauge*>(control(3)); }
    wxWindow* progressLabel() const { return control(4); }

    bool ready() const
    {
        return !statusLabel()->IsShown() && backupButton()->IsEnabled() && restoreButton()->IsEnabled();
    }

    bool transferShown() const
    {
        return !backupButton()->IsShown() && !restoreButton()->IsShown() && progressGauge()->IsShown() &&
               progressLabel()->IsShown();
    }

    bool idleControlsShown() const
    {
        return backupButton()->IsShown() && restoreButton()->IsShown() && !progressGauge()->IsShown() &&
               !progressLabel()->IsShown();
    }

    // As the user clicks it: only a shown, enabled button does anything.
    void click(wxButton* button)
    {
        ASSERT_TRUE(button->IsShown() && button->IsEnabled()) << button->GetLabel();
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    }

    // As the page's drop target hands over one ".bin" file; handled before this returns.
    void drop(const fs::path& path)
    {
        wxDropFilesEvent event(EVT_PROM_FILE_DROPPED, 1, new wxString[1]{wxString(path.string())});
        page->ProcessWindowEvent(event);
    }

    PromAccessTab* page = nullptr;
};

// Makes the page believe the toolkit could not start a thread.
class ThreadlessPromTab : public PromAccessTab {
public:
    using PromAccessTab::PromAccessTab;

protected:
    bool runPromThread() override { return false; }
};

// As a poll cycle under way when the transfer starts would: the module is deselected just before
// the PROM thread runs.
class DeselectingPromTab : public PromAccessTab {
public:
    DeselectingPromTab(wxWindow* parent, ORVADeviceManager* manager) : PromAccessTab(parent, manager), manager(manager)
    {
    }

protected:
    bool runPromThread() override
    {
        manager->selectDevice(nullptr);
        return PromAccessTab::runPromThread();
    }

private:
    ORVADeviceManager* manager;
};

class PromAccessTabTest : public GuiTest, protected PromPageView {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/orva-prom-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;

        mainFrame = new MainFrame(manager.get(), wxSize(650, 300));
        frameRef = mainFrame;
        host = dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", mainFrame));
        ASSERT_NE(host, nullptr);
        for (TabHost::Tab* tab : host->getTabs()) {
            if (auto* found = dynamic_cast<PromAccessTab*>(tab)) {
                page = found;
            }
        }
        ASSERT_NE(page, nullptr);
        mainFrame->Show();
    }

    void TearDown() override
    {
        if (frameRef) {
            mainFrame->Close(true);
            EXPECT_TRUE(spinUntil([this] { return !frameRef; }));
        }
        manager.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        GuiTest::TearDown();
    }

    void showPage()
    {
        const std::vector<TabHost::Tab*> tabs = host->getTabs();
        host->SetSelection(std::find(tabs.begin(), tabs.end(), page) - tabs.begin());
        ASSERT_EQ(host->getCurrentTab(), page);
    }

    // The first scan, as the tool makes it at its start: the module is selected.
    void selectModule()
    {
        manager->refreshDevices();
        ASSERT_NE(manager->getSelectedDevice(), nullptr);
    }

    // Shows the page with the module selected, and waits for the TX board's answer.
    void openReadyPage()
    {
        selectModule();
        showPage();
        ASSERT_TRUE(spinUntil([this] { return ready(); }, 10s)) << statusLabel()->GetLabel();
    }

    wxChoice* deviceChoice() const
    {
        return dynamic_cast<wxChoice*>(wxWindow::FindWindowByName("choice", mainFrame));
    }

    bool busy() const { return !deviceChoice()->IsEnabled() && host->GetPageCount() == 1; }

    // Runs the code; a transfer it starts is over and its result message closed when it returns.
    void untilResult(const std::function<void()>& code, MessageSeen& result, std::chrono::milliseconds timeout = 20s)
    {
        const int before = result.count;
        code();
        EXPECT_TRUE(spinUntil([&] { return result.count > before; }, timeout)) << "no result message";
    }

    // The files in the test folder, by name.
    std::vector<std::string> files() const { return namesIn(dir); }

    sim::ModuleSimulator module;
    sim::FakePorts ports;
    const std::string port = ports.plug("ttyUSB0", module.portPath());
    std::unique_ptr<ORVADeviceManager> manager = std::make_unique<ORVADeviceManager>();
    MainFrame* mainFrame = nullptr;
    wxWeakRef<wxFrame> frameRef;
    TabHost* host = nullptr;
    fs::path dir;
};

TEST_F(PromAccessTabTest, ViewsFollowTheSelectionAndTheTxReplyAndOnlyAReadyPageTakesDrops)
{
    EXPECT_EQ(page->getTitle(), "Backup/Restore");
    EXPECT_EQ(host->GetPageText(host->FindPage(page)), "Backup/Restore");
    EXPECT_EQ(backupButton()->GetLabel(), "Backup settings and custom timings from device");
    EXPECT_EQ(restoreButton()->GetLabel(), "Restore settings and custom timings to device");
    EXPECT_EQ(progressGauge()->GetRange(), 1000);

    // No device.
    showPage();
    EXPECT_EQ(statusLabel()->GetLabel(), "A device must be selected");
    EXPECT_TRUE(statusLabel()->IsShown());
    EXPECT_TRUE(idleControlsShown());
    EXPECT_FALSE(backupButton()->IsEnabled());
    EXPECT_FALSE(restoreButton()->IsEnabled());
    EXPECT_EQ(page->GetDropTarget(), nullptr);

    // A module whose TX board does not answer; an RX status reply, and a TX reply of another
    // kind, do not make the page ready.
    module.update([](sim::ModuleState& s) { s.txPresent = false; });
    selectModule();
    ASSERT_TRUE(module.waitForFrames(1, 2s));
    std::vector<uint8_t> status(1, 's');
    status.resize(33, 0);
    module.sendMessage(4, status);
    std::vector<uint8_t> connection(1, 'c');
    connection.resize(21, 0);
    module.sendMessage(5, connection);
    std::this_thread::sleep_for(300ms);
    guitest::flushEvents(page);
    EXPECT_EQ(statusLabel()->GetLabel(), "Waiting for device data");
    EXPECT_TRUE(statusLabel()->IsShown());
    EXPECT_FALSE(backupButton()->IsEnabled());
    EXPECT_FALSE(restoreButton()->IsEnabled());
    EXPECT_EQ(page->GetDropTarget(), nullptr);

    // The TX board answers: ready, with a ".bin" drop target.
    module.update([](sim::ModuleState& s) { s.txPresent = true; });
    page->onDeviceSelected(manager->getSelectedDevice());
    ASSERT_TRUE(spinUntil([this] { return ready(); }, 10s));
    EXPECT_TRUE(idleControlsShown());
    wxDropTarget* target = page->GetDropTarget();
    ASSERT_NE(dynamic_cast<FileDropTarget*>(target), nullptr);

    // A poll cycle asks again but leaves the view; the answer keeps the same drop target.
    page->onDeviceSelected(manager->getSelectedDevice());
    EXPECT_TRUE(ready());
    std::this_thread::sleep_for(200ms);
    guitest::flushEvents(page);
    EXPECT_TRUE(ready());
    EXPECT_EQ(page->GetDropTarget(), target);

    // Deselected: the drop target goes, and a dropped file no longer starts anything.
    ASSERT_TRUE(manager->selectDevice(nullptr));
    EXPECT_EQ(statusLabel()->GetLabel(), "A device must be selected");
    EXPECT_FALSE(backupButton()->IsEnabled());
    EXPECT_EQ(page->GetDropTarget(), nullptr);
    const fs::path file = dir / "image.bin";
    writeFile(file, pattern(16, 1));
    drop(file);  // a question would fail the test as an unexpected dialog
}

TEST_F(PromAccessTabTest, DefaultBackupNameAndTheSaveDialog)
{
    struct Case {
        uint16_t firmware;
        const char* serial;
        const char* name;
    };
    const Case cases[] = {
        {258, "A1234", "orva-tx-258-A1234.bin"},
        {0, "", "orva-tx-0-.bin"},
        {65535, "SN 7", "orva-tx-65535-SN 7.bin"},
        // A serial number filling its field with no end mark keeps the field's 20 characters.
        {270, "ABCDEFGHIJKLMNOPQRST", "orva-tx-270-ABCDEFGHIJKLMNOPQRST.bin"},
    };
    openReadyPage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setTxStatus(module, c.firmware, c.serial);
        // As when the page is shown again: it waits for the answer to a new request.
        page->onDeviceSelected(manager->getSelectedDevice());
        page->updateUi(manager->getSelectedDevice());
        ASSERT_TRUE(spinUntil([this] { return ready(); }, 10s));

        FileDialogSeen seen;
        wxTEST_DIALOG(click(backupButton()), ChooseFile(fs::path(), &seen));
        EXPECT_EQ(seen.filename, c.name);
        EXPECT_EQ(seen.directory, wxGetHomeDir());
        EXPECT_EQ(seen.wildcard, "*.bin");
        EXPECT_EQ(seen.style & (wxFD_SAVE | wxFD_OVERWRITE_PROMPT), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        // Cancelled: nothing read, and the page ready for the next start.
        EXPECT_EQ(framesWithLetter(module, 'E'), 0u);
        EXPECT_TRUE(ready());
        EXPECT_TRUE(idleControlsShown());
    }
}

TEST(PromBackupName, IsCutTo255Characters)
{
    const std::string serial(300, 'S');
    const std::string name = PromAccessTab::formatBackupName(65535, serial.c_str());
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(0, 16), "orva-tx-65535-SS");
    EXPECT_EQ(name.find(".bin"), std::string::npos);
    EXPECT_EQ(PromAccessTab::formatBackupName(258, "A1234"), "orva-tx-258-A1234.bin");
}

TEST_F(PromAccessTabTest, BackupWritesThePromToTheChosenFile)
{
    module.update([](sim::ModuleState& s) {
        const Bytes image = pattern(1024, 77);
        std::copy(image.begin(), image.end(), s.prom.begin());
    });
    openReadyPage();
    const fs::path file = dir / "orva-tx-270-TX-1001.bin";

    FileDialogSeen chosen;
    MessageSeen result;
    wxTEST_DIALOG(untilResult([&] { click(backupButton()); }, result), ChooseFile(file, &chosen),
                  AnswerMessage(result));

    EXPECT_EQ(result.message, wxString("Successfully downloaded prom to " + file.string() + "."));
    EXPECT_EQ(result.caption, "Success");
    EXPECT_TRUE(result.style & wxICON_INFORMATION);
    EXPECT_EQ(readFile(file), prom(module));
    EXPECT_EQ(readFile(file), pattern(1024, 77));
    EXPECT_EQ(files(), std::vector<std::string>{file.filename().string()}) << "nothing else left beside it";
    EXPECT_TRUE(idleControlsShown());
    EXPECT_TRUE(ready());
    EXPECT_FALSE(busy());
}

TEST_F(PromAccessTabTest, FailedBackupLeavesNoFileAndAnEarlierOneAsItWas)
{
    struct Case {
        const char* name;
        sim::ReplyFault fault;
        bool earlierFile;
        bool folderExists;
    };
    sim::ReplyFault silent;  // the board stops answering after three chunks: one reply time-out
    silent.skip = 3;
    silent.drop = true;
    sim::ReplyFault cutShort;
    cutShort.skip = 1;
    cutShort.size = 3;
    // The time-out last: its reply, still awaited, would hold up the next backup for one more time-out.
    const Case cases[] = {
        {"reply cut short, no earlier file", cutShort, false, true},
        {"folder gone", sim::ReplyFault{}, false, false},
        {"board stops answering, earlier backup", silent, true, true},
    };

    openReadyPage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = c.folderExists ? dir : dir / "gone";
        const fs::path file = folder / "backup.bin";
        const Bytes earlier = pattern(300, 5);
        if (c.earlierFile) {
            writeFile(file, earlier);
        }
        module.clearFaults();
        module.setFault('E', c.fault);

        MessageSeen result;
        if (c.folderExists) {
            wxTEST_DIALOG(untilResult([&] { click(backupButton()); }, result), ChooseFile(file),
                          AnswerMessage(result));
        } else {
            // The dialog offers no folder that is not there; the folder went after the choice.
            wxTEST_DIALOG(untilResult([&] { page->startBackup(wxString(file.string())); }, result),
                          AnswerMessage(result));
        }

        EXPECT_EQ(result.message, "An error occurred while downloading the prom!");
        EXPECT_EQ(result.caption, "Error");
        EXPECT_TRUE(result.style & wxICON_EXCLAMATION);
        if (c.earlierFile) {
            EXPECT_EQ(readFile(file), earlier);
            EXPECT_EQ(files(), std::vector<std::string>{"backup.bin"});
            fs::remove(file);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        EXPECT_TRUE(files().empty() || c.earlierFile);
        EXPECT_TRUE(idleControlsShown());
        EXPECT_FALSE(busy());
    }
}

TEST_F(PromAccessTabTest, BackupKeepsWhatTheUserChose)
{
    using P = fs::perms;
    const P rw = P::owner_read | P::owner_write | P::group_read | P::others_read;
    const P rwx = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
    const P rx = P::owner_read | P::owner_exec | P::group_read | P::group_exec | P::others_read | P::others_exec;
    const P anyoneWrites = P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read |
                           P::others_write;
    const P sticky = P::all | P::sticky_bit;  // as the temp folder is
    // What the chosen name holds before the backup. Another user's file lies in a folder of a
    // third, as a user's file in the temp folder does: the test's own uid may then neither replace
    // the file nor remove it.
    // A file can also become a FIFO without a reader while the PROM is read, which a reply held
    // back for a second makes room for.
    enum Earlier { none, ownFile, fifoWithReader, othersFile, becomesFifo };
    sim::ReplyFault silent;  // the board stops answering half-way: one reply time-out
    silent.skip = 11;
    silent.drop = true;
    sim::ReplyFault slow;
    slow.skip = 11;
    slow.count = 1;
    slow.delayMs = 1000;
    struct Case {
        const char* what;
        std::string name;  // of the file chosen
        Earlier earlier;
        P fileMode;
        bool throughLink;  // the name chosen is a relative link to a file of that name in a folder below
        P folderMode;      // of the folder the file (not the link) is in
        bool succeeds;
        bool inPlace;  // the earlier file is written where it is, not replaced
        sim::ReplyFault fault{};
    };
    const Case cases[] = {
        {"the longest name the file system takes", std::string(251, 'n') + ".bin", none, rw, false, rwx, true, false},
        {"a link: written through", "link.bin", ownFile, rw, true, rwx, true, false},
        {"an earlier private file stays private", "private.bin", ownFile, P::owner_read | P::owner_write, false, rwx,
         true, false},
        {"an earlier read-only file is refused", "readonly.bin", ownFile,
         P::owner_read | P::group_read | P::others_read, false, rwx, false, true},
        {"no part file in the folder: written in place", "locked.bin", ownFile, rw, false, rx, true, true},
        {"a FIFO with a reader is refused and left as it is", "fifo.bin", fifoWithReader, rw, false, rwx, false,
         true},
        {"another user's file in a sticky folder: written in place", "others.bin", othersFile, anyoneWrites, false,
         sticky, true, true},
        {"a file to be written in place that becomes a FIFO meanwhile is refused at once", "swapped.bin", becomesFifo,
         rw, false, rx, false, true, slow},
        // The time-out last, where it holds up no other case.
        {"the board goes silent before a file is written in place: it is left as it was", "silent.bin", ownFile, rw,
         false, rx, false, true, silent},
    };

    module.update([](sim::ModuleState& s) {
        const Bytes image = pattern(1024, 77);
        std::copy(image.begin(), image.end(), s.prom.begin());
    });
    openReadyPage();
    const Bytes earlier = pattern(2048, 5);
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / std::to_string(number++);
        const fs::path fileFolder = c.throughLink ? folder / "real" : folder;
        fs::create_directories(fileFolder);
        const fs::path chosen = folder / c.name;
        const fs::path file = fileFolder / c.name;
        if (c.throughLink) {
            fs::create_symlink(fs::path("real") / c.name, chosen);
        }
        int reader = -1;
        if (c.earlier == fifoWithReader) {
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
            reader = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        } else if (c.earlier != none) {
            writeFile(file, earlier);
        }
        if (c.earlier == othersFile &&
            (chown(file.c_str(), 65534, 65534) != 0 || chown(fileFolder.c_str(), 65533, 65533) != 0)) {
            printf("Not run, it takes root to give files away: %s\n", c.what);
            continue;
        }
        ino_t earlierInode = 0;
        if (c.earlier != none) {
            fs::permissions(file, c.fileMode);
            earlierInode = inode(file);
        }
        fs::permissions(fileFolder, c.folderMode);
        module.clearFaults();
        module.setFault('E', c.fault);

        MessageSeen result;
        wxTEST_DIALOG(untilResult(
                          [&] {
                              {
                                  OwnerPermissionsOnly owner;  // the PROM thread starts within
                                  click(backupButton());
                              }
                              if (c.earlier == becomesFifo) {
                                  ASSERT_TRUE(spinUntil([&] { return module.repliesHeld('E') == 1; }, 5s));
                                  fs::remove(file);
                                  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
                              }
                          },
                          result),
                      ChooseFile(chosen), AnswerMessage(result));
        fs::permissions(fileFolder, rwx);

        if (c.succeeds) {
            EXPECT_EQ(result.message, wxString("Successfully downloaded prom to " + chosen.string() + "."));
        } else {
            EXPECT_EQ(result.message, "An error occurred while downloading the prom!");
        }
        if (c.earlier == becomesFifo) {
            EXPECT_TRUE(fs::is_fifo(file));
        } else if (c.earlier == fifoWithReader) {
            EXPECT_TRUE(fs::is_fifo(file));
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << "nothing written into it";
            close(reader);
        } else {
            EXPECT_EQ(readFile(file), c.succeeds ? pattern(1024, 77) : earlier);
        }
        if (c.earlier != none && c.earlier != becomesFifo) {
            EXPECT_EQ(fs::status(file).permissions(), c.fileMode);
            EXPECT_EQ(inode(file) == earlierInode, c.inPlace);
        }
        if (c.throughLink) {
            std::error_code noLink;
            EXPECT_EQ(fs::read_symlink(chosen, noLink), fs::path("real") / c.name) << noLink.message();
            EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"link.bin", "real"}));
        }
        EXPECT_EQ(namesIn(fileFolder), std::vector<std::string>{c.name}) << "no part file left";
        EXPECT_FALSE(busy());
    }
}

TEST_F(PromAccessTabTest, ABackupStartedRightAfterATimeOutNeverTakesTheLateReply)
{
    // The module answers the fourth chunk only after 8 s, and the first chunk of the next backup
    // after 3.5 s: the late reply comes while that chunk waits.
    module.setFault('E', sim::ReplyFault{3, 1, false, 8000});
    module.addFault('E', sim::ReplyFault{4, 1, false, 3500});
    openReadyPage();
    const fs::path file = dir / "backup.bin";

    MessageSeen failed;
    wxTEST_DIALOG(untilResult([&] { click(backupButton()); }, failed), ChooseFile(file), AnswerMessage(failed));
    EXPECT_EQ(failed.message, "An error occurred while downloading the prom!");
    EXPECT_FALSE(fs::exists(file));

    MessageSeen result;
    wxTEST_DIALOG(untilResult([&] { click(backupButton()); }, result), ChooseFile(file), AnswerMessage(result));
    EXPECT_EQ(result.message, wxString("Successfully downloaded prom to " + file.string() + "."));
    EXPECT_EQ(readFile(file), prom(module));
}

TEST_F(PromAccessTabTest, RestoreChosenOrDroppedWritesTheFileToTheProm)
{
    struct Case {
        const char* name;
        size_t size;
        bool dropped;
    };
    const Case cases[] = {
        {"full image, chosen", 1024, false},
        {"full image, dropped", 1024, true},
        {"longer file: its first 1024 bytes", 2000, false},
        {"shorter file: only its own length", 100, true},
        {"empty file: nothing sent", 0, false},
    };

    openReadyPage();
    uint8_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string("restore-") + std::to_string(seed) + ".bin");
        const Bytes content = pattern(c.size, seed++);
        writeFile(file, content);
        Bytes expected = prom(module);
        std::copy_n(content.begin(), std::min<size_t>(c.size, 1024), expected.begin());
        module.clearFrames();

        FileDialogSeen chosen;
        MessageSeen question;
        MessageSeen result;
        const std::string path = file.string();
        if (c.dropped) {
            wxTEST_DIALOG(untilResult([&] { drop(file); }, result), AnswerMessage(question), AnswerMessage(result));
        } else {
            wxTEST_DIALOG(untilResult([&] { click(restoreButton()); }, result), ChooseFile(file, &chosen),
                          AnswerMessage(question), AnswerMessage(result));
            EXPECT_EQ(chosen.directory, wxGetHomeDir());
            EXPECT_EQ(chosen.filename, "");
            EXPECT_EQ(chosen.wildcard, "*.bin");
            EXPECT_EQ(chosen.style & (wxFD_OPEN | wxFD_FILE_MUST_EXIST), wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        }

        EXPECT_EQ(question.message, wxString("Restore the programmable readonly memory from " + path + "?"));
        EXPECT_EQ(question.caption, "Confirm restore");
        EXPECT_EQ(question.style & (wxOK | wxCANCEL | wxICON_QUESTION), wxOK | wxCANCEL | wxICON_QUESTION);
        EXPECT_EQ(result.message, wxString("Successfully restored prom from " + path + "."));
        EXPECT_EQ(result.caption, "Success");
        EXPECT_TRUE(result.style & wxICON_INFORMATION);
        EXPECT_EQ(prom(module), expected);
        EXPECT_EQ(framesWithLetter(module, 'P'), (std::min<size_t>(c.size, 1024) + 47) / 48);
        EXPECT_TRUE(idleControlsShown());
        EXPECT_FALSE(busy());
    }
}

TEST_F(PromAccessTabTest, CancelledRestoreAndAMissingFile)
{
    openReadyPage();
    const Bytes before = prom(module);
    const fs::path file = dir / "image.bin";
    writeFile(file, pattern(1024, 3));

    // Cancel in "Confirm restore": nothing sent, and a new restore can start at once.
    MessageSeen question;
    wxTEST_DIALOG(click(restoreButton()), ChooseFile(file), AnswerMessage(question, wxID_CANCEL));
    EXPECT_EQ(question.caption, "Confirm restore");
    EXPECT_EQ(framesWithLetter(module, 'P'), 0u);
    EXPECT_TRUE(idleControlsShown());
    EXPECT_FALSE(busy());

    // The file is gone by the time it is read.
    MessageSeen again;
    MessageSeen result;
    wxTEST_DIALOG(untilResult([&] { click(restoreButton()); }, result), ChooseFile(file),
                  AnswerMessage(again, wxID_OK, [&] { fs::remove(file); }), AnswerMessage(result));
    EXPECT_EQ(again.caption, "Confirm restore");
    EXPECT_EQ(result.message, "An error occurred during restoring of the prom!");
    EXPECT_EQ(result.caption, "Error");
    EXPECT_TRUE(result.style & wxICON_EXCLAMATION);
    EXPECT_EQ(framesWithLetter(module, 'P'), 0u);
    EXPECT_EQ(prom(module), before);
}

TEST_F(PromAccessTabTest, FifoChosenForARestoreFailsAtOnceAndTheWindowStillCloses)
{
    openReadyPage();
    const Bytes before = prom(module);
    const sim::FifoWithoutWriter fifo(dir / "x.bin");

    MessageSeen question;
    MessageSeen result;
    std::chrono::steady_clock::time_point confirmed;
    std::chrono::steady_clock::time_point reported;
    wxTEST_DIALOG(untilResult([&] { click(restoreButton()); }, result),
                  ChooseFile(fifo.path()),
                  AnswerMessage(question, wxID_OK, [&] { confirmed = std::chrono::steady_clock::now(); }),
                  AnswerMessage(result, wxID_OK, [&] { reported = std::chrono::steady_clock::now(); }));

    EXPECT_EQ(question.caption, "Confirm restore");
    EXPECT_EQ(result.message, "An error occurred during restoring of the prom!");
    EXPECT_EQ(result.caption, "Error");
    EXPECT_LT(reported - confirmed, 5s) << "at once, not when a writer came";
    EXPECT_EQ(framesWithLetter(module, 'P'), 0u);
    EXPECT_EQ(prom(module), before);
    EXPECT_FALSE(busy());

    mainFrame->Close(false);
    EXPECT_TRUE(spinUntil([this] { return !frameRef; }, 5s));
}

TEST_F(PromAccessTabTest, BusyUntilTheResultIsClosedAndNoSecondStartMeanwhile)
{
    sim::ReplyFault slow;
    slow.delayMs = 60;  // about 1.3 s for the 22 chunks
    module.setFault('E', slow);
    openReadyPage();
    const fs::path file = dir / "backup.bin";
    const fs::path other = dir / "other.bin";
    writeFile(other, pattern(1024, 9));

    bool busyDuringTransfer = false;
    bool shownDuringTransfer = false;
    wxString activity;
    bool busyWhileReporting = false;
    bool idleWhileReporting = false;
    MessageSeen result;
    auto run = [&] {
        click(backupButton());
        busyDuringTransfer = busy();
        shownDuringTransfer = transferShown();
        activity = progressLabel()->GetLabel();
        // While the transfer runs: a second backup, a restore and a dropped file are all refused.
        page->startBackup(wxString((dir / "second.bin").string()));
        page->startRestore(wxString(other.string()));
        drop(other);
        EXPECT_TRUE(spinUntil([&] { return result.count > 0; }, 20s));
    };
    auto whileReporting = [&] {
        busyWhileReporting = busy();
        idleWhileReporting = idleControlsShown();
        page->startRestore(wxString(other.string()));
        page->startBackup(wxString((dir / "third.bin").string()));
    };
    wxTEST_DIALOG(run(), ChooseFile(file), AnswerMessage(result, wxID_OK, whileReporting));

    EXPECT_TRUE(busyDuringTransfer);
    EXPECT_TRUE(shownDuringTransfer);
    EXPECT_EQ(activity, "Downloading...");
    EXPECT_EQ(result.caption, "Success");
    EXPECT_TRUE(busyWhileReporting) << "the device choice and the other pages come back only after the message";
    EXPECT_TRUE(idleWhileReporting);
    EXPECT_FALSE(busy());
    EXPECT_EQ(host->GetPageCount(), host->getTabs().size());
    EXPECT_EQ(files(), (std::vector<std::string>{"backup.bin", "other.bin"}));
    EXPECT_EQ(framesWithLetter(module, 'P'), 0u);

    // The restore shows its own activity.
    module.clearFaults();
    sim::ReplyFault slowWrite;
    slowWrite.delayMs = 100;
    module.setFault('P', slowWrite);
    MessageSeen question;
    MessageSeen restored;
    wxString uploading;
    auto restore = [&] {
        drop(other);
        EXPECT_EQ(question.count, 1);
        uploading = progressLabel()->GetLabel();
        EXPECT_TRUE(transferShown());
        EXPECT_TRUE(spinUntil([&] { return restored.count > 0; }, 20s));
    };
    wxTEST_DIALOG(restore(), AnswerMessage(question), AnswerMessage(restored));
    EXPECT_EQ(uploading, "Uploading...");
    EXPECT_EQ(restored.caption, "Success");
}

TEST_F(PromAccessTabTest, AThreadThatCannotStartLeavesThePageReady)
{
    auto* threadless = new ThreadlessPromTab(host, manager.get());
    host->addTab(threadless);
    page = threadless;
    openReadyPage();
    const fs::path file = dir / "backup.bin";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        MessageSeen error;
        bool idleWhileShown = true;
        wxTEST_DIALOG(click(backupButton()), ChooseFile(file),
                      AnswerMessage(error, wxID_OK, [&] { idleWhileShown = idleControlsShown(); }));
        EXPECT_EQ(error.message, "Could not start the flash thread!");
        EXPECT_EQ(error.caption, "Error");
        EXPECT_TRUE(error.style & wxICON_ERROR);
        EXPECT_FALSE(idleWhileShown) << "the controls come back once the message is closed";
        EXPECT_TRUE(idleControlsShown());
        EXPECT_TRUE(ready());
        EXPECT_FALSE(busy());
        EXPECT_FALSE(fs::exists(file));
    }

    // The close guard went with the failed start: the window closes without a question.
    mainFrame->Close(false);
    EXPECT_TRUE(spinUntil([this] { return !frameRef; }, 5s));
}

TEST_F(PromAccessTabTest, NoDeviceWhenThePromThreadStartsTouchesNoFile)
{
    auto* deselecting = new DeselectingPromTab(host, manager.get());
    host->addTab(deselecting);
    page = deselecting;
    openReadyPage();
    const fs::path file = dir / "backup.bin";
    const Bytes earlier = pattern(10, 4);
    writeFile(file, earlier);

    MessageSeen result;
    testing::internal::CaptureStdout();
    wxTEST_DIALOG(untilResult([&] { click(backupButton()); }, result), ChooseFile(file), AnswerMessage(result));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("Warn: No device!"), std::string::npos);
    EXPECT_EQ(result.message, "An error occurred while downloading the prom!");
    EXPECT_EQ(result.caption, "Error");
    EXPECT_EQ(readFile(file), earlier);
    EXPECT_EQ(files(), std::vector<std::string>{"backup.bin"});
    EXPECT_EQ(framesWithLetter(module, 'E'), 0u);
    EXPECT_FALSE(busy());
}

TEST_F(PromAccessTabTest, CloseGuardNoKeepsTheTransferGoing)
{
    sim::ReplyFault slow;
    slow.delayMs = 60;
    module.setFault('E', slow);
    openReadyPage();
    const fs::path file = dir / "backup.bin";

    MessageSeen guard;
    MessageSeen result;
    bool closed = true;
    auto run = [&] {
        click(backupButton());
        closed = mainFrame->Close(false);
        EXPECT_TRUE(spinUntil([&] { return result.count > 0; }, 20s));
    };
    wxTEST_DIALOG(run(), ChooseFile(file), AnswerMessage(guard, wxID_NO), AnswerMessage(result));

    EXPECT_FALSE(closed);
    EXPECT_EQ(guard.message, CLOSE_QUESTION);
    EXPECT_EQ(guard.caption, "Confirm");
    EXPECT_EQ(guard.style & (wxYES_NO | wxICON_QUESTION), wxYES_NO | wxICON_QUESTION);
    EXPECT_TRUE(frameRef);
    EXPECT_EQ(result.caption, "Success");
    EXPECT_EQ(readFile(file), prom(module));

    // Once the transfer is over the guard is gone: closing asks nothing.
    mainFrame->Close(false);
    EXPECT_TRUE(spinUntil([this] { return !frameRef; }, 5s));
}

TEST_F(PromAccessTabTest, CloseGuardYesClosesPromptlyWhileTheBoardIsSilent)
{
    // The board stops answering mid-transfer: closing waits for at most the one exchange under way.
    sim::ReplyFault silent;
    silent.skip = 5;
    silent.drop = true;
    module.setFault('E', silent);
    openReadyPage();
    const fs::path file = dir / "backup.bin";
    const Bytes earlier = pattern(10, 1);
    writeFile(file, earlier);

    MessageSeen guard;
    std::chrono::steady_clock::duration closing{};
    auto run = [&] {
        click(backupButton());
        ASSERT_TRUE(spinUntil([&] { return framesWithLetter(module, 'E') == 6; }, 10s));  // the sixth goes unanswered
        const auto start = std::chrono::steady_clock::now();
        mainFrame->Close(false);
        EXPECT_TRUE(spinUntil([this] { return !frameRef; }, 20s));
        closing = std::chrono::steady_clock::now() - start;
    };
    // Any result message would show up here as an unexpected dialog.
    wxTEST_DIALOG(run(), ChooseFile(file), AnswerMessage(guard, wxID_YES));

    EXPECT_EQ(guard.message, CLOSE_QUESTION);
    EXPECT_LT(closing, 10s) << "about one reply time-out, not one for each chunk left";
    EXPECT_EQ(readFile(file), earlier);
    EXPECT_EQ(files(), std::vector<std::string>{"backup.bin"});
    // No lock of the device layer is left held: the device closes, opens again and reads the PROM.
    ORVADevice* device = manager->getSelectedDevice();
    ASSERT_NE(device, nullptr);
    device->close();
    ASSERT_TRUE(device->open());
    module.clearFaults();
    wxMemoryOutputStream image;
    EXPECT_TRUE(device->readProm(image));
    EXPECT_EQ(image.GetLength(), 1024);
}

TEST_F(PromAccessTabTest, ForcedCloseDuringATransferAsksNothing)
{
    sim::ReplyFault slow;
    slow.delayMs = 60;
    module.setFault('E', slow);
    openReadyPage();
    const fs::path file = dir / "backup.bin";

    auto run = [&] {
        click(backupButton());
        mainFrame->Close(true);
        EXPECT_TRUE(spinUntil([this] { return !frameRef; }, 20s));
    };
    wxTEST_DIALOG(run(), ChooseFile(file));
    // The close stops the transfer at its next chunk: a whole image or none, never a part, and
    // no part file left behind.
    const std::vector<std::string> left = files();
    EXPECT_TRUE(left.empty() || (left == std::vector<std::string>{"backup.bin"} && readFile(file) == prom(module)));
}

TEST_F(PromAccessTabTest, ModuleUnpluggedDuringABackupWhileAPollCycleRuns)
{
    // The fourth chunk goes unanswered, so the module is unplugged while the PROM thread waits.
    sim::ReplyFault silent;
    silent.skip = 3;
    silent.drop = true;
    module.setFault('E', silent);
    openReadyPage();
    const fs::path file = dir / "backup.bin";

    MessageSeen result;
    std::atomic<bool> polled{false};
    std::thread poller;
    auto run = [&] {
        click(backupButton());
        ASSERT_TRUE(spinUntil([&] { return framesWithLetter(module, 'E') == 4; }, 10s));
        module.hangUp();
        ports.unplug("ttyUSB0");
        // The poll thread's rescan finds the module gone and drops the device the PROM thread uses.
        poller = std::thread([&] {
            mainFrame->pollDevice();
            polled = true;
        });
        EXPECT_TRUE(spinUntil([&] { return result.count > 0; }, 20s));
    };
    wxTEST_DIALOG(run(), ChooseFile(file), AnswerMessage(result));
    EXPECT_TRUE(spinUntil([&] { return polled.load(); }, 10s));
    poller.join();
    guitest::flushEvents(mainFrame);

    EXPECT_EQ(result.message, "An error occurred while downloading the prom!");
    EXPECT_EQ(result.caption, "Error");
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(manager->getSelectedDevice(), nullptr);
    EXPECT_FALSE(busy());
    EXPECT_EQ(statusLabel()->GetLabel(), "A device must be selected");
    EXPECT_FALSE(backupButton()->IsEnabled());
}

// The module is unplugged while a transfer waits on its line. Every such wait ends with the line,
// so the transfer fails at once and writes no file, where it used to wait out a time-out.
struct UnplugCase {
    const char* name;
    bool restore;
    std::function<void(sim::ModuleSimulator&)> fault;  // set on the ready page
    bool lateReplyFirst;  // a backup first times out on its fourth chunk, whose reply never comes
};

void PrintTo(const UnplugCase& c, std::ostream* os)
{
    *os << c.name;
}

class PromUnplugTest : public PromAccessTabTest, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(PromUnplugTest, TheTransferFailsAtOnceAndWritesNoFile)
{
    const UnplugCase& c = GetParam();
    openReadyPage();
    const fs::path backup = dir / "backup.bin";
    const fs::path image = dir / "image.bin";
    writeFile(image, pattern(1024, 3));
    if (c.lateReplyFirst) {
        sim::ReplyFault lost;
        lost.skip = 3;
        lost.count = 1;
        lost.drop = true;
        module.setFault('E', lost);
        MessageSeen failed;
        wxTEST_DIALOG(untilResult([&] { click(backupButton()); }, failed), ChooseFile(backup), AnswerMessage(failed));
        ASSERT_EQ(failed.caption, "Error");
    }
    c.fault(module);

    MessageSeen question, result;
    std::chrono::steady_clock::time_point unplugged, shown;
    const auto noteShown = [&] { shown = std::chrono::steady_clock::now(); };
    auto run = [&] {
        click(c.restore ? restoreButton() : backupButton());
        std::this_thread::sleep_for(500ms);  // the transfer's thread reaches its wait
        module.hangUp();
        unplugged = std::chrono::steady_clock::now();
        EXPECT_TRUE(spinUntil([&] { return result.count > 0; }, 60s));
    };
    if (c.restore) {
        wxTEST_DIALOG(run(), ChooseFile(image), AnswerMessage(question), AnswerMessage(result, wxID_OK, noteShown));
    } else {
        wxTEST_DIALOG(run(), ChooseFile(backup), AnswerMessage(result, wxID_OK, noteShown));
    }
    EXPECT_EQ(result.caption, "Error");
    EXPECT_EQ(result.message, c.restore ? "An error occurred during restoring of the prom!"
                                        : "An error occurred while downloading the prom!");
    EXPECT_LT(shown - unplugged, 2s) << "the transfer waited for a module that is gone";
    EXPECT_EQ(files(), std::vector<std::string>{"image.bin"});
    EXPECT_EQ(readFile(image), pattern(1024, 3));
}

INSTANTIATE_TEST_SUITE_P(
    , PromUnplugTest,
    ::testing::Values(
        // The fourth chunk goes unanswered: the backup waits for its reply.
        UnplugCase{"BackupWaitingForAReply",
                   false,
                   [](sim::ModuleSimulator& m) {
                       sim::ReplyFault silent;
                       silent.skip = 3;
                       silent.drop = true;
                       m.setFault('E', silent);
                   },
                   false},
        // The first backup's late reply is awaited before the second backup's first chunk.
        UnplugCase{"BackupWaitingForALateReply", false, [](sim::ModuleSimulator&) {}, true},
        // The module holds the line: the restore's first chunk waits for room on it.
        UnplugCase{"RestoreOnALineThatTakesNoOutput", true, [](sim::ModuleSimulator& m) { m.stopReading(); }, false}),
    [](const ::testing::TestParamInfo<UnplugCase>& info) { return info.param.name; });

// Module A (the fixture's, on ttyUSB0) is selected when the user begins a transfer. While one of its
// dialogs is open, A is unplugged and the scan selects module B. The transfer was A's: B's PROM is
// neither read nor written, no file is made or changed, and the page reports a failed transfer. One
// begun afresh on B then goes ahead.
struct SwapCase {
    const char* name;
    bool restore;
    bool dropped;        // a restore of a dropped file, which asks only "Confirm restore"
    bool duringConfirm;  // A leaves while "Confirm restore" is open, else while the file dialog is
    bool samePort;       // B is plugged into the port A left, else it is on a port of its own
    bool earlierBackup;  // the name chosen for the backup holds an earlier one
};

void PrintTo(const SwapCase& c, std::ostream* os)
{
    *os << c.name;
}

class PromSwapTest : public PromAccessTabTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(PromSwapTest, AModuleSelectedBehindADialogGetsNothing)
{
    const SwapCase& c = GetParam();
    sim::ModuleSimulator other;
    setTxStatus(other, 301, "B22");
    other.update([](sim::ModuleState& s) {
        const Bytes image = pattern(1024, 200);
        std::copy(image.begin(), image.end(), s.prom.begin());
    });
    if (!c.samePort) {
        ports.plug("ttyUSB1", other.portPath());
    }
    setTxStatus(module, 270, "A17");
    openReadyPage();
    ASSERT_EQ(manager->getSelectedDevice()->getPort(), port);
    const Bytes otherProm = prom(other);

    const fs::path image = dir / "for-A17.bin";
    writeFile(image, pattern(1024, 5));
    const fs::path backup = dir / "orva-tx-270-A17.bin";
    const Bytes earlier = pattern(10, 6);
    if (c.earlierBackup) {
        writeFile(backup, earlier);
    }
    const std::vector<std::string> before = files();

    const std::function<void()> swap = [&] {
        guitest::swapSelectedModule(mainFrame, *manager, ports, "ttyUSB0", module, other, c.samePort);
    };
    const std::function<void()> none;
    MessageSeen question, result;
    if (!c.restore) {
        wxTEST_DIALOG(untilResult([&] { click(backupButton()); }, result), ChooseFile(backup, nullptr, swap),
                      AnswerMessage(result));
    } else if (c.dropped) {
        wxTEST_DIALOG(untilResult([&] { drop(image); }, result), AnswerMessage(question, wxID_OK, swap),
                      AnswerMessage(result));
    } else {
        wxTEST_DIALOG(untilResult([&] { click(restoreButton()); }, result),
                      ChooseFile(image, nullptr, c.duringConfirm ? none : swap),
                      AnswerMessage(question, wxID_OK, c.duringConfirm ? swap : none), AnswerMessage(result));
    }

    EXPECT_EQ(result.caption, "Error");
    EXPECT_EQ(result.message, c.restore ? "An error occurred during restoring of the prom!"
                                        : "An error occurred while downloading the prom!");
    EXPECT_EQ(framesWithLetter(other, 'E') + framesWithLetter(other, 'P'), 0u);
    EXPECT_EQ(framesWithLetter(module, 'E') + framesWithLetter(module, 'P'), 0u);
    EXPECT_EQ(prom(other), otherProm);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(readFile(image), pattern(1024, 5));
    if (c.earlierBackup) {
        EXPECT_EQ(readFile(backup), earlier);
    }
    EXPECT_FALSE(busy());

    // Begun on B, the same transfer goes ahead.
    ASSERT_TRUE(spinUntil([this] { return ready(); }, 10s)) << statusLabel()->GetLabel();
    MessageSeen again;
    if (c.restore) {
        MessageSeen confirm;
        wxTEST_DIALOG(untilResult([&] { click(restoreButton()); }, again), ChooseFile(image), AnswerMessage(confirm),
                      AnswerMessage(again));
        EXPECT_EQ(again.caption, "Success");
        EXPECT_EQ(prom(other), pattern(1024, 5));
    } else {
        const fs::path ofB = dir / "orva-tx-301-B22.bin";
        wxTEST_DIALOG(untilResult([&] { click(backupButton()); }, again), ChooseFile(ofB), AnswerMessage(again));
        EXPECT_EQ(again.caption, "Success");
        EXPECT_EQ(readFile(ofB), otherProm);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , PromSwapTest,
    ::testing::Values(SwapCase{"RestoreFileDialogOtherPort", true, false, false, false, false},
                      SwapCase{"RestoreFileDialogSamePort", true, false, false, true, false},
                      SwapCase{"RestoreConfirmOtherPort", true, false, true, false, false},
                      SwapCase{"DroppedRestoreConfirmSamePort", true, true, true, true, false},
                      SwapCase{"BackupSaveDialogOtherPortNewName", false, false, false, false, false},
                      SwapCase{"BackupSaveDialogSamePortOverAnEarlierBackup", false, false, false, true, true}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

// The tool as it starts against a simulated module: a backup, then a restore of a changed copy.
class PromAccessInTheToolTest : public ToolTest, protected PromPageView {
protected:
    sim::ModuleSimulator module;
    sim::FakePorts ports;
};

TEST_F(PromAccessInTheToolTest, BackupThenRestoreOfAChangedFile)
{
    char name[] = "/tmp/orva-prom-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const fs::path dir = name;
    const fs::path file = dir / "module.bin";

    ports.plug("ttyUSB0", module.portPath());
    TabHost* host = startTool();
    ASSERT_NE(host, nullptr);
    int index = wxNOT_FOUND;
    for (size_t i = 0; i < host->GetPageCount(); ++i) {
        if (host->GetPageText(i) == "Backup/Restore") {
            index = static_cast<int>(i);
        }
    }
    ASSERT_NE(index, wxNOT_FOUND);
    page = dynamic_cast<PromAccessTab*>(host->GetPage(index));
    ASSERT_NE(page, nullptr);
    host->SetSelection(index);
    ASSERT_TRUE(spinUntil([this] { return ready(); }, 10s)) << statusLabel()->GetLabel();

    MessageSeen saved;
    FileDialogSeen chosen;
    auto backup = [&] {
        click(backupButton());
        EXPECT_TRUE(spinUntil([&] { return saved.count > 0; }, 20s));
    };
    wxTEST_DIALOG(backup(), ChooseFile(file, &chosen), AnswerMessage(saved));
    EXPECT_EQ(chosen.filename, "orva-tx-270-TX-1001.bin");
    EXPECT_EQ(saved.caption, "Success");
    const Bytes image = prom(module);
    EXPECT_EQ(readFile(file), image);

    Bytes changed = image;
    for (size_t i = 0; i < changed.size(); i += 3) {
        changed[i] = static_cast<uint8_t>(~changed[i]);
    }
    writeFile(file, changed);
    MessageSeen question;
    MessageSeen restored;
    auto restore = [&] {
        click(restoreButton());
        EXPECT_TRUE(spinUntil([&] { return restored.count > 0; }, 20s));
    };
    wxTEST_DIALOG(restore(), ChooseFile(file), AnswerMessage(question), AnswerMessage(restored));
    EXPECT_EQ(restored.caption, "Success");
    EXPECT_EQ(prom(module), changed);

    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
