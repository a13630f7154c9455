#include "ui/mainframe.h"

#include <cstdio>

#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include "ui/guithread.h"
#include "ui/pages/analogsettingstab.h"
#include "ui/pages/apptab.h"
#include "ui/pages/firmwareupdatetab.h"
#include "ui/pages/hardwareinfotab.h"
#include "ui/pages/promaccesstab.h"
#include "ui/widgets/label.h"
#include "ui/widgets/tabhost.h"
#include "ui/widgets/windowsize.h"

MainFrame::MainFrame(ORVADeviceManager* manager, const wxSize& size)
    : wxFrame(nullptr, wxID_ANY, "ORVA Service-Tool 3.2", wxDefaultPosition, size, wxDEFAULT_FRAME_STYLE, "frame"),
      manager(manager)
{
    wxBoxSizer* mainSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(mainSizer);

    // The page host asks room for its largest page, so the window's minimum is the same on every page.
    tabHost = new TabHost(this, wxID_ANY);
    // The device pages in page order. Each registers with the manager as it is made, so the
    // pages hear of a selection before this window does.
    const std::vector<AppTab*> pages = {
        new HardwareInfoTab(tabHost, manager),
        new AnalogSettingsTab(tabHost, manager),
        new PromAccessTab(tabHost, manager),
        new FirmwareUpdateTab(tabHost, manager),
    };
    mainSizer->Add(tabHost, 1, wxEXPAND | wxALL, 0);
    for (AppTab* page : pages) {
        tabHost->addTab(page);
    }

    bottomPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    mainSizer->Add(bottomPanel, 0, wxEXPAND | wxALL, 0);
    wxBoxSizer* bottomSizer = new wxBoxSizer(wxHORIZONTAL);
    bottomPanel->SetSizer(bottomSizer);
    bottomSizer->Add(new Label(bottomPanel, wxID_ANY, "Available devices:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    deviceChoice = new wxChoice(bottomPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxArrayString(), 0,
                                wxDefaultValidator, "choice");
    deviceChoice->Hide();
    bottomSizer->Add(deviceChoice, 0, 0, 0);
    noDevicesLabel = new Label(bottomPanel, wxID_ANY, "No devices found");
    bottomSizer->Add(noDevicesLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    bottomSizer->AddStretchSpacer(1);
    deviceInfoLabel = new Label(bottomPanel, wxID_ANY, "Retrieving device information... ");
    deviceInfoLabel->Hide();
    bottomSizer->Add(deviceInfoLabel, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);

    manager->addDeviceListChangeListener(this);
    manager->addDeviceSelectionChangeListener(this);

    deviceChoice->Bind(wxEVT_CHOICE, &MainFrame::onDeviceChoice, this);
    Bind(EVT_DEVICE_INFO_STATE, &MainFrame::onDeviceInfoEvent, this);

    growToContent(this);
    startPollThread();
}

MainFrame::~MainFrame()
{
    // A poll cycle or a worker sending on a line that takes no output would hold the close up until
    // its write had waited out the bound: writes fail at once from here on.
    if (std::shared_ptr<ORVADevice> device = manager->holdSelectedDevice()) {
        device->abortWrites();
    }

    bool wait = true;
    {
        wxCriticalSectionLocker lock(pollThreadLock);
        if (pollThread && pollThread->Delete(nullptr, wxTHREAD_WAIT_BLOCK) != wxTHREAD_NO_ERROR) {
            printf("Can't delete the thread!");
            fflush(stdout);
            wait = false;
        }
    }
    // The thread ends at its next check of the end request, within one sleep while it waits,
    // and its exit handler clears the pointer.
    while (wait) {
        {
            wxCriticalSectionLocker lock(pollThreadLock);
            if (!pollThread) {
                break;
            }
        }
        wxMilliSleep(1);
    }

    // Page workers use this window's members (busy mode): end them while the window is whole.
    for (TabHost::Tab* tab : tabHost->getTabs()) {
        if (AppTab* page = dynamic_cast<AppTab*>(tab)) {
            page->endWorker();
        }
    }

    // From here on no reply reaches a page: this returns only when a handler call under way is over.
    if (std::shared_ptr<ORVADevice> device = manager->holdSelectedDevice()) {
        device->setDataCallbackHandler(nullptr);
    }
}

void MainFrame::startPollThread()
{
    pollThread = new PollThread(this, this);
    if (pollThread->Run() != wxTHREAD_NO_ERROR) {
        printf("Can't create the thread!");
        fflush(stdout);
        delete pollThread;  // its exit handler clears the pointer
        pollThread = nullptr;
    }
}

void MainFrame::onPollThreadExit()
{
    wxCriticalSectionLocker lock(pollThreadLock);
    pollThread = nullptr;
}

void MainFrame::pollDevice()
{
    ORVADevice* before;
    std::shared_ptr<ORVADevice> after;
    {
        wxCriticalSectionLocker lock(selectionLock);
        before = manager->getSelectedDevice();
        manager->refreshDevices();
        after = manager->holdSelectedDevice();
    }
    // Outside the lock, holding the device: if the GUI thread deselects it meanwhile, it is
    // closed and the requests fail without effect.
    if (after && after.get() == before) {
        if (AppTab* page = dynamic_cast<AppTab*>(tabHost->getCurrentTab())) {
            page->onDeviceSelected(after.get());
        }
    }
}

void MainFrame::onDeviceListChanged(std::vector<ORVADevice*>&)
{
    runOnGuiThread(this, [this] { refillDeviceChoice(); });
}

void MainFrame::refillDeviceChoice()
{
    // The list as it is when the work runs, not as it was when the change was reported.
    wxArrayString ports;
    int selected = wxNOT_FOUND;
    std::vector<ORVADevice*>& devices = manager->lockDevices();
    ORVADevice* selectedDevice = manager->getSelectedDevice();
    for (size_t i = 0; i < devices.size(); ++i) {
        ports.Add(wxString(devices[i]->getPort()));
        if (devices[i] == selectedDevice) {
            selected = static_cast<int>(i);
        }
    }
    manager->unlockDevices();

    if (ports.empty()) {
        noDevicesLabel->Show();
        deviceChoice->Hide();
    } else {
        noDevicesLabel->Hide();
        deviceChoice->Show();
        deviceChoice->Set(ports);
        // Replacing the items clears the selection; a device that stays selected stays shown.
        deviceChoice->SetSelection(selected);
    }
    // Laid out before a selection, whose failure shows a message over this window.
    Layout();
    growToContent(bottomPanel);

    if (!ports.empty() && !manager->getSelectedDevice()) {
        selectDeviceIndex(0);
    }
}

void MainFrame::onDeviceSelectionChanged(ORVADevice*, ORVADevice*)
{
    runOnGuiThread(this, [this] { showSelectedDevice(); });
}

void MainFrame::showSelectedDevice()
{
    int index = wxNOT_FOUND;
    std::vector<ORVADevice*>& devices = manager->lockDevices();
    ORVADevice* selected = manager->getSelectedDevice();
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i] == selected) {
            index = static_cast<int>(i);
            break;
        }
    }
    manager->unlockDevices();
    selectDeviceIndex(index);
}

void MainFrame::selectDeviceIndex(int index)
{
    // The items may lag behind the device list while a refill is on its way to this thread.
    deviceChoice->SetSelection(index < static_cast<int>(deviceChoice->GetCount()) ? index : wxNOT_FOUND);
    wxCommandEvent event(wxEVT_CHOICE, deviceChoice->GetId());
    event.SetEventObject(deviceChoice);
    event.SetInt(index);
    onDeviceChoice(event);
}

void MainFrame::onDeviceChoice(wxCommandEvent& event)
{
    const int index = event.GetSelection();
    if (index < 0) {
        return;
    }

    wxString port;
    bool selected;
    {
        wxCriticalSectionLocker lock(selectionLock);
        ORVADevice* device = nullptr;
        std::vector<ORVADevice*>& devices = manager->lockDevices();
        if (index < static_cast<int>(devices.size())) {
            device = devices[index];
            port = wxString(device->getPort());
        }
        manager->unlockDevices();
        if (!device) {
            // The list has shrunk; the refill that is on its way brings the choice in line.
            return;
        }
        selected = manager->selectDevice(device);
    }
    if (selected) {
        return;
    }

    deviceChoice->SetSelection(wxNOT_FOUND);
    wxMessageDialog box(this, wxString::Format("Could not open device %s!", port).Left(255), "Message",
                        wxOK | wxICON_EXCLAMATION);
    box.ShowModal();
}

void MainFrame::setBusy(bool busy)
{
    busyWanted = busy;
    runOnGuiThread(this, [this] { applyBusy(); });

    wxCriticalSectionLocker lock(pollThreadLock);
    if (pollThread) {
        pollThread->setPollingEnabled(!busy);
    }
}

void MainFrame::applyBusy()
{
    // A worker's hand-over can run after the GUI thread has already left busy mode again (its
    // completion event came first); then there is nothing left to do.
    const bool busy = busyWanted;
    if (busy == busyShown) {
        return;
    }
    busyShown = busy;
    deviceChoice->Enable(!busy);
    tabHost->setTabsEnabled(!busy);
}

void MainFrame::onDeviceInfoEvent(wxThreadEvent& event)
{
    deviceInfoLabel->Show(event.GetInt() != 0);
    bottomPanel->Layout();
}
