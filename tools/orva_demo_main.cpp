// The service tool against simulated modules, for trying it without hardware and for pictures:
// it starts the simulators, points port discovery at a fake tree whose ttys lead to them, and
// then runs the tool's own application.
//
//   orva-demo [--modules N] [--page TITLE] [--flash] [--screenshot FILE.png]
//
// --modules: how many simulated modules are attached (default 1, 0 for none).
// --page: shows the page with this title instead of the first one.
// --flash: on the "Firmware Update" page, flashes a two-image package to the first module, whose
//   line then runs at the real module's pace; the demo starts the update itself.
// --screenshot: saves a picture of the main window once the first replies are in (with --flash:
//   a few seconds into the flash), then quits.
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
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/wfstream.h>
#include <wx/window.h>
#include <wx/zipstrm.h>

#include "device/orva_records.h"
#include "device/portlist.h"
#include "tests/support/module_sim.h"
#include "ui/app.h"
#include "ui/pages/firmwareupdatetab.h"
#include "ui/widgets/tabhost.h"

namespace fs = std::filesystem;

namespace {

std::string screenshotPath;
std::string pageTitle;
std::string flashPackage;  // set with --flash

// Time for the first scan, the selection and the current page's replies.
const int SCREENSHOT_DELAY_MS = 2000;
// Into a flash: both gauges and the estimate are up, the first image is not done yet.
const int FLASH_SCREENSHOT_DELAY_MS = 5000;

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
bool writeFlashPackage(const std::string& path)
{
    const std::pair<const char*, std::string> items[] = {
        {"README", "Demo package\n- RX board firmware 269\n- TX board firmware 271\n"},
        {"QUBA-7-Rev-269.rbf", imageBytes(96 * 1024, 1)},
        {"QUCO-3-Rev-271.rbf", imageBytes(160 * 1024, 2)},
    };
    wxFFileOutputStream file(path, "wb");
    wxZipOutputStream zip(file);
    for (const auto& [name, data] : items) {
        if (!zip.PutNextEntry(name) || !zip.Write(data.data(), data.size()).IsOk()) {
            return false;
        }
    }
    return zip.Close() && file.Close();
}

// Starts the update the demo asked for, and lets a close during it go ahead.
class DemoAnswers : public wxModalDialogHook {
public:
    DemoAnswers() { Register(); }
    ~DemoAnswers() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        wxMessageDialog* message = dynamic_cast<wxMessageDialog*>(dialog);
        if (message && message->GetCaption() == "Confirm update") {
            return wxID_YES;  // "Start update"
        }
        if (message && message->GetCaption() == "Confirm") {
            return wxID_YES;
        }
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// The tool's application on the page the demo was asked for.
class DemoApp : public ORVAControllerApp {
public:
    bool OnInit() override
    {
        ORVAControllerApp::OnInit();
        // The first scan has selected the first module by now.
        TabHost* host = dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", GetTopWindow()));
        const std::vector<TabHost::Tab*> tabs = host ? host->getTabs() : std::vector<TabHost::Tab*>();
        for (size_t i = 0; i < tabs.size(); ++i) {
            if (tabs[i]->getTitle() == pageTitle) {
                host->SetSelection(i);
            }
            if (!flashPage) {
                flashPage = dynamic_cast<FirmwareUpdateTab*>(tabs[i]);
            }
        }
        if (!flashPackage.empty() && flashPage && writeFlashPackage(flashPackage)) {
            host->SetSelection(host->FindPage(flashPage));
            answers.reset(new DemoAnswers);
            ready.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { flashWhenReady(); });
            ready.Start(100);
        }
        return true;
    }

    int OnExit() override
    {
        answers.reset();
        return ORVAControllerApp::OnExit();
    }

protected:
    virtual void onFlashStarted() {}

private:
    void flashWhenReady()
    {
        wxWindow* open = wxWindow::FindWindowByLabel("Open file...", flashPage);
        if (open && open->IsEnabled()) {
            ready.Stop();
            flashPage->loadFile(flashPackage);
            onFlashStarted();
        }
    }

    FirmwareUpdateTab* flashPage = nullptr;
    std::unique_ptr<DemoAnswers> answers;
    wxTimer ready;
};

// The demo, plus a timer that takes the picture and closes the window.
class ScreenshotApp : public DemoApp {
public:
    bool OnInit() override
    {
        DemoApp::OnInit();
        wxImage::AddHandler(new wxPNGHandler);
        timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { takePicture(); });
        if (flashPackage.empty()) {
            timer.StartOnce(SCREENSHOT_DELAY_MS);
        }
        return true;
    }

protected:
    void onFlashStarted() override { timer.StartOnce(FLASH_SCREENSHOT_DELAY_MS); }

    int OnRun() override
    {
        const int result = ORVAControllerApp::OnRun();
        return saved ? result : 1;
    }

private:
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
            window->Close();
        }
    }

    wxTimer timer;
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
    fprintf(stderr, "usage: %s [--modules N] [--page TITLE] [--flash] [--screenshot FILE.png]\n", program);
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
        } else if (strcmp(argv[i], "--flash") == 0) {
            flashPackage = "-";
        } else if (strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            screenshotPath = argv[++i];
        } else {
            return usage(argv[0]);
        }
    }

    if (!flashPackage.empty() && moduleCount == 0) {
        return usage(argv[0]);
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
            if (!flashPackage.empty()) {
                modules.front()->setPaced(true);
                flashPackage = (root / "update.zip").string();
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
