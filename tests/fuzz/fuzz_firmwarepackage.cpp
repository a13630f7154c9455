// Arbitrary bytes as a firmware package file: walked, release notes read, every selected image
// read to its end, as the firmware page and the flash thread do.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>
#include <wx/stream.h>

#include "ui/firmware/firmwarepackage.h"

// A crafted header may state an image of up to the reader's bound, which it allocates before
// reading; cap allocations there, so that the largest one takes the failed-allocation path and
// the runs stay quick.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

namespace {

std::string packagePath;

void removePackage() {
    unlink(packagePath.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static wxInitializer init;
    wxLog::EnableLogging(false);  // archive errors while reading go to the log: keep the run quiet and fast
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orva-fuzz-package-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) std::abort();
    close(fd);
    packagePath = pattern;
    std::atexit(removePackage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(packagePath.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    FirmwarePackage package(packagePath.c_str());
    // Boards 3 (TX) and 2 (RX) as in the seed packages; the link kind varies with the input.
    std::vector<FirmwareUpdateFile*>* list =
        package.selectUpdates(static_cast<uint8_t>(size % 3), size % 2 == 0, 3, 5, 2, 1);
    delete[] package.readReleaseNotes();
    if (!list) return 0;

    char block[4096];
    for (FirmwareUpdateFile* file : *list) {
        wxInputStream* in = package.openFile(file);
        if (!in) continue;
        while (in->Read(block, sizeof block).LastRead() > 0 && in->IsOk()) {
        }
    }
    for (FirmwareUpdateFile* file : *list) delete file;
    delete list;
    return 0;
}
