// The service tool against simulated modules, for trying it without hardware and for pictures:
// it starts the simulators, points port discovery at a fake tree whose ttys lead to them, and
// then runs the tool's own application.
//
//   orva-demo [--modules N] [--page TITLE] [--backup] [--screenshot FILE.png]
//
// --modules: how many simulated modules are attached (default 1, 0 for none).
// --page (with --screenshot): shows the page with this title instead of the first one.
// --backup (with --screenshot): starts a backup of the first module's PROM on the
//   "Backup/Restore" page, the module answering slowly, so that the picture shows the transfer.
// --screenshot: saves a picture of the main window once the first replies are in, then quits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/timer.h>
#include <wx/window.h>

#include "device/orva_records.h"
#include "device/portlist.h"
#include "tests/support/module_sim.h"
#include "ui/app.h"
#include "ui/pages/promaccesstab.h"
#include "ui/widgets/tabhost.h"

namespace fs = std::filesystem;

namespace {

std::string screenshotPath;
std::string pageTitle;
bool startBackup = false;
fs::path backupPath;

// Time for the page to get its replies before the backup starts.
const int BACKUP_DELAY_MS = 1000;

// Time for the first scan, the selection and the current page's replies.
const int SCREENSHOT_DELAY_MS = 2000;

// The tool's application, plus a timer that takes the picture and closes the window.
class ScreenshotApp : public ORVAControllerApp {
public:
    bool OnInit() override
    {
        ORVAControllerApp::OnInit();
        showPage();
        wxImage::AddHandler(new wxPNGHandler);
        timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { takePicture(); });
        timer.StartOnce(SCREENSHOT_DELAY_MS);
        if (startBackup) {
            backupTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { backUp(); });
            backupTimer.StartOnce(BACKUP_DELAY_MS);
        }
        return true;
    }

    int OnRun() override
    {
        const int result = ORVAControllerApp::OnRun();
        return saved ? result : 1;
    }

private:
    TabHost* tabHost() const
    {
        wxWindow* window = GetTopWindow();
        return window ? dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", window)) : nullptr;
    }

    void showPage()
    {
        TabHost* host = tabHost();
        for (size_t i = 0; host && !pageTitle.empty() && i < host->GetPageCount(); ++i) {
            if (host->GetPageText(i) == pageTitle) {
                host->SetSelection(i);
            }
        }
    }

    // As if the user had chosen a file in the save dialog.
    void backUp()
    {
        TabHost* host = tabHost();
        for (TabHost::Tab* tab : host ? host->getTabs() : std::vector<TabHost::Tab*>()) {
            if (auto* page = dynamic_cast<PromAccessTab*>(tab)) {
                page->startBackup(wxString(backupPath.string()));
            }
        }
    }

    void takePicture()
    {
        wxWindow* window = GetTopWindow();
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
            // Forced: a transfer still running would otherwise ask first.
            window->Close(true);
        }
    }

    wxTimer timer;
    wxTimer backupTimer;
    bool saved = false;
};

wxAppConsole* createApp()
{
    if (!screenshotPath.empty()) {
        return new ScreenshotApp;
    }
    return new ORVAControllerApp;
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
    fprintf(stderr, "usage: %s [--modules N] [--page TITLE] [--backup] [--screenshot FILE.png]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int moduleCount = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--modules") == 0 && i + 1 < argc) {
            char* end = nullptr;
            moduleCount = static_cast<int>(strtol(argv[++i], &end, 10));
            if (*end != '\0' || moduleCount < 0 || moduleCount > 8) {
                return usage(argv[0]);
            }
        } else if (strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
            pageTitle = argv[++i];
        } else if (strcmp(argv[i], "--backup") == 0) {
            startBackup = true;
        } else if (strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            screenshotPath = argv[++i];
        } else {
            return usage(argv[0]);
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
            }
            buildTree(root, modules);
            if (startBackup && !modules.empty()) {
                sim::ReplyFault slow;
                slow.delayMs = 150;  // a few seconds for the whole image
                modules.front()->setFault('E', slow);
                backupPath = root / "backup.bin";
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
    return result;
}
