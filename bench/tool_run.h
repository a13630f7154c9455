// The running tool, for the benchmarks that drive it in their own process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/timer.h>
#include <wx/window.h>

#include "ui/app.h"
#include "ui/pages/firmwareupdatetab.h"
#include "ui/widgets/tabhost.h"

namespace bench {

// Runs app as the tool until its main window closes. The tool's diagnostic lines go to the file
// journal, as a user's go to a terminal or a log, not to /dev/null; the benchmark's own report gets
// standard output back afterwards. False when the journal cannot be made.
inline bool runTool(wxApp* app, const std::string& journal)
{
    const int journalFd = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (journalFd < 0) {
        delete app;
        return false;
    }
    fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    dup2(journalFd, STDOUT_FILENO);
    close(journalFd);
    wxApp::SetInstance(app);
    int argc = 1;
    char name[] = "orva-service-tool";
    char* argv[] = {name, nullptr};
    wxEntry(argc, argv);
    fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    return true;
}

// The tool's own application for a benchmark that loads packages through the "Firmware Update"
// page: a timer brings the page to the front and waits until it can take a package (the boards'
// status is in), then hands it to onPageReady once.
class FirmwarePageApp : public ORVAControllerApp {
public:
    bool OnInit() override
    {
        ORVAControllerApp::OnInit();
        ready.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            if (FirmwareUpdateTab* page = readyPage()) {
                ready.Stop();
                onPageReady(page);
            }
        });
        ready.Start(50);
        return true;
    }

protected:
    virtual void onPageReady(FirmwareUpdateTab* page) = 0;

private:
    FirmwareUpdateTab* readyPage()
    {
        TabHost* host = dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", GetTopWindow()));
        FirmwareUpdateTab* page = nullptr;
        std::vector<TabHost::Tab*> tabs = host ? host->getTabs() : std::vector<TabHost::Tab*>();
        for (size_t i = 0; i < tabs.size() && !page; ++i) {
            if ((page = dynamic_cast<FirmwareUpdateTab*>(tabs[i])) && host->GetSelection() != static_cast<int>(i)) {
                host->SetSelection(i);
            }
        }
        wxWindow* open = page ? wxWindow::FindWindowByLabel("Open file...", page) : nullptr;
        return open && open->IsEnabled() ? page : nullptr;
    }

    wxTimer ready;
};

}  // namespace bench
