// The sizes the tool gives its windows leave too little room for this toolkit's controls (a spin
// control is about 34 px tall). So what a window's content needs becomes its minimum client area,
// which the toolkit and the window manager hold it to: it opens at its own size or larger, grows
// when its content grows, never beyond the screen's work area, and never shrinks on its own; the
// user may make it larger, and smaller down to its content.
#pragma once

#include <wx/window.h>

// GUI thread. `changed`: the top-level window itself, or a window inside it whose content has
// changed (rows shown or hidden, a grid filled).
void growToContent(wxWindow* changed);

// The same from the sizes the toolkit has kept, forgetting none: enough when only texts or lists
// changed, as the toolkit forgets a control's size and its parents' then. A window shown or hidden
// is not among those: a parent with no sizer of its own (a notebook) keeps the size it had.
void growToKeptSizes(wxWindow* inside);

// The window and everything in it are measured afresh next time: a panel keeps the size its
// rows needed before some were shown or hidden.
void forgetBestSizes(wxWindow* window);
