// A firmware package: a zip archive of board images and optional release notes. The reader picks
// the images meant for the module's boards and hands out each one read whole and checked, so that
// nothing of an image that the archive cannot give in full reaches a board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

class wxInputStream;
class wxMemoryInputStream;
class wxZipEntry;
class wxZipInputStream;

class InvalidZip : public std::exception {
public:
    InvalidZip() = default;
    InvalidZip(const InvalidZip&) = default;
    ~InvalidZip() override = default;
    const char* what() const noexcept override;
};

// One selected board image.
struct FirmwareUpdateFile {
    uint16_t board = 0;
    uint16_t revision = 0;         // the new firmware version
    uint16_t currentRevision = 0;  // what the board runs now
    bool isRx = false;
    wxZipEntry* entry = nullptr;  // owned

    FirmwareUpdateFile() = default;
    ~FirmwareUpdateFile();
    FirmwareUpdateFile(const FirmwareUpdateFile&) = delete;
    FirmwareUpdateFile& operator=(const FirmwareUpdateFile&) = delete;
};

// Releases a list that selectUpdates handed out: its records, then the list itself.
void releaseUpdateList(std::vector<FirmwareUpdateFile*>* list);

struct FirmwareUpdateListDeleter {
    void operator()(std::vector<FirmwareUpdateFile*>* list) const { releaseUpdateList(list); }
};
// A list from selectUpdates held by its owner.
using FirmwareUpdateList = std::unique_ptr<std::vector<FirmwareUpdateFile*>, FirmwareUpdateListDeleter>;

class FirmwarePackage {
public:
    // Well above any board image: a larger one, or an empty one, is not offered. It also keeps the
    // flash addresses, 32 bits from 0x800000, from wrapping.
    static constexpr uint32_t MAX_IMAGE_SIZE = 64 * 1024 * 1024;
    // Well above any real release notes; what goes beyond is cut and the cut is said at the end.
    static constexpr size_t MAX_RELEASE_NOTES = 64 * 1024;

    // path is UTF-8. Reads nothing yet: a missing or broken file shows up as a null selectUpdates.
    explicit FirmwarePackage(const char* path);
    ~FirmwarePackage();
    FirmwarePackage(const FirmwarePackage&) = delete;
    FirmwarePackage& operator=(const FirmwarePackage&) = delete;

    // Once per package. The list and its records belong to the caller; the RX image comes first.
    // Null when the archive cannot be read, holds two images of one kind for the module's board, or
    // holds images for the module's boards but none of a size that can be flashed.
    std::vector<FirmwareUpdateFile*>* selectUpdates(uint8_t txType, bool rxPresent, uint8_t txBoard,
                                                    uint16_t txVersion, uint8_t rxBoard, uint16_t rxVersion);

    // The whole image, inflated and its length and CRC checked, as a stream over memory; owned by
    // the package and valid until the next openFile. Null when the entry cannot be opened or read
    // whole, or gives other than the size its header states.
    wxInputStream* openFile(FirmwareUpdateFile* file);

    // The README as a NUL-ended new[] array, byte for byte up to MAX_RELEASE_NOTES; beyond that the
    // text ends at its last whole line and a line saying it was cut. Null when there is none or it
    // cannot be read. Only known once selectUpdates has walked the archive.
    char* readReleaseNotes();

    // Reads "%d" board and revision from name with a sscanf pattern; true when both were read.
    static bool parseFileName(const char* name, const char* pattern, FirmwareUpdateFile* file);

private:
    std::vector<FirmwareUpdateFile*>* parseEntries(uint8_t txBoard, uint8_t rxBoard, uint8_t txType,
                                                   bool rxPresent);
    bool openEntry(wxZipEntry& entry);
    size_t readEntry(char* buffer, size_t limit);

    wxZipInputStream* zipStream = nullptr;  // owns the file stream under it
    wxZipEntry* readmeEntry = nullptr;
    // The image that openFile handed out last; one at a time.
    std::unique_ptr<char[]> imageData;
    std::unique_ptr<wxMemoryInputStream> imageStream;
};
