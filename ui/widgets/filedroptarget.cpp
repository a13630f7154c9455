/*
 * Accepts a drop only when the drag holds exactly one file name that ends with the stored
 * extension and names an existing file. The hover callbacks show copy or no-drop by that rule, and
 * OnData queues the name to the window as a file-dropped event of the given type.
 */
#include "ui/widgets/filedroptarget.h"

#include <cstring>

#include <wx/dataobj.h>
#include <wx/event.h>
#include <wx/filefn.h>

FileDropTarget::FileDropTarget(wxWindow* window, wxEventType eventType, const char* extension)
    : wxDropTarget(new wxFileDataObject), window(window), eventType(eventType)
{
    SetDefaultAction(wxDragCopy);
    // The extension is copied, so the caller's string need not outlive the target; the destructor
    // frees the copy.
    this->extension = new char[std::strlen(extension) + 1];
    std::strcpy(this->extension, extension);
}

FileDropTarget::~FileDropTarget()
{
    delete[] extension;
}

bool FileDropTarget::acceptsDraggedFiles() const
{
    const wxArrayString& names = static_cast<wxFileDataObject*>(GetDataObject())->GetFilenames();
    if (names.size() != 1) {
        return false;
    }
    return names[0].EndsWith(wxString(extension)) && wxFileExists(names[0]);
}

bool FileDropTarget::isAcceptable()
{
    return GetData() && acceptsDraggedFiles();
}

wxDragResult FileDropTarget::hoverResult(wxCoord x, wxCoord y)
{
    if (GetData()) {
        return acceptsDraggedFiles() ? wxDragCopy : wxDragNone;
    }
    // GTK hands the file list over only at the drop. Until then go by whether the drag offers
    // file names at all; OnData applies the whole rule.
    return wxDropTarget::OnDragOver(x, y, wxDragCopy) == wxDragNone ? wxDragNone : wxDragCopy;
}

wxDragResult FileDropTarget::OnEnter(wxCoord x, wxCoord y, wxDragResult)
{
    return hoverResult(x, y);
}

wxDragResult FileDropTarget::OnDragOver(wxCoord x, wxCoord y, wxDragResult)
{
    return hoverResult(x, y);
}

wxDragResult FileDropTarget::OnData(wxCoord, wxCoord, wxDragResult)
{
    if (!isAcceptable()) {
        return wxDragNone;
    }
    const wxString& name = static_cast<wxFileDataObject*>(GetDataObject())->GetFilenames()[0];
    wxString* files = new wxString[1]{name};
    // Queued rather than processed now, so the window handles the file after the drop call has
    // returned; the queue takes ownership of the event.
    wxQueueEvent(window, new wxDropFilesEvent(eventType, 1, files));
    return wxDragCopy;
}
