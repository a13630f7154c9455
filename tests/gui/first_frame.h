// How the X server first shows the top-level windows this process opens, as the user first sees
// them. A connection of its own watches each window from the moment the toolkit makes it, before
// it can be mapped, so no change the server makes to it is missed.
#pragma once

#include <map>
#include <optional>

#include <wx/eventfilter.h>
#include <wx/toplevel.h>

struct _XDisplay;

namespace guitest {

// GUI thread. Watches the windows made while it lives.
class FirstFrames : public wxEventFilter {
public:
    FirstFrames();
    ~FirstFrames() override;
    FirstFrames(const FirstFrames&) = delete;
    FirstFrames& operator=(const FirstFrames&) = delete;

    // The window's client area when the X server first mapped it; none while it has not been
    // mapped, or when it was made before this watch began.
    std::optional<wxSize> clientArea(wxTopLevelWindow* window);

    // That client area with the window manager's frame around it: the window's whole size as it
    // first showed. None until then, or without a window manager.
    std::optional<wxSize> withFrame(wxTopLevelWindow* window);

    int FilterEvent(wxEvent& event) override;

private:
    struct Watched {
        wxSize size;
        std::optional<wxSize> mapped;
    };

    void watch(wxWindow* window);
    void readEvents();

    _XDisplay* display = nullptr;
    std::map<unsigned long, Watched> windows;  // by X window
};

}  // namespace guitest
