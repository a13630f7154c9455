// Takes one dropped file with a given ending and queues it to its window as a file-dropped
// event of the window's own type. It judges the name only; the window reads the file.
#pragma once

#include <wx/dnd.h>
#include <wx/event.h>
#include <wx/window.h>

class FileDropTarget : public wxDropTarget {
public:
    FileDropTarget(wxWindow* window, wxEventType eventType, const char* extension);
    ~FileDropTarget() override;
    FileDropTarget(const FileDropTarget&) = delete;
    FileDropTarget& operator=(const FileDropTarget&) = delete;

    bool isAcceptable();

    wxDragResult OnEnter(wxCoord x, wxCoord y, wxDragResult suggested) override;
    wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult suggested) override;
    wxDragResult OnData(wxCoord x, wxCoord y, wxDragResult suggested) override;

private:
    bool acceptsDraggedFiles() const;
    wxDragResult hoverResult(wxCoord x, wxCoord y);

    wxWindow* window;
    wxEventType eventType;
    char* extension;
};
