#include "ui/widgets/windowsize.h"

#include <algorithm>

#include <wx/sizer.h>
#include <wx/toplevel.h>

void forgetBestSizes(wxWindow* window)
{
    window->InvalidateBestSize();  // and its parents', up to the top-level window
    for (wxWindow* child : window->GetChildren()) {
        if (!child->IsTopLevel()) {
            forgetBestSizes(child);
        }
    }
}

void growToContent(wxWindow* changed)
{
    forgetBestSizes(changed);
    // Content that still fits where it is leaves the window alone. This also keeps the window
    // unmeasured while a window manager frames it, when the toolkit reports it a few pixels large.
    if (!changed->IsTopLevel()) {
        const wxSize best = changed->GetBestSize();
        const wxSize size = changed->GetSize();
        if (best.x <= size.x && best.y <= size.y) {
            return;
        }
    }
    auto* window = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(changed));
    if (!window || !window->GetSizer()) {
        return;
    }
    // With the window's frame, and bounded by the screen's work area.
    const wxSize needed = window->GetSizer()->ComputeFittingWindowSize(window);
    const wxSize size = window->GetSize();
    const wxSize grown(std::max(size.x, needed.x), std::max(size.y, needed.y));
    if (grown != size) {
        window->SetSize(grown);
    }
}
