// Opens a file that the tool reads: a PROM image to restore, a firmware package.
#pragma once

#include <memory>

#include <wx/string.h>
#include <wx/wfstream.h>

// Only a regular file is read. The open itself never waits: a FIFO would hold it until a writer
// came, for good when none does, and a device node may wait for its device.
// Result: null when the path names something that is not a regular file. Otherwise the stream
// over the file, which is not IsOk when the file cannot be opened (missing, unreadable), as a
// stream opened by name would be.
std::unique_ptr<wxFFileInputStream> openRegularFile(const wxString& path);
