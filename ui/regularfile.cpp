#include "ui/regularfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

std::unique_ptr<wxFFileInputStream> openRegularFile(const wxString& path)
{
    const wxCharBuffer name = path.fn_str();
    struct stat info;
    // Not even opened when it is known beforehand: opening a device node can already act on it.
    if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) {
        return nullptr;
    }
    FILE* file = nullptr;
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        // The path may have been replaced since: what counts is what was opened.
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            close(fd);
            return nullptr;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        file = fdopen(fd, "rb");
        if (!file) {
            close(fd);
        }
    }
    // The stream owns the file and closes it.
    auto stream = std::make_unique<wxFFileInputStream>(file);
    if (!file) {
        // As a stream opened by name reports a file it could not open.
        stream->Reset(wxSTREAM_READ_ERROR);
    }
    return stream;
}
