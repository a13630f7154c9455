// The "Firmware Update" page: loads a firmware package, confirms the images it offers for the
// selected module's boards, and writes them on a flash thread of its own under busy mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/thread.h>

#include "ui/firmware/firmwarepackage.h"
#include "ui/pages/apptab.h"

class FirmwareUpdateProgressReceiver;
class Label;

class FirmwareUpdateTab : public AppTab, public wxThreadHelper {
public:
    FirmwareUpdateTab(wxWindow* parent, ORVADeviceManager* manager);
    ~FirmwareUpdateTab() override;

    wxString getTitle() override;
    // GUI or poll thread: starts a cycle of status replies and asks the RX, then the TX board for
    // its status. A board that gave none in the whole last cycle is no longer offered.
    void onDeviceSelected(ORVADevice* device) override;
    // A page shown again, or another module, starts from no status at all.
    void onTabHidden() override;
    void onDeviceSelectionChanged(ORVADevice* previous, ORVADevice* current) override;
    // GUI thread only; leaves the page alone while a package is loaded.
    void updateUi(ORVADevice* device) override;
    // Serial reader thread: keeps the boards' status; only a TX reply refreshes the view.
    void onDataReceived(int kind, bool fromRx, const uint8_t* payload) override;
    // GUI thread: a running flash is asked to stop and has ended when this returns.
    void endWorker() override;

    void onOpenFile(wxCommandEvent& event);
    void onFileDropped(wxDropFilesEvent& event);
    // GUI thread: opens the package, confirms its images and starts the flash, for the module
    // selected now (a dropped file).
    void loadFile(wxString path);
    void onFlashDone(wxThreadEvent& event);
    // The main window's close guard while a flash runs.
    void onCloseWindow(wxCloseEvent& event);

protected:
    // The flash thread.
    wxThread::ExitCode Entry() override;

private:
    friend class FirmwareUpdateProgressReceiver;

    // The boards' status as the last replies left it. What a package is offered for does not
    // depend on where the poll cycle is: a board's last reply holds until its next one.
    struct BoardStatus {
        bool txStatusReceived = false;
        uint8_t txType = 0;
        bool rxStatusReceived = false;
        bool txAnswered = false;  // in the cycle under way
        bool rxAnswered = false;
        uint8_t txPcb = 0;
        uint16_t txFirmwareVersion = 0;
        uint8_t rxPcb = 0;
        uint16_t rxFirmwareVersion = 0;
    };

    // loadFile for the module selected when the user clicked "Open file...": nothing is read or
    // offered when another module is selected by the time the file is chosen.
    void loadFile(const wxString& path, const std::weak_ptr<ORVADevice>& chosen);
    BoardStatus readStatus();
    void forgetStatus();
    void dropPackage();
    void restoreControls();
    void startFlash(FirmwareUpdateList list);
    void showMessage(const wxString& message, const wxString& caption, long style);
    // Any thread: runs the work on the GUI thread, after every hand-over made before it by the
    // flash thread, the main window's busy mode among them.
    void handOver(std::function<void()> work);

    Label* statusLabel;
    wxButton* openButton;
    wxGauge* fileGauge;
    wxGauge* totalGauge;
    Label* timeLabel;
    // The main window: busy mode goes through its queue, and so does everything the flash
    // thread hands over, so that all of it runs in the order of the calls.
    wxWindow* handOverWindow;

    std::unique_ptr<FirmwarePackage> package;  // non-null: a package is being confirmed or flashed
    FirmwareUpdateList files;                           // the images being flashed, in flashing order
    std::unique_ptr<FirmwareUpdateProgressReceiver> receiver;

    // The device the package was taken for; the flash writes only to it.
    std::weak_ptr<ORVADevice> chosenDevice;
    // Set when the page ends a running flash: the receiver passes it to the device, and a
    // Retry/Abort question still open counts as Abort.
    std::atomic<bool> stopRequested{false};
    bool flashRunning = false;  // GUI thread: from the thread's start to its completion event

    // Written by the serial reader thread and onDeviceSelected, read by the GUI thread.
    std::mutex statusLock;
    BoardStatus status;
};
