#include "ui/widgets/windowsize.h"

#include <algorithm>

#include <wx/sizer.h>
#include <wx/toplevel.h>

#include "ui/widgets/nativewindow.h"

namespace {

// The least client area the window's content needs, within the screen's work area. The toolkit
// and the window manager hold a window to its minimum and grow it when the minimum grows.
void keepMinimum(wxTopLevelWindow* window)
{
    const wxSize needed = window->GetSizer()->ComputeFittingClientSize(window);
    if (window->GetMinClientSize() != needed) {
        window->SetMinClientSize(needed);
    }
}

// The toolkit keeps a minimum as the size of the whole window, frame included. A window shown
// before the toolkit knows the window manager's frame learns the frame's size on the way to its
// first frame, with a size event: the minimum is set again then, so that it leaves the content its
// room. Never more than the minimum: the size an event reports may be a passing one (GTK gives a
// window it shows its bare request first, a few pixels), which is not the window's to keep.
void keepMinimumWithFrame(wxSizeEvent& event)
{
    event.Skip();  // the window still lays its content out
    auto* window = wxDynamicCast(event.GetEventObject(), wxTopLevelWindow);
    if (window && window->GetSizer()) {
        keepMinimum(window);
        // wx sends a held-back window this event right before GTK maps it.
        sizeBeforeMapping(window);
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
    growToKeptSizes(changed);
}

void growToKeptSizes(wxWindow* inside)
{
    auto* window = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(inside));
    if (!window || !window->GetSizer()) {
        return;
    }
    window->Unbind(wxEVT_SIZE, keepMinimumWithFrame);  // bound once, however often the content grows
    window->Bind(wxEVT_SIZE, keepMinimumWithFrame);
    keepMinimum(window);
    // A shown window grows by its minimum alone: its size as the toolkit reports it may be a
    // passing one, and growing from there would shrink it. One not shown yet opens at the size its
    // content needs.
    if (!window->IsShown()) {
        const wxSize needed = window->GetMinClientSize();
        const wxSize client = window->GetClientSize();
        if (client.x < needed.x || client.y < needed.y) {
            window->SetClientSize(std::max(client.x, needed.x), std::max(client.y, needed.y));
        }
    }
}
