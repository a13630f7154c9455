// Opens a file that the tool reads or writes where it is: a PROM image to restore, a firmware
// package, an earlier backup written in place.
#pragma once

#include <memory>

#include <wx/string.h>
#include <wx/wfstream.h>

// Only a regular file is opened, and the open itself never waits: a FIFO would hold it until the
// other end came, for good when none does, and a device node may wait for its device.
// The descriptor, blocking, opened with `flags` (the access mode and the like), or -1. notRegular,
// when given, tells whether it was -1 because the path names something that is not a regular file.
int openRegular(const wxString& path, int flags, bool* notRegular = nullptr);

// Result: null when the path names something that is not a regular file. Otherwise the stream
// over the file, which is not IsOk when the file cannot be opened (missing, unreadable), as a
// stream opened by name would be.
std::unique_ptr<wxFFileInputStream> openRegularFile(const wxString& path);
