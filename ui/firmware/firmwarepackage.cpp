#include "ui/firmware/firmwarepackage.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "ui/regularfile.h"

namespace {

const char* const rxPattern = "QUBA-%d-Rev-%d.rbf";
const char* const hdmiTxPattern = "QUCA-%d-Rev-%d.rbf";
const char* const opticalTxPattern = "QUCO-%d-Rev-%d.rbf";

bool endsWith(const char* s, const char* tail) {
    const size_t n = std::strlen(s);
    const size_t m = std::strlen(tail);
    return n >= m && std::memcmp(s + n - m, tail, m) == 0;
}

}  // namespace

const char* InvalidZip::what() const noexcept {
    return "Bad zip file.";
}

FirmwareUpdateFile::~FirmwareUpdateFile() {
    delete entry;
}

void releaseUpdateList(std::vector<FirmwareUpdateFile*>* list) {
    if (!list) return;
    for (FirmwareUpdateFile* f : *list) delete f;
    delete list;
}

FirmwarePackage::FirmwarePackage(const char* path) {
    wxLogNull quiet;  // a missing file shows as a null selectUpdates, not as a log window
    // A FIFO or device node is refused before anything waits on it.
    wxFFileInputStream* file = openRegularFile(wxString::FromUTF8(path)).release();
    if (!file) throw InvalidZip();
    zipStream = new (std::nothrow) wxZipInputStream(file, wxConvLocal);
    if (!zipStream) {
        delete file;
        throw InvalidZip();
    }
}

FirmwarePackage::~FirmwarePackage() {
    delete zipStream;
    delete readmeEntry;
}

bool FirmwarePackage::parseFileName(const char* name, const char* pattern, FirmwareUpdateFile* file) {
    int board = 0;
    int revision = 0;
    if (std::sscanf(name, pattern, &board, &revision) != 2) return false;
    file->board = static_cast<uint16_t>(board);
    file->revision = static_cast<uint16_t>(revision);
    return true;
}

std::vector<FirmwareUpdateFile*>* FirmwarePackage::parseEntries(uint8_t txBoard, uint8_t rxBoard, uint8_t txType,
                                                                bool rxPresent) {
    wxLogNull quiet;  // a broken archive must not raise a log window
    auto* list = new std::vector<FirmwareUpdateFile*>();
    bool rxTaken = false;
    bool hdmiTxTaken = false;
    bool opticalTxTaken = false;

    for (;;) {
        wxZipEntry* entry = zipStream->GetNextEntry();
        if (!entry) {
            // The end of the archive is EOF; a file that failed to open reports a write error.
            const wxStreamError error = zipStream->GetLastError();
            if (error != wxSTREAM_EOF && error != wxSTREAM_NO_ERROR) {
                releaseUpdateList(list);
                return nullptr;
            }
            return list;
        }

        const wxString fullName = entry->GetName(wxPATH_NATIVE);
        const wxCharBuffer converted(fullName.mb_str(wxConvLocal));  // an owned copy
        const char* name = converted.data() ? converted.data() : "";

        if (endsWith(name, ".rbf")) {
            auto* file = new FirmwareUpdateFile();
            file->entry = entry;
            bool* taken = nullptr;
            uint8_t wanted = 0;
            if (rxPresent && parseFileName(name, rxPattern, file)) {
                taken = &rxTaken;
                wanted = rxBoard;
                file->isRx = true;
            } else if (txType == 0 && parseFileName(name, hdmiTxPattern, file)) {
                taken = &hdmiTxTaken;
                wanted = txBoard;
            } else if (txType == 1 && parseFileName(name, opticalTxPattern, file)) {
                taken = &opticalTxTaken;
                wanted = txBoard;
            }
            // Only the low 8 bits of the board number reach the module's status.
            if (taken && static_cast<uint8_t>(file->board) == wanted) {
                if (!*taken) {
                    *taken = true;
                    list->push_back(file);
                    continue;
                }
                // A second image of one kind for this board: which one is meant cannot be told.
                delete file;
                std::fputs("Invalid Zip\n", stderr);
                releaseUpdateList(list);
                return nullptr;
            }
            delete file;  // an image for other boards
        } else if (std::strcmp(name, "README") == 0) {
            delete readmeEntry;
            readmeEntry = entry;
        } else {
            delete entry;
        }
    }
}

std::vector<FirmwareUpdateFile*>* FirmwarePackage::selectUpdates(uint8_t txType, bool rxPresent, uint8_t txBoard,
                                                                 uint16_t txVersion, uint8_t rxBoard,
                                                                 uint16_t rxVersion) {
    std::vector<FirmwareUpdateFile*>* list = parseEntries(txBoard, rxBoard, txType, rxPresent);
    if (!list) return nullptr;

    for (auto it = list->begin(); it != list->end();) {
        FirmwareUpdateFile* file = *it;
        const uint16_t current = file->isRx ? rxVersion : txVersion;
        // Only equality drops an image: going back to an older revision is allowed.
        if (file->revision == current) {
            delete file;
            it = list->erase(it);
        } else {
            file->currentRevision = current;
            ++it;
        }
    }
    // The RX board is flashed first; the list holds at most one image of each.
    if (list->size() > 1 && !(*list)[0]->isRx) std::swap((*list)[0], (*list)[1]);
    return list;
}

wxInputStream* FirmwarePackage::openFile(FirmwareUpdateFile* file) {
    if (!zipStream->OpenEntry(*file->entry)) return nullptr;
    return zipStream;
}

char* FirmwarePackage::readReleaseNotes() {
    if (!readmeEntry || !zipStream->OpenEntry(*readmeEntry)) return nullptr;

    const size_t size = zipStream->GetSize();  // 0 when the archive does not tell
    char* text = new (std::nothrow) char[size + 1];
    if (text) {
        size_t done = 0;
        do {
            zipStream->Read(text + done, size - done);
            if (!zipStream->IsOk()) {
                delete[] text;
                return nullptr;
            }
            done += zipStream->LastRead();
        } while (done < size);
        text[done] = '\0';
    }
    zipStream->CloseEntry();
    return text;
}
