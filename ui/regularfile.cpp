#include "ui/regularfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

int openRegular(const wxString& path, int flags, bool* notRegular)
{
    const wxCharBuffer name = path.fn_str();
    bool other = false;
    int fd = -1;
    struct stat info;
    // Not even opened when it is known beforehand: opening a device node can already act on it.
    if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) {
        other = true;
    } else if ((fd = open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) >= 0) {
        // The path may have been replaced since: what counts is what was opened.
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            other = true;
            close(fd);
            fd = -1;
        } else {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    if (notRegular) {
        *notRegular = other;
    }
    return fd;
}

std::unique_ptr<wxFFileInputStream> openRegularFile(const wxString& path)
{
    bool notRegular = false;
    const int fd = openRegular(path, O_RDONLY, &notRegular);
    if (notRegular) {
        return nullptr;
    }
    FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (fd >= 0 && !file) {
        close(fd);
    }
    // The stream owns the file and closes it.
    auto stream = std::make_unique<wxFFileInputStream>(file);
    if (!file) {
        // As a stream opened by name reports a file it could not open.
        stream->Reset(wxSTREAM_READ_ERROR);
    }
    return stream;
}
