// The base of the four device pages: the current page is the selected device's data handler,
// and every reply reaches the page's view on the GUI thread through its EVT_TAB_UPDATE.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <wx/event.h>

#include "device/orvadevice.h"
#include "device/orvadevicemanager.h"
#include "ui/pages/appevents.h"
#include "ui/widgets/tabhost.h"

class MainFrame;

class AppTab : public TabHost::Tab,
               public ORVADeviceManager::DeviceSelectionChangeListener,
               public ORVADevice::DataCallbackHandler {
public:
    AppTab(wxWindow* parent, ORVADeviceManager* manager);

    void onTabShown() override;
    void onTabHidden() override;

    // GUI or poll thread; sends the page's requests and never touches a control.
    virtual void onDeviceSelected(ORVADevice* device) = 0;
    // GUI thread only; device is null when none is selected.
    virtual void updateUi(ORVADevice* device) = 0;

    // GUI thread, or the poll thread when a scan removes the selected device.
    void onDeviceSelectionChanged(ORVADevice* previous, ORVADevice* current) override;

    // Any thread: queues one EVT_TAB_UPDATE to this page.
    void requestUpdate();

    // The page's parent is the TabHost, whose parent is the main window. A template only so that
    // this header need not include the main window's.
    template <typename Frame = MainFrame>
    Frame* getMainFrame() const
    {
        return static_cast<Frame*>(GetParent()->GetParent());
    }

    ORVADevice* getSelectedDevice() const;
    // The selected device kept alive while the caller holds it; use this whenever the device is
    // used off the poll thread (GUI thread, workers). Null when none is selected.
    std::shared_ptr<ORVADevice> holdSelectedDevice() const;
    // The device the user began a transfer with, held, as long as it is still the selected one;
    // null once another module, or none, has been selected. Compared as devices, not ports: a
    // module plugged into the port that the first one left is another device.
    std::shared_ptr<ORVADevice> holdChosenDevice(const std::weak_ptr<ORVADevice>& chosen) const;

    // GUI thread, from the main window's destructor while the main window is still whole: a page
    // with a worker thread ends it here and returns once it has ended. Nothing by default.
    virtual void endWorker() {}

protected:
    // The main window's close during a transfer: asks question first and vetoes the close unless the
    // user answers Yes. A close that cannot be vetoed asks nothing.
    static void confirmClose(wxCloseEvent& event, const char* question);

private:
    void onUpdateEvent(wxThreadEvent& event);
    // GUI thread: the main window grows to what this page needs, measured afresh when asked.
    void growWindow(bool afresh);

    ORVADeviceManager* manager;
    std::atomic<bool> active{false};  // read by the poll thread
    bool growQueued = false;          // GUI thread
    std::vector<const wxWindow*> shownWhenMeasured;  // GUI thread
};
