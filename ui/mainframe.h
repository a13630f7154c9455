// The tool's one top-level window: the device pages and, below them, the device choice.
#pragma once

#include <atomic>
#include <vector>

#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/thread.h>

#include "device/orvadevicemanager.h"
#include "ui/pollthread.h"

class Label;
class TabHost;

class MainFrame : public wxFrame,
                  public ORVADeviceManager::DeviceListChangeListener,
                  public ORVADeviceManager::DeviceSelectionChangeListener,
                  public PollThread::PollThreadExitHandler {
public:
    MainFrame(ORVADeviceManager* manager, const wxSize& size);
    ~MainFrame() override;

    // GUI thread. -1 selects nothing.
    void selectDeviceIndex(int index);

    // Any thread: the work on the controls is done on the GUI thread.
    void onDeviceListChanged(std::vector<ORVADevice*>& devices) override;
    void onDeviceSelectionChanged(ORVADevice* previous, ORVADevice* current) override;

    // Poll thread, once per cycle.
    void pollDevice();

    // Any thread. A transfer page enters busy mode with true and leaves it with false.
    void setBusy(bool busy);

    void onPollThreadExit() override;

private:
    void onDeviceChoice(wxCommandEvent& event);
    void onDeviceInfoEvent(wxThreadEvent& event);
    void startPollThread();
    void refillDeviceChoice();
    void showSelectedDevice();
    void applyBusy();

    ORVADeviceManager* manager;
    TabHost* tabHost;
    wxPanel* bottomPanel;
    wxChoice* deviceChoice;
    Label* noDevicesLabel;
    Label* deviceInfoLabel;

    PollThread* pollThread = nullptr;
    wxCriticalSection pollThreadLock;  // guards pollThread
    // Keeps a rescan of the poll thread and a selection change of the GUI thread apart; taken
    // before the manager's device-list lock, never together with pollThreadLock. Recursive: a
    // selection listener of this window leads to a nested onDeviceChoice on the same thread.
    wxCriticalSection selectionLock;

    // Busy mode as last asked for, and as the controls show it (GUI thread). The controls follow
    // the last call, whatever order the hand-overs to the GUI thread run in.
    std::atomic<bool> busyWanted{false};
    bool busyShown = false;
};
