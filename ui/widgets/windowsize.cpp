#include "ui/widgets/windowsize.h"

#include <dlfcn.h>

#include <algorithm>

#include <wx/sizer.h>
#include <wx/toplevel.h>

namespace {

// GTK and GDK are in the process with wx; their headers are not among the build's dependencies,
// so the few calls made here are looked up by name.
template <typename Function>
Function* gtk(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_DEFAULT, name));
}

// wx holds back showing a window until the window manager has told the size of its frame, when
// it is the first of its kind: the toolkit has made its X window then (a few pixels) but not
// mapped it. If the window manager tells the toolkit a size of that X window in the meantime
// (openbox does, answering the request for the frame's size), GTK takes it as the answer to a
// size it asked for, and maps the X window as it is, without asking for the size it means to give
// it: the window manager holds the window to its minimum, and the window's own size follows a
// moment later. So the X window gets that size before it is mapped.
void sizeBeforeMapping(wxTopLevelWindow* window)
{
    static const auto visible = gtk<int(GtkWidget*)>("gtk_widget_get_visible");
    static const auto xWindow = gtk<void*(GtkWidget*)>("gtk_widget_get_window");
    static const auto meantSize = gtk<void(GtkWidget*, int*, int*)>("gtk_window_get_size");
    static const auto resize = gtk<void(void*, int, int)>("gdk_window_resize");
    auto* widget = static_cast<GtkWidget*>(window->GetHandle());
    if (!visible || !xWindow || !meantSize || !resize || !widget || !window->IsShown() || visible(widget)) {
        return;
    }
    if (void* made = xWindow(widget)) {
        int width = 0;
        int height = 0;
        meantSize(widget, &width, &height);  // what GTK will ask for when it maps the window
        if (width > 0 && height > 0) {
            resize(made, width, height);
        }
    }
}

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
    auto* window = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(changed));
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
