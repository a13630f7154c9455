#include "ui/pages/firmwareupdatetab.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/zipstrm.h>

#include "device/orva_records.h"
#include "ui/firmware/firmwareupdateprogressreceiver.h"
#include "ui/guithread.h"
#include "ui/mainframe.h"
#include "ui/widgets/changelogviewer.h"
#include "ui/widgets/filedroptarget.h"
#include "ui/widgets/label.h"

namespace {

const int GAUGE_RANGE = 1000;
// What the boards may take per image, as the confirmation tells the user.
const unsigned long long MINUTES_PER_IMAGE = 30;

std::string confirmationText(const std::vector<FirmwareUpdateFile*>& list)
{
    std::string text = "Firmware update for\n\n";
    char line[256];
    for (const FirmwareUpdateFile* file : list) {
        snprintf(line, sizeof line, "%s-Board: current version %d - new version %d\n", file->isRx ? "RX" : "TX",
                 file->currentRevision, file->revision);
        text += line;
    }
    snprintf(line, sizeof line,
             "\nUpdate process will take up to %llu minutes.\nDo not disconnect RX/TX boards from power.",
             static_cast<unsigned long long>(list.size()) * MINUTES_PER_IMAGE);
    return text + line;
}

}  // namespace

FirmwareUpdateTab::FirmwareUpdateTab(wxWindow* parent, ORVADeviceManager* manager)
    : AppTab(parent, manager), wxThreadHelper(wxTHREAD_JOINABLE)
{
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);
    statusLabel = new Label(this, wxID_ANY, wxEmptyString);
    column->Add(statusLabel, 0, wxALIGN_CENTER, 0);
    openButton = new wxButton(this, wxID_ANY, "Open file...", wxDefaultPosition, wxDefaultSize, 0);
    column->Add(openButton, 0, wxALIGN_CENTER, 0);
    fileGauge = new wxGauge(this, wxID_ANY, GAUGE_RANGE, wxDefaultPosition, wxDefaultSize,
                            wxGA_HORIZONTAL | wxGA_SMOOTH);
    fileGauge->Hide();
    column->Add(fileGauge, 0, wxEXPAND, 0);
    // wxGA_PROGRESS mirrors the whole flash on the taskbar button where the platform has one.
    totalGauge = new wxGauge(this, wxID_ANY, GAUGE_RANGE, wxDefaultPosition, wxDefaultSize,
                             wxGA_HORIZONTAL | wxGA_SMOOTH | wxGA_PROGRESS);
    totalGauge->Hide();
    column->Add(totalGauge, 0, wxEXPAND, 0);
    timeLabel = new Label(this, wxID_ANY, wxEmptyString);
    timeLabel->Hide();
    column->Add(timeLabel, 0, wxALIGN_CENTER, 0);

    // The column takes the page's width and sits in the middle of its height.
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(column, 1, wxALIGN_CENTER, 0);
    SetSizer(row);

    handOverWindow = wxGetTopLevelParent(this);

    openButton->Bind(wxEVT_BUTTON, &FirmwareUpdateTab::onOpenFile, this);
    Bind(EVT_FLASH_DONE, &FirmwareUpdateTab::onFlashDone, this);
    Bind(EVT_FIRMWARE_FILE_DROPPED, &FirmwareUpdateTab::onFileDropped, this);
}

FirmwareUpdateTab::~FirmwareUpdateTab()
{
    // The main window has ended the flash already; a page destroyed on its own ends it here.
    endWorker();
}

wxString FirmwareUpdateTab::getTitle()
{
    return "Firmware Update";
}

void FirmwareUpdateTab::onDeviceSelected(ORVADevice* device)
{
    {
        std::lock_guard<std::mutex> lock(statusLock);
        status.txStatusReceived = status.txAnswered;
        status.rxStatusReceived = status.rxAnswered;
        status.txAnswered = false;
        status.rxAnswered = false;
    }
    // Not under the lock: each request pauses 100 ms while the replies come in.
    device->requestStatus(true);
    device->requestStatus(false);
}

void FirmwareUpdateTab::forgetStatus()
{
    std::lock_guard<std::mutex> lock(statusLock);
    status = BoardStatus();
}

void FirmwareUpdateTab::onTabHidden()
{
    forgetStatus();
    AppTab::onTabHidden();
}

void FirmwareUpdateTab::onDeviceSelectionChanged(ORVADevice* previous, ORVADevice* current)
{
    forgetStatus();
    AppTab::onDeviceSelectionChanged(previous, current);
}

void FirmwareUpdateTab::onDataReceived(int kind, bool fromRx, const uint8_t* payload)
{
    if (kind != ORVA_MSG_STATUS) {
        return;
    }
    _OrvaStatus reply;
    memcpy(&reply, payload, sizeof reply);
    {
        std::lock_guard<std::mutex> lock(statusLock);
        if (fromRx) {
            status.rxStatusReceived = true;
            status.rxAnswered = true;
            status.rxFirmwareVersion = reply.firmwareVersion;
            status.rxPcb = reply.pcb;
        } else {
            status.txType = reply.txType;
            status.txFirmwareVersion = reply.firmwareVersion;
            status.txPcb = reply.pcb;
            status.txStatusReceived = true;
            status.txAnswered = true;
        }
    }
    // The RX board alone changes nothing on screen: the page waits for the TX board.
    if (!fromRx) {
        requestUpdate();
    }
}

FirmwareUpdateTab::BoardStatus FirmwareUpdateTab::readStatus()
{
    std::lock_guard<std::mutex> lock(statusLock);
    return status;
}

void FirmwareUpdateTab::updateUi(ORVADevice* device)
{
    if (package) {
        return;
    }
    if (device && readStatus().txStatusReceived) {
        if (!GetDropTarget()) {
            SetDropTarget(new FileDropTarget(this, EVT_FIRMWARE_FILE_DROPPED, ".zip"));
        }
        statusLabel->SetLabel("Select the firmware file to upload:");
        openButton->Enable();
    } else {
        SetDropTarget(nullptr);
        statusLabel->SetLabel(device ? "Waiting for device data" : "A device must be selected");
        openButton->Disable();
    }
    Layout();
}

void FirmwareUpdateTab::onOpenFile(wxCommandEvent&)
{
    // The package is for this module, whichever a scan selects while the dialog is open.
    const std::weak_ptr<ORVADevice> chosen = holdSelectedDevice();
    wxFileDialog dialog(this, wxEmptyString, "/", wxEmptyString, "*.zip", wxFD_OPEN | wxFD_FILE_MUST_EXIST,
                        wxDefaultPosition, wxDefaultSize, "filedlg");
    if (dialog.ShowModal() != wxID_CANCEL) {
        loadFile(dialog.GetPath(), chosen);
    }
}

void FirmwareUpdateTab::onFileDropped(wxDropFilesEvent& event)
{
    if (event.GetNumberOfFiles() > 0) {
        loadFile(event.GetFiles()[0]);
    }
}

void FirmwareUpdateTab::showMessage(const wxString& message, const wxString& caption, long style)
{
    wxMessageDialog dialog(this, message, caption, wxOK | style);
    dialog.ShowModal();
}

void FirmwareUpdateTab::handOver(std::function<void()> work)
{
    runOnGuiThread(handOverWindow, std::move(work));
}

void FirmwareUpdateTab::dropPackage()
{
    files.reset();
    package.reset();
}

void FirmwareUpdateTab::loadFile(wxString path)
{
    loadFile(path, holdSelectedDevice());
}

void FirmwareUpdateTab::loadFile(const wxString& path, const std::weak_ptr<ORVADevice>& chosen)
{
    // Another module selected since the package was taken: it is neither read for that one nor
    // offered to it.
    std::shared_ptr<ORVADevice> device = holdChosenDevice(chosen);
    if (!device || package) {
        return;
    }
    openButton->Disable();

    try {
        package.reset(new FirmwarePackage(path.utf8_str()));
    } catch (const InvalidZip&) {
        showMessage("Failed to open the specified file!", "Corrupted zip file", wxICON_ERROR);
        updateUi(getSelectedDevice());
        return;
    }

    const BoardStatus boards = readStatus();
    FirmwareUpdateList list(package->selectUpdates(boards.txType, boards.rxStatusReceived, boards.txPcb,
                                                   boards.txFirmwareVersion, boards.rxPcb,
                                                   boards.rxFirmwareVersion));
    if (!list) {
        package.reset();
        showMessage("The specified zip does not contain valid files!", "Error", wxICON_ERROR);
        updateUi(getSelectedDevice());
        return;
    }
    if (list->empty()) {
        package.reset();
        list.reset();
        showMessage("No firmware update available.", "Update", wxICON_INFORMATION);
        updateUi(getSelectedDevice());
        return;
    }

    const std::unique_ptr<char[]> notes(package->readReleaseNotes());
    wxMessageDialog question(this, confirmationText(*list), "Confirm update",
                             wxICON_QUESTION | wxCANCEL | (notes ? wxYES_NO : wxOK));
    if (notes) {
        question.SetYesNoLabels("Start update", "Show release notes");
    } else {
        question.SetOKLabel("Start update");
    }
    int answer;
    while ((answer = question.ShowModal()) == wxID_NO) {
        ChangeLogViewer viewer(notes.get());
        viewer.ShowModal();
    }

    if (answer == wxID_CANCEL) {
        list.reset();
        package.reset();
        updateUi(getSelectedDevice());
        return;
    }
    // The flash thread checks that this device is still the selected one when it starts.
    chosenDevice = device;
    startFlash(std::move(list));
}

void FirmwareUpdateTab::startFlash(FirmwareUpdateList list)
{
    getMainFrame()->Bind(wxEVT_CLOSE_WINDOW, &FirmwareUpdateTab::onCloseWindow, this);
    openButton->Hide();
    if (list->size() > 1) {
        totalGauge->Show();
        totalGauge->Pulse();
    }
    fileGauge->Show();
    timeLabel->Show();
    statusLabel->SetLabel("Uploading....");
    fileGauge->Pulse();
    Layout();

    files = std::move(list);
    stopRequested = false;
    if (CreateThread(wxTHREAD_JOINABLE) == wxTHREAD_NO_ERROR && GetThread()->Run() == wxTHREAD_NO_ERROR) {
        flashRunning = true;
        return;
    }
    // A thread object that never ran goes with the next flash's or with the page.
    dropPackage();
    getMainFrame()->Unbind(wxEVT_CLOSE_WINDOW, &FirmwareUpdateTab::onCloseWindow, this);
    restoreControls();
    showMessage("Could not start the flash thread!", "Error", wxICON_ERROR);
    updateUi(getSelectedDevice());
}

wxThread::ExitCode FirmwareUpdateTab::Entry()
{
    wxThreadEvent* done = new wxThreadEvent(EVT_FLASH_DONE, wxID_ANY);
    getMainFrame()->setBusy(true);

    // Busy mode fixes the selection from here on; the images were chosen for chosenDevice, and a
    // module that took its place meanwhile gets nothing.
    const std::shared_ptr<ORVADevice> device = holdChosenDevice(chosenDevice);
    bool written = device != nullptr;

    uint32_t totalSize = 0;
    for (const FirmwareUpdateFile* file : *files) {
        totalSize += static_cast<uint32_t>(file->entry->GetSize());
    }
    receiver.reset(new FirmwareUpdateProgressReceiver(this, totalSize));

    const size_t count = files->size();
    for (size_t i = 0; written && i < count; ++i) {
        FirmwareUpdateFile* file = (*files)[i];
        char text[256];
        snprintf(text, sizeof text, "Uploading %s (%zu/%llu)...",
                 file->entry->GetName(wxPATH_NATIVE).utf8_str().data(), i + 1, static_cast<unsigned long long>(count));
        const wxString label = wxString::FromUTF8(text);
        handOver([this, label] {
            statusLabel->SetLabel(label);
            Layout();
        });

        wxInputStream* image = package->openFile(file);
        written = image && device->flash(image, receiver.get(), file->isRx);
    }

    done->SetInt(written ? 1 : 0);
    // Behind every hand-over above and busy mode's: onFlashDone comes after all of them. A
    // window that goes first drops it.
    std::shared_ptr<wxThreadEvent> event(done);
    handOver([this, event] { wxQueueEvent(this, event->Clone()); });
    return 0;
}

void FirmwareUpdateTab::restoreControls()
{
    openButton->Show();
    timeLabel->Hide();  // its text stays until the next flash's first block
    totalGauge->SetValue(0);
    totalGauge->Hide();
    fileGauge->Hide();
    // By way of 1: where a gauge ignores a value equal to its own, 0 alone could leave it pulsing.
    fileGauge->SetValue(1);
    fileGauge->SetValue(0);
}

void FirmwareUpdateTab::onFlashDone(wxThreadEvent& event)
{
    // The user chose to close the main window during the flash: the page goes with it, and
    // ending the flash is left to endWorker; no result is shown for a window that is closing.
    if (isWindowGoing(this)) {
        return;
    }
    // The thread handed this over as its last act; joining it takes no time.
    GetThread()->Wait();
    flashRunning = false;
    receiver.reset();
    dropPackage();
    getMainFrame()->Unbind(wxEVT_CLOSE_WINDOW, &FirmwareUpdateTab::onCloseWindow, this);
    restoreControls();
    updateUi(getSelectedDevice());

    if (event.GetInt() != 0) {
        showMessage("Flash successful - please power cycle ORVA!", "Success", wxICON_INFORMATION);
    } else {
        showMessage("An error occurred during flashing!", "Error", wxICON_EXCLAMATION);
    }
    // Busy mode ends only once the user has seen the result.
    getMainFrame()->setBusy(false);
}

void FirmwareUpdateTab::onCloseWindow(wxCloseEvent& event)
{
    confirmClose(event,
                 "You are currently flashing an ORVA!\nClosing the window will stop the flashing and result in a "
                 "possible partially flashed device.\nContinue closing?");
}

void FirmwareUpdateTab::endWorker()
{
    if (!flashRunning) {
        return;
    }
    // The device gives up after the block in progress, a Retry/Abort question still waiting
    // counts as Abort, and the thread writes no further image. Its completion event is left to
    // the page's destruction.
    stopRequested = true;
    GetThread()->Wait();
    flashRunning = false;
}
