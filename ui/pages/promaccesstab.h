// The "Backup/Restore" page: copies the TX board's PROM image to a file and writes such a file
// back, one transfer at a time on the page's own PROM thread while the main window is busy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/thread.h>

#include "ui/pages/apptab.h"

class Label;

class PromAccessTab : public AppTab, public wxThreadHelper {
public:
    PromAccessTab(wxWindow* parent, ORVADeviceManager* manager);
    ~PromAccessTab() override;

    wxString getTitle() override;
    // GUI or poll thread: clears txStatusReceived and asks the TX board for its status.
    void onDeviceSelected(ORVADevice* device) override;
    // GUI thread only.
    void updateUi(ORVADevice* device) override;
    // Serial reader thread: keeps the TX board's status reply and queues an update.
    void onDataReceived(int kind, bool fromRx, const uint8_t* payload) override;
    // GUI thread: returns once the PROM thread has ended.
    void endWorker() override;

    void onBackupButton(wxCommandEvent& event);
    void onRestoreButton(wxCommandEvent& event);
    void onFileDropped(wxDropFilesEvent& event);
    // GUI thread, for the module selected now (a dropped file). Each is refused without a word
    // when no device is selected or a path is set.
    void startBackup(wxString path);
    void startRestore(wxString path);
    void onTransferDone(wxThreadEvent& event);
    void onCloseWindow(wxCloseEvent& event);

    // "orva-tx-<firmware>-<serial>.bin", cut to 255 bytes.
    static std::string formatBackupName(uint16_t firmwareVersion, const char* serial);

protected:
    // The PROM thread's body: one transfer, then EVT_PROM_DONE.
    wxThread::ExitCode Entry() override;
    // Creates and starts the PROM thread; false when the toolkit cannot.
    virtual bool runPromThread();

private:
    // startBackup and startRestore for the module selected when the user clicked the button:
    // the transfer fails, touching nothing, when another one is selected by the time it starts.
    void startBackup(const wxString& path, const std::weak_ptr<ORVADevice>& chosen);
    void startRestore(const wxString& path, const std::weak_ptr<ORVADevice>& chosen);
    void beginTransfer(const wxString& activity);
    void showIdleControls();
    void joinPromThread();
    static bool backup(ORVADevice& device, const wxString& chosen);
    static bool restore(ORVADevice& device, const wxString& source);
    MainFrame* mainFrame() const;

    Label* statusLabel;
    wxButton* backupButton;
    wxButton* restoreButton;
    wxGauge* progressGauge;
    Label* progressLabel;

    // Written on the GUI thread only while no PROM thread runs; the PROM thread reads them.
    wxString backupFilePath;
    wxString restoreFilePath;
    std::weak_ptr<ORVADevice> transferDevice;  // the module of that transfer, written alike
    bool promThreadStarted = false;  // GUI thread: a PROM thread ran and has not been joined

    // Written by the serial reader thread, cleared by onDeviceSelected, read on the GUI thread.
    bool txStatusReceived = false;
    uint16_t txFirmwareVersion = 0;
    std::string txSerial;
    std::mutex txStatusLock;
};
