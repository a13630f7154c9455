// What the toolkit's own calls cannot do; one file per windowing system.
#pragma once

#include <wx/spinctrl.h>
#include <wx/toplevel.h>

// GUI thread. wx holds back showing a window until the window manager has told the size of its
// frame, when it is the first of its kind: the toolkit has made its X window then (a few pixels)
// but not mapped it. If the window manager tells the toolkit a size of that X window in the
// meantime (openbox does, answering the request for the frame's size), GTK takes it as the answer
// to a size it asked for and maps the X window as it is: the window manager holds the window to
// its minimum, and the window's own size follows a moment later. So a window shown but not yet
// mapped gets the size the toolkit means for it now; any other window is left alone.
void sizeBeforeMapping(wxTopLevelWindow* window);

// GUI thread. True while the user is typing into the control: it has the focus and its text is
// not that of the value it holds. Return, Tab or a click elsewhere makes it take the text as its
// value, and only then does it tell its change. The toolkit reads the value back from the text,
// so only the native control knows the value it holds.
bool typingInto(const wxSpinCtrl* spin);
