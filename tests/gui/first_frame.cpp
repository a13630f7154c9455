#include "tests/gui/first_frame.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include "tests/gui/window_manager.h"

namespace {

// The X window of a top-level window the toolkit has made, once the server has made it too; 0
// when there is none.
unsigned long madeXWindow(wxWindow* window)
{
    GdkWindow* made = gtk_widget_get_window(static_cast<GtkWidget*>(window->GetHandle()));
    if (!made) {
        return 0;
    }
    gdk_display_sync(gdk_display_get_default());  // the toolkit's request to make it has reached the server
    return gdk_x11_window_get_xid(made);
}

}  // namespace

namespace guitest {

FirstFrames::FirstFrames() : display(XOpenDisplay(nullptr))
{
    wxEvtHandler::AddFilter(this);
}

FirstFrames::~FirstFrames()
{
    wxEvtHandler::RemoveFilter(this);
    if (display) {
        XCloseDisplay(display);
    }
}

int FirstFrames::FilterEvent(wxEvent& event)
{
    // wx tells of a window once the toolkit has realized it: made, not yet mapped.
    if (event.GetEventType() == wxEVT_CREATE) {
        wxWindow* window = static_cast<wxWindowCreateEvent&>(event).GetWindow();
        if (window && window->IsTopLevel()) {
            watch(window);
        }
    }
    return Event_Skip;
}

void FirstFrames::watch(wxWindow* window)
{
    const unsigned long xWindow = madeXWindow(window);
    if (!display || !xWindow) {
        return;
    }
    XSelectInput(display, xWindow, StructureNotifyMask);
    // A round trip: from here on every change to the window queues an event on this connection.
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, xWindow, &attributes)) {
        return;
    }
    Watched& watched = windows[xWindow];
    watched.size = wxSize(attributes.width, attributes.height);
    watched.mapped.reset();
    if (attributes.map_state != IsUnmapped) {
        watched.mapped = watched.size;  // mapped before it could be watched: taken as it is now
    }
}

void FirstFrames::readEvents()
{
    while (display && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        const auto watched = windows.find(event.xany.window);
        if (watched == windows.end()) {
            continue;
        }
        if (event.type == ConfigureNotify && !event.xconfigure.send_event) {
            watched->second.size = wxSize(event.xconfigure.width, event.xconfigure.height);
        } else if (event.type == MapNotify && !watched->second.mapped) {
            watched->second.mapped = watched->second.size;
        }
    }
}

std::optional<wxSize> FirstFrames::clientArea(wxTopLevelWindow* window)
{
    readEvents();
    if (!window || !window->GetHandle()) {
        return std::nullopt;
    }
    const unsigned long xWindow = madeXWindow(window);
    const auto watched = xWindow ? windows.find(xWindow) : windows.end();
    return watched == windows.end() ? std::nullopt : watched->second.mapped;
}

std::optional<wxSize> FirstFrames::withFrame(wxTopLevelWindow* window)
{
    const std::optional<wxSize> area = clientArea(window);
    const std::optional<std::pair<int, int>> frame =
        area ? managedFrame(window->GetTitle().utf8_str().data()) : std::nullopt;
    if (!frame) {
        return std::nullopt;
    }
    return *area + wxSize(frame->first, frame->second);
}

}  // namespace guitest
