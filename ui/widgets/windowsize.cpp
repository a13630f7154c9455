#include "ui/widgets/windowsize.h"

#include <algorithm>

#include <wx/sizer.h>
#include <wx/toplevel.h>

namespace {

// The client area holds what the sizer needs (within the screen's work area), and the user cannot
// make it smaller than that.
void fitClientArea(wxTopLevelWindow* window)
{
    const wxSize needed = window->GetSizer()->ComputeFittingClientSize(window);
    if (window->GetMinClientSize() != needed) {
        window->SetMinClientSize(needed);
    }
    const wxSize client = window->GetClientSize();
    if (client.x < needed.x || client.y < needed.y) {
        window->SetClientSize(std::max(client.x, needed.x), std::max(client.y, needed.y));
    }
}

// A window shown for the first time before the toolkit knows the window manager's frame keeps its
// outer size when the frame's size arrives, and so loses that much of its client area: it grows
// again then, before its first frame is drawn.
void keepContentInView(wxSizeEvent& event)
{
    event.Skip();  // the window still lays its content out
    auto* window = wxDynamicCast(event.GetEventObject(), wxTopLevelWindow);
    if (window && window->GetSizer()) {
        fitClientArea(window);
    }
}

}  // namespace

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
    window->Unbind(wxEVT_SIZE, keepContentInView);  // bound once, however often the content grows
    window->Bind(wxEVT_SIZE, keepContentInView);
    fitClientArea(window);
}
