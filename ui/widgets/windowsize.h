// The sizes the tool gives its windows leave too little room for this toolkit's controls (a spin
// control is about 34 px tall). So a window's client area is made at least as large as its
// content needs, also once a window manager has framed it, and grows when its content grows,
// never beyond the screen's work area. It never shrinks on its own; the user may make it larger,
// not smaller than its content.
#pragma once

#include <wx/window.h>

// GUI thread. `changed`: the top-level window itself, or a window inside it whose content has
// changed (rows shown or hidden, a grid filled).
void growToContent(wxWindow* changed);

// The window and everything in it are measured afresh next time: a panel keeps the size its
// rows needed before some were shown or hidden.
void forgetBestSizes(wxWindow* window);
