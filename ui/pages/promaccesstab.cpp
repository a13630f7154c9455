#include "ui/pages/promaccesstab.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <wx/app.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "device/orva.h"
#include "device/orva_records.h"
#include "ui/guithread.h"
#include "ui/mainframe.h"
#include "ui/regularfile.h"
#include "ui/widgets/filedroptarget.h"
#include "ui/widgets/label.h"

namespace {

namespace fs = std::filesystem;

// Texts are formatted as UTF-8 into fixed buffers; a cut may split a character, and a split
// character would make the whole text fail to convert, so the cut goes back to a whole one.
wxString fromCutUtf8(std::string text)
{
    for (int tries = 0; tries < 4 && !text.empty(); ++tries) {
        const wxString converted = wxString::FromUTF8(text);
        if (!converted.empty()) {
            return converted;
        }
        text.pop_back();
    }
    return wxString::FromUTF8(text);
}

// The file that a backup replaces: a symlink is written through to the file it names, the end
// of a chain of links, and stays a link.
wxString linkTarget(wxString path)
{
    // Links are followed no further than the system follows them; a longer chain fails later.
    for (int hops = 0; hops < 40; ++hops) {
        const fs::path file(path.fn_str().data());
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(file, error))) {
            break;
        }
        const fs::path next = fs::read_symlink(file, error);
        if (error) {
            break;
        }
        path = wxString((file.parent_path() / next).c_str(), *wxConvFileName);
    }
    return path;
}

// An existing file opened where it is, for writing. Never made anew: in a sticky folder the
// system may refuse that for another user's file that may well be written. Only a regular file,
// and the open never waits, also when the path has become a FIFO while the PROM was read.
int openInPlace(const wxString& path, int flags = 0)
{
    return openRegular(path, O_WRONLY | flags);
}

// The whole image into the open file, which is then closed; false when any of it did not arrive.
bool writeImage(wxFile& file, const wxMemoryOutputStream& image)
{
    const size_t size = image.GetLength();
    const bool written = file.IsOpened() &&
                         file.Write(image.GetOutputStreamBuffer()->GetBufferStart(), size) == size && file.Flush();
    return file.Close() && written;
}

// A new file beside the target, made for this backup alone (never an existing one). Its name is
// short whatever the target's, which may be as long as the file system allows.
bool createFileBeside(const wxString& target, wxFile& file, wxString& name)
{
    wxFileName part(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        part.SetFullName(wxString::Format(".orva-%lu-%d.part", wxGetProcessId(), attempt));
        name = part.GetFullPath();
        if (!wxFileExists(name)) {
            return file.Create(name, false, wxS_DEFAULT);
        }
    }
    return false;
}

}  // namespace

PromAccessTab::PromAccessTab(wxWindow* parent, ORVADeviceManager* manager)
    : AppTab(parent, manager), wxThreadHelper(wxTHREAD_JOINABLE)
{
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);

    statusLabel = new Label(this, wxID_ANY, wxEmptyString);
    column->Add(statusLabel, 0, wxALIGN_CENTER, 0);
    backupButton = new wxButton(this, wxID_ANY, "Backup settings and custom timings from device", wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, "button");
    column->Add(backupButton, 0, wxALIGN_CENTER, 0);
    restoreButton = new wxButton(this, wxID_ANY, "Restore settings and custom timings to device", wxDefaultPosition,
                                 wxDefaultSize, 0, wxDefaultValidator, "button");
    column->Add(restoreButton, 0, wxALIGN_CENTER, 0);
    progressGauge = new wxGauge(this, wxID_ANY, 1000, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL | wxGA_SMOOTH,
                                wxDefaultValidator, "gauge");
    progressGauge->Hide();
    column->Add(progressGauge, 0, wxEXPAND, 0);
    progressLabel = new Label(this, wxID_ANY, wxEmptyString);
    progressLabel->Hide();
    column->Add(progressLabel, 0, wxALIGN_CENTER, 0);

    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(column, 1, wxALIGN_CENTER, 0);
    SetSizer(row);

    backupButton->Bind(wxEVT_BUTTON, &PromAccessTab::onBackupButton, this);
    restoreButton->Bind(wxEVT_BUTTON, &PromAccessTab::onRestoreButton, this);
    Bind(EVT_PROM_DONE, &PromAccessTab::onTransferDone, this);
    Bind(EVT_PROM_FILE_DROPPED, &PromAccessTab::onFileDropped, this);
}

PromAccessTab::~PromAccessTab()
{
    // The thread reads the paths and queues to this page: it ends before any of that goes.
    joinPromThread();
}

void PromAccessTab::endWorker()
{
    joinPromThread();
}

void PromAccessTab::joinPromThread()
{
    // The transfer runs to its end rather than being killed: a killed thread could leave a lock
    // of the device layer held, and the PROM half written. It never waits for this thread, and
    // each of its chunk exchanges ends within the reply time-out, the first unanswered one ending
    // the whole transfer.
    if (promThreadStarted) {
        GetThread()->Wait();
        promThreadStarted = false;
    }
}

MainFrame* PromAccessTab::mainFrame() const
{
    return getMainFrame<MainFrame>();
}

wxString PromAccessTab::getTitle()
{
    return "Backup/Restore";
}

void PromAccessTab::onDeviceSelected(ORVADevice* device)
{
    {
        std::lock_guard<std::mutex> lock(txStatusLock);
        txStatusReceived = false;
    }
    device->requestStatus(false);
}

void PromAccessTab::onDataReceived(int kind, bool fromRx, const uint8_t* payload)
{
    if (kind != ORVA_MSG_STATUS || fromRx) {
        return;
    }
    _OrvaStatus status;
    memcpy(&status, payload, sizeof status);
    // Never past the field, whether or not the module ended the text in it.
    std::string serial(status.serial, strnlen(status.serial, sizeof status.serial));
    {
        std::lock_guard<std::mutex> lock(txStatusLock);
        txFirmwareVersion = status.firmwareVersion;
        txSerial.swap(serial);
        txStatusReceived = true;
    }
    requestUpdate();
}

void PromAccessTab::updateUi(ORVADevice* device)
{
    bool ready;
    {
        std::lock_guard<std::mutex> lock(txStatusLock);
        ready = device && txStatusReceived;
    }
    if (ready) {
        if (!GetDropTarget()) {
            SetDropTarget(new FileDropTarget(this, EVT_PROM_FILE_DROPPED, ".bin"));
        }
        statusLabel->Hide();
        backupButton->Enable();
        restoreButton->Enable();
    } else {
        SetDropTarget(nullptr);
        statusLabel->SetLabel(device ? "Waiting for device data" : "A device must be selected");
        statusLabel->Show();
        backupButton->Disable();
        restoreButton->Disable();
    }
    GetSizer()->Layout();
}

std::string PromAccessTab::formatBackupName(uint16_t firmwareVersion, const char* serial)
{
    char name[256];
    snprintf(name, sizeof name, "orva-tx-%d-%s.bin", firmwareVersion, serial);
    return name;
}

void PromAccessTab::onBackupButton(wxCommandEvent&)
{
    // The backup is of this module, whichever a scan selects while the dialog is open.
    const std::weak_ptr<ORVADevice> chosen = holdSelectedDevice();
    std::string name;
    {
        std::lock_guard<std::mutex> lock(txStatusLock);
        name = formatBackupName(txFirmwareVersion, txSerial.c_str());
    }
    wxFileDialog dialog(this, wxEmptyString, wxGetHomeDir(), wxString(name), "*.bin",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition, wxDefaultSize, "filedlg");
    if (dialog.ShowModal() != wxID_CANCEL) {
        startBackup(dialog.GetPath(), chosen);
    }
}

void PromAccessTab::onRestoreButton(wxCommandEvent&)
{
    const std::weak_ptr<ORVADevice> chosen = holdSelectedDevice();
    wxFileDialog dialog(this, wxEmptyString, wxGetHomeDir(), wxEmptyString, "*.bin", wxFD_OPEN | wxFD_FILE_MUST_EXIST,
                        wxDefaultPosition, wxDefaultSize, "filedlg");
    if (dialog.ShowModal() != wxID_CANCEL) {
        startRestore(dialog.GetPath(), chosen);
    }
}

void PromAccessTab::onFileDropped(wxDropFilesEvent& event)
{
    // The drop target posts only one existing ".bin" file.
    startRestore(event.GetFiles()[0]);
}

void PromAccessTab::startBackup(wxString path)
{
    startBackup(path, holdSelectedDevice());
}

void PromAccessTab::startRestore(wxString path)
{
    startRestore(path, holdSelectedDevice());
}

void PromAccessTab::startBackup(const wxString& path, const std::weak_ptr<ORVADevice>& chosen)
{
    if (!getSelectedDevice() || !backupFilePath.empty() || !restoreFilePath.empty()) {
        return;
    }
    backupFilePath = path;
    transferDevice = chosen;
    beginTransfer("Downloading...");
}

void PromAccessTab::startRestore(const wxString& path, const std::weak_ptr<ORVADevice>& chosen)
{
    if (!getSelectedDevice() || !backupFilePath.empty() || !restoreFilePath.empty()) {
        return;
    }
    restoreFilePath = path;
    transferDevice = chosen;

    char question[1024];
    snprintf(question, sizeof question, "Restore the programmable readonly memory from %s?",
             path.utf8_str().data());
    wxMessageDialog confirm(this, fromCutUtf8(question), "Confirm restore", wxOK | wxCANCEL | wxICON_QUESTION);
    if (confirm.ShowModal() == wxID_CANCEL) {
        restoreFilePath.clear();
        return;
    }
    beginTransfer("Uploading...");
}

void PromAccessTab::beginTransfer(const wxString& activity)
{
    getMainFrame<wxWindow>()->Bind(wxEVT_CLOSE_WINDOW, &PromAccessTab::onCloseWindow, this);
    backupButton->Hide();
    restoreButton->Hide();
    progressGauge->Show();
    progressLabel->Show();
    progressLabel->SetLabel(activity);
    progressGauge->Pulse();
    GetSizer()->Layout();

    // Busy from here on, on this thread: the device choice and the other pages are out of reach
    // before the PROM thread can start.
    mainFrame()->setBusy(true);
    if (runPromThread()) {
        promThreadStarted = true;
        return;
    }

    getMainFrame<wxWindow>()->Unbind(wxEVT_CLOSE_WINDOW, &PromAccessTab::onCloseWindow, this);
    wxMessageDialog error(this, "Could not start the flash thread!", "Error", wxICON_ERROR);
    error.ShowModal();
    showIdleControls();
    mainFrame()->setBusy(false);
    backupFilePath.clear();
    restoreFilePath.clear();
}

bool PromAccessTab::runPromThread()
{
    return CreateThread(wxTHREAD_JOINABLE) == wxTHREAD_NO_ERROR && GetThread()->Run() == wxTHREAD_NO_ERROR;
}

void PromAccessTab::showIdleControls()
{
    backupButton->Show();
    restoreButton->Show();
    progressLabel->Hide();
    progressGauge->Hide();
    // Setting a value ends the pulsing.
    progressGauge->SetValue(1);
    progressGauge->SetValue(0);
}

wxThread::ExitCode PromAccessTab::Entry()
{
    wxThreadEvent* done = new wxThreadEvent(EVT_PROM_DONE, wxID_ANY);
    // A file that cannot be opened is reported by the page's own message, not a log window.
    wxLogNull quiet;

    // Copies of its own: converting a wxString fills a cache inside it, which the GUI thread
    // reads again once this thread has ended.
    const wxString backupPath = backupFilePath;
    const wxString restorePath = restoreFilePath;

    bool result = false;
    // Held to the end: a rescan may deselect the device meanwhile, but cannot free it. Another
    // module selected since the user began counts as none: the file was named or chosen for
    // the first one.
    std::shared_ptr<ORVADevice> device = holdChosenDevice(transferDevice);
    if (!device) {
        printf("Warn: No device!");
        fflush(stdout);
    } else if (!restorePath.empty() && !backupPath.empty()) {
        printf("Warn: Both restoreFilePath and backupFilePath set!");
        fflush(stdout);
    } else if (!backupPath.empty()) {
        result = backup(*device, backupPath);
    } else {
        result = restore(*device, restorePath);
    }
    device.reset();

    done->SetInt(result ? 1 : 0);
    wxQueueEvent(this, done);
    return 0;
}

bool PromAccessTab::backup(ORVADevice& device, const wxString& chosen)
{
    const wxString target = linkTarget(chosen);
    struct stat earlier;
    const bool replacing = stat(target.fn_str(), &earlier) == 0;
    // Only a regular file is replaced; a device or a FIFO is not even opened, since opening it
    // may already act on it. Replaced through its folder, a file would pass over its own
    // permission bits.
    if (replacing) {
        const int fd = openInPlace(target);
        if (fd < 0) {
            return false;
        }
        close(fd);
    }

    // The whole image before any file is touched: a board that goes silent leaves them all as
    // they were, also one that is written in place.
    wxMemoryOutputStream image;
    if (!device.readProm(image)) {
        return false;
    }

    // Written beside the target and moved over it only when complete: a failed write leaves an
    // earlier file of that name as it was, and no file of its own. Where nothing can be made
    // beside it, or what is made may not replace it (another user's file in a sticky folder),
    // the target is written in place.
    wxFile file;
    wxString partName;
    if (createFileBeside(target, file, partName)) {
        if (replacing) {
            // No more open to others than the file it replaces, from the first byte on.
            fchmod(file.fd(), earlier.st_mode & 0777);
        }
        const bool written = writeImage(file, image);
        if (written && rename(partName.fn_str(), target.fn_str()) == 0) {
            return true;
        }
        wxRemoveFile(partName);
        if (!written) {
            return false;
        }
    }
    if (replacing) {
        file.Attach(openInPlace(target, O_TRUNC));
    } else {
        file.Create(target, true, wxS_DEFAULT);
    }
    if (!file.IsOpened()) {
        return false;
    }
    if (!writeImage(file, image)) {
        wxRemoveFile(target);
        return false;
    }
    return true;
}

bool PromAccessTab::restore(ORVADevice& device, const wxString& source)
{
    // A FIFO chosen as the image would hold this thread, and with it the window's close, for good.
    const std::unique_ptr<wxFFileInputStream> stream = openRegularFile(source);
    return stream && device.writeProm(*stream);
}

void PromAccessTab::onTransferDone(wxThreadEvent& event)
{
    wxWindow* mainWindow = getMainFrame<wxWindow>();
    mainWindow->Unbind(wxEVT_CLOSE_WINDOW, &PromAccessTab::onCloseWindow, this);
    // The thread queued this as its last act.
    joinPromThread();
    showIdleControls();
    requestUpdate();

    // The user closed the window during the transfer and it is on its way out: nobody to tell.
    if (isWindowGoing(mainWindow)) {
        backupFilePath.clear();
        restoreFilePath.clear();
        return;
    }

    const bool success = event.GetInt() != 0;
    char text[512];
    const char* caption = success ? "Success" : "Error";
    const long style = success ? wxICON_INFORMATION : wxICON_EXCLAMATION;
    if (!backupFilePath.empty()) {
        if (success) {
            snprintf(text, sizeof text, "Successfully downloaded prom to %s.", backupFilePath.utf8_str().data());
        } else {
            snprintf(text, sizeof text, "An error occurred while downloading the prom!");
        }
    } else if (success) {
        snprintf(text, sizeof text, "Successfully restored prom from %s.", restoreFilePath.utf8_str().data());
    } else {
        snprintf(text, sizeof text, "An error occurred during restoring of the prom!");
    }
    wxMessageDialog result(this, fromCutUtf8(text), caption, style);
    result.ShowModal();

    mainFrame()->setBusy(false);
    backupFilePath.clear();
    restoreFilePath.clear();
}

void PromAccessTab::onCloseWindow(wxCloseEvent& event)
{
    confirmClose(event,
                 "You are currently restoring the programmable readonly memory of the device!\nClosing the window will "
                 "stop this process and result in a possible partially restored prom.\nContinue closing?");
}
