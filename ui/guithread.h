// Hands work to the GUI thread: at once when called there, otherwise queued to the window. Work
// queued to a window is dropped when the window is destroyed first, or is being destroyed when
// the work comes up. Work that one thread queues to one window runs in the order of its calls;
// the toolkit drains its windows' queues one window after the other, so work for two windows
// can run out of call order.
#pragma once

#include <utility>

#include <wx/app.h>
#include <wx/thread.h>
#include <wx/window.h>

// The window must be alive when this is called; the caller's thread does not wait for the work.
template <typename Work>
void runOnGuiThread(wxWindow* window, Work&& work)
{
    if (wxThread::IsMain()) {
        work();
        return;
    }
    // The window's own queue, not a weak reference made here: the window discards its queued
    // calls when it is destroyed, and wxWeakRef may not be made or dropped off the GUI thread.
    window->CallAfter([window, work = std::forward<Work>(work)]() mutable {
        // A closed top-level window, with its children, waits for the next idle time to be deleted.
        if (!window->IsBeingDeleted() && !wxTheApp->IsScheduledForDestruction(wxGetTopLevelParent(window))) {
            work();
        }
    });
}
