// The service tool against simulated modules, for trying it without hardware and for pictures:
// it starts the simulators, points port discovery at a fake tree whose ttys lead to them, and
// then runs the tool's own application.
//
//   orva-demo [--window-manager] [--modules N] [--input NAME] [--page TITLE]
//             [--screenshot FILE.png [--timings | --backup | --flash]]
//
// --window-manager: starts openbox on the display first, as the GUI tests do, so that the windows
//   are framed as on the user's desktop (for pictures on a bare X server such as Xvfb).
//
// --modules: how many simulated modules are attached (default 1, 0 for none).
// --input: the modules' active input (DP, HDMI, DVI, VGA, SVIDEO or CVBS; default HDMI).
// --page: the page shown after the start, by its title.
// --screenshot: saves a picture of the main window once the first replies are in, then quits.
// --timings: the picture is of the "Custom timings" dialog of the "Analog Settings" page.
// --backup: the picture is taken during a backup of the first module's PROM on the
//   "Backup/Restore" page, the module answering slowly.
// --flash: the picture is taken a few seconds into a two-image update of the first module on the
//   "Firmware Update" page, its line paced like the real module's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include "device/orva_records.h"
#include "device/portlist.h"
#include "tests/gui/window_manager.h"
#include "tests/support/module_sim.h"
#include "tests/support/test_packages.h"
#include "ui/app.h"
#include "ui/pages/firmwareupdatetab.h"
#include "ui/pages/promaccesstab.h"
#include "ui/widgets/tabhost.h"

namespace fs = std::filesystem;

namespace {

std::string screenshotPath;
std::string pageTitle;
bool timingsPicture = false;
bool backupPicture = false;
fs::path backupPath;
bool flashPicture = false;
fs::path packagePath;

// Time for the first scan, the selection and the current page's replies.
const int SCREENSHOT_DELAY_MS = 2000;
// The dialog opens after the page has asked for the eight slots, about 5 s.
const int TIMINGS_OPEN_MS = 1000;
const int TIMINGS_DELAY_MS = 8000;
// Time for the page to get its replies before the backup starts.
const int BACKUP_DELAY_MS = 1000;
// Into an update: both bars and the estimate are up, the first image is not done yet.
const int FLASH_PICTURE_MS = 5000;

std::string imageBytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + seed) ^ (i >> 7));
    }
    return bytes;
}

// Images one revision above what the simulated boards run (RX PCB 7 at 268, TX PCB 3 on an
// optical link at 270), with release notes.
bool writePackage(const fs::path& path)
{
    return sim::writePackage(path.string(),
                             {{"README", "Demo package\n- RX board firmware 269\n- TX board firmware 271\n", true},
                              {"QUBA-7-Rev-269.rbf", imageBytes(96 * 1024, 1), true},
                              {"QUCO-3-Rev-271.rbf", imageBytes(160 * 1024, 2), true}});
}

// The user's "Start update".
class StartUpdate : public wxModalDialogHook {
public:
    StartUpdate() { Register(); }
    ~StartUpdate() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        auto* message = dynamic_cast<wxMessageDialog*>(dialog);
        return message && message->GetCaption() == "Confirm update" ? wxID_YES : wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// The tool's application, showing the page asked for.
class DemoApp : public ORVAControllerApp {
public:
    bool OnInit() override
    {
        if (!ORVAControllerApp::OnInit()) {
            return false;
        }
        if (!pageTitle.empty()) {
            CallAfter([this] { showPage(); });
        }
        return true;
    }

private:
    void showPage()
    {
        auto* host = dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", GetTopWindow()));
        for (size_t i = 0; host && i < host->GetPageCount(); ++i) {
            if (host->GetPageText(i) == pageTitle) {
                host->SetSelection(i);
                return;
            }
        }
        fprintf(stderr, "orva-demo: no page \"%s\"\n", pageTitle.c_str());
    }
};

// Plus a timer that takes the picture and closes the window.
class ScreenshotApp : public DemoApp {
public:
    bool OnInit() override
    {
        // The pointer stays in the screen's corner, off the windows: a tooltip would cover the picture.
        wxUIActionSimulator().MouseMove(0, 0);
        if (!DemoApp::OnInit()) {
            return false;
        }
        wxImage::AddHandler(new wxPNGHandler);
        timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { takePicture(); });
        if (timingsPicture) {
            opener.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { openTimings(); });
            opener.StartOnce(TIMINGS_OPEN_MS);
            timer.StartOnce(TIMINGS_DELAY_MS);
        } else if (backupPicture) {
            opener.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { backUp(); });
            opener.StartOnce(BACKUP_DELAY_MS);
            timer.StartOnce(SCREENSHOT_DELAY_MS);
        } else if (flashPicture) {
            opener.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { flashWhenReady(); });
            opener.Start(100);
        } else {
            timer.StartOnce(SCREENSHOT_DELAY_MS);
        }
        return true;
    }

    int OnRun() override
    {
        const int result = ORVAControllerApp::OnRun();
        return saved ? result : 1;
    }

private:
    // As a click on the page's button; the dialog's modal loop runs until the picture is taken.
    void openTimings()
    {
        wxWindow* button = wxWindow::FindWindowByLabel("Show Current and Custom VGA-Timings", GetTopWindow());
        if (!button || !button->IsShown()) {
            fprintf(stderr, "orva-demo: the custom timings are not offered here\n");
            return;
        }
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        button->ProcessWindowEvent(click);
    }

    // As if the user had chosen a file in the save dialog.
    void backUp()
    {
        auto* host = dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", GetTopWindow()));
        for (TabHost::Tab* tab : host ? host->getTabs() : std::vector<TabHost::Tab*>()) {
            if (auto* page = dynamic_cast<PromAccessTab*>(tab)) {
                page->startBackup(wxString(backupPath.string()));
            }
        }
    }

    // Once the boards have reported, as if the user had chosen the package and started the update.
    void flashWhenReady()
    {
        auto* host = dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", GetTopWindow()));
        for (TabHost::Tab* tab : host ? host->getTabs() : std::vector<TabHost::Tab*>()) {
            auto* page = dynamic_cast<FirmwareUpdateTab*>(tab);
            wxWindow* open = page ? wxWindow::FindWindowByLabel("Open file...", page) : nullptr;
            if (open && open->IsEnabled()) {
                opener.Stop();
                if (!writePackage(packagePath)) {
                    fprintf(stderr, "orva-demo: cannot write %s\n", packagePath.c_str());
                    return;
                }
                startUpdate.reset(new StartUpdate);
                page->loadFile(wxString(packagePath.string()));
                timer.StartOnce(FLASH_PICTURE_MS);
            }
        }
    }

    void takePicture()
    {
        wxDialog* dialog = nullptr;
        for (wxWindow* window : wxTopLevelWindows) {
            if (window->GetLabel() == "Custom timings" && window->IsShown()) {
                dialog = dynamic_cast<wxDialog*>(window);
            }
        }
        wxWindow* window = timingsPicture ? dialog : GetTopWindow();
        if (window) {
            window->Raise();
            window->Update();
            const wxRect rect = window->GetScreenRect();
            wxBitmap bitmap(rect.width, rect.height, 24);
            {
                wxMemoryDC memory(bitmap);
                wxScreenDC screen;
                memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
            }
            saved = bitmap.ConvertToImage().SaveFile(screenshotPath, wxBITMAP_TYPE_PNG);
            printf("%s %s\n", saved ? "Saved" : "Could not save", screenshotPath.c_str());
        }
        if (dialog) {
            dialog->EndModal(wxID_CANCEL);
        }
        // Forced: a transfer still running would otherwise ask first.
        GetTopWindow()->Close(true);
    }

    wxTimer opener;
    wxTimer timer;
    std::unique_ptr<StartUpdate> startUpdate;
    bool saved = false;
};

wxAppConsole* createApp()
{
    if (!screenshotPath.empty()) {
        return new ScreenshotApp;
    }
    return new DemoApp;
}

// <root>/sys/class/tty/ttyUSB<i>/device/driver names the modules' USB serial driver, and
// <root>/dev/ttyUSB<i> leads to the simulator's end of the line.
void buildTree(const fs::path& root, const std::vector<std::unique_ptr<sim::ModuleSimulator>>& modules)
{
    fs::create_directories(root / "sys/class/tty");
    fs::create_directories(root / "dev");
    for (size_t i = 0; i < modules.size(); ++i) {
        const std::string tty = "ttyUSB" + std::to_string(i);
        const fs::path device = root / "sys/class/tty" / tty / "device";
        fs::create_directories(device);
        fs::create_symlink("../../../bus/usb-serial/drivers/ftdi_sio", device / "driver");
        fs::create_symlink(modules[i]->portPath(), root / "dev" / tty);
    }
}

// What the demo's modules hold beyond the simulator's defaults: a few custom timings (common VESA
// modes), analog settings a board might have, and the active input asked for.
void fillModule(sim::ModuleSimulator& module, uint16_t activeInput)
{
    struct Mode {
        uint8_t slot;
        int32_t pixelClock;
        int16_t hDisplay, hFrontPorch, hSyncWidth, hTotal, vDisplay, vFrontPorch, vSyncWidth, vTotal;
        char polarity;
    };
    const Mode modes[] = {
        {0, 65000000, 1024, 24, 136, 1344, 768, 3, 6, 806, '-'},
        {2, 108000000, 1280, 48, 112, 1688, 1024, 1, 3, 1066, '+'},
        {5, 146250000, 1680, 104, 176, 2240, 1050, 3, 6, 1089, '+'},
    };
    module.update([&modes, activeInput](sim::ModuleState& state) {
        for (const Mode& m : modes) {
            _OrvaCustomTiming timing{};
            timing.subCommand = 'Q';
            timing.slot = m.slot;
            timing.pixelClock = m.pixelClock;
            timing.hDisplay = m.hDisplay;
            timing.hFrontPorch = m.hFrontPorch;
            timing.hSyncWidth = m.hSyncWidth;
            timing.hTotal = m.hTotal;
            timing.hBackPorch = static_cast<int16_t>(m.hTotal - m.hDisplay - m.hFrontPorch - m.hSyncWidth);
            timing.vDisplay = m.vDisplay;
            timing.vFrontPorch = m.vFrontPorch;
            timing.vSyncWidth = m.vSyncWidth;
            timing.vTotal = m.vTotal;
            timing.vBackPorch = static_cast<int16_t>(m.vTotal - m.vDisplay - m.vFrontPorch - m.vSyncWidth);
            timing.vSyncPolarity = m.polarity;
            sim::putRecord(state.slots[m.slot], timing);
        }
        _OrvaAnalogSettings analog{};
        analog.hPhase = 4;
        analog.brightness = 50;
        analog.contrast = 55;
        analog.hPosition = -1;
        sim::putRecord(state.analogSettings, analog);
        _OrvaConnectionInfo connections = sim::getRecord<_OrvaConnectionInfo>(state.connectionInfo);
        connections.activeConnection = activeInput;
        sim::putRecord(state.connectionInfo, connections);
    });
}

// The inputs --input may name, with their connection bits.
uint16_t inputBit(const char* name)
{
    const struct {
        const char* name;
        uint16_t bit;
    } inputs[] = {{"DP", 0x0002}, {"HDMI", 0x0004}, {"DVI", 0x0008}, {"VGA", 0x0010}, {"SVIDEO", 0x0020}, {"CVBS", 0x0040}};
    for (const auto& input : inputs) {
        if (strcmp(name, input.name) == 0) {
            return input.bit;
        }
    }
    return 0;
}

// Each further module with serial numbers of its own, so that the modules can be told apart.
void numberModule(sim::ModuleSimulator& module, size_t index)
{
    module.update([index](sim::ModuleState& state) {
        _OrvaStatus tx = sim::getRecord<_OrvaStatus>(state.txStatus);
        _OrvaStatus rx = sim::getRecord<_OrvaStatus>(state.rxStatus);
        snprintf(tx.serial, sizeof tx.serial, "TX-%zu", 1001 + index);
        snprintf(rx.serial, sizeof rx.serial, "RX-%zu", 2002 + index);
        sim::putRecord(state.txStatus, tx);
        sim::putRecord(state.rxStatus, rx);
    });
}

int usage(const char* program)
{
    fprintf(stderr,
            "usage: %s [--window-manager] [--modules N] [--input NAME] [--page TITLE] [--screenshot FILE.png "
            "[--timings | --backup | --flash]]\n",
            program);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int moduleCount = 1;
    uint16_t activeInput = inputBit("HDMI");
    bool withWindowManager = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--window-manager") == 0) {
            withWindowManager = true;
        } else if (strcmp(argv[i], "--modules") == 0 && i + 1 < argc) {
            char* end = nullptr;
            moduleCount = static_cast<int>(strtol(argv[++i], &end, 10));
            if (*end != '\0' || moduleCount < 0 || moduleCount > 8) {
                return usage(argv[0]);
            }
        } else if (strcmp(argv[i], "--input") == 0 && i + 1 < argc) {
            activeInput = inputBit(argv[++i]);
            if (activeInput == 0) {
                return usage(argv[0]);
            }
        } else if (strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
            pageTitle = argv[++i];
        } else if (strcmp(argv[i], "--timings") == 0) {
            timingsPicture = true;
        } else if (strcmp(argv[i], "--backup") == 0) {
            backupPicture = true;
        } else if (strcmp(argv[i], "--flash") == 0) {
            flashPicture = true;
        } else if (strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            screenshotPath = argv[++i];
        } else {
            return usage(argv[0]);
        }
    }

    if (timingsPicture || backupPicture || flashPicture) {
        if (screenshotPath.empty() || timingsPicture + backupPicture + flashPicture > 1) {
            return usage(argv[0]);
        }
        if (pageTitle.empty()) {
            pageTitle = timingsPicture ? "Analog Settings" : backupPicture ? "Backup/Restore" : "Firmware Update";
        }
    }

    pid_t windowManager = 0;
    if (withWindowManager) {
        windowManager = startWindowManager(std::chrono::seconds(20));
        if (windowManager == 0) {
            fprintf(stderr, "orva-demo: openbox did not come up on the display\n");
            return 1;
        }
    }

    char rootTemplate[] = "/tmp/orva-demo-XXXXXX";
    if (!mkdtemp(rootTemplate)) {
        perror("mkdtemp");
        return 1;
    }
    const fs::path root = rootTemplate;

    int result = 1;
    {
        std::vector<std::unique_ptr<sim::ModuleSimulator>> modules;
        try {
            for (int i = 0; i < moduleCount; ++i) {
                modules.push_back(std::make_unique<sim::ModuleSimulator>());
                numberModule(*modules.back(), static_cast<size_t>(i));
                fillModule(*modules.back(), activeInput);
            }
            buildTree(root, modules);
            if (backupPicture && !modules.empty()) {
                sim::ReplyFault slow;
                slow.delayMs = 150;  // a few seconds for the whole image
                modules.front()->setFault('E', slow);
                backupPath = root / "backup.bin";
            }
            if (flashPicture && !modules.empty()) {
                modules.front()->setPaced(true);
                packagePath = root / "update.zip";
            }
        } catch (const std::exception& e) {
            fprintf(stderr, "orva-demo: %s\n", e.what());
            std::error_code ignored;
            fs::remove_all(root, ignored);
            return 1;
        }
        orvaSetPortRoots((root / "sys/class/tty").c_str(), (root / "dev").c_str());
        for (size_t i = 0; i < modules.size(); ++i) {
            printf("Simulated module %zu on %s\n", i + 1, (root / "dev" / ("ttyUSB" + std::to_string(i))).c_str());
        }
        fflush(stdout);

        wxApp::SetInitializerFunction(createApp);
        int wxArgc = 1;
        char* wxArgv[] = {argv[0], nullptr};
        result = wxEntry(wxArgc, wxArgv);
        // The simulators go after the tool has closed its connection.
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    // It would go with this process anyway; this way it has gone before the shell goes on. Killed:
    // openbox can miss a SIGTERM that lands just before it waits for its next event.
    if (windowManager > 0) {
        kill(windowManager, SIGKILL);
        waitpid(windowManager, nullptr, 0);
    }
    return result;
}
