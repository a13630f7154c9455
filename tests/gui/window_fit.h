// Whether a window shows all of its content, as the user sees it: every shown child lies inside
// its parent's client area, all the way down, and each window's client area holds what its sizer
// needs (a control squeezed below its size is drawn garbled on GTK, though it lies inside).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <wx/grid.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "tests/gui/gui_test.h"
#include "tests/gui/window_manager.h"
#include "ui/widgets/windowsize.h"

namespace guitest {

namespace fit {

inline std::string text(const wxSize& size)
{
    return std::to_string(size.x) + "x" + std::to_string(size.y);
}

inline std::string describe(wxWindow* window)
{
    std::string name = wxString(window->GetClassInfo()->GetClassName()).ToStdString();
    if (!window->GetLabel().empty()) {
        name += " \"" + window->GetLabel().ToStdString() + "\"";
    }
    const wxRect r = window->GetRect();
    return name + " at " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + text(r.GetSize());
}

// A panel whose children are all hidden shows nothing, wherever its sizer leaves it.
inline bool showsSomething(wxWindow* window)
{
    if (!dynamic_cast<wxPanel*>(window)) {
        return true;
    }
    for (wxWindow* child : window->GetChildren()) {
        if (child->IsShown() && !child->IsTopLevel() && showsSomething(child)) {
            return true;
        }
    }
    return false;
}

inline void checkSizer(wxWindow* window, std::vector<std::string>& cut)
{
    if (wxSizer* sizer = window->GetSizer()) {
        const wxSize needed = sizer->GetMinSize();
        const wxSize client = window->GetClientSize();
        if (needed.x > client.x || needed.y > client.y) {
            cut.push_back(describe(window) + " needs " + text(needed) + ", its client area is " + text(client));
        }
    }
}

// A grid's rows and columns are no windows: all of them must be in sight without scrolling.
inline void checkCells(wxGrid* grid, std::vector<std::string>& cut)
{
    wxSize cells;
    for (int column = 0; column < grid->GetNumberCols(); ++column) {
        cells.x += grid->GetColSize(column);
    }
    for (int row = 0; row < grid->GetNumberRows(); ++row) {
        cells.y += grid->GetRowSize(row);
    }
    const wxSize seen = grid->GetGridWindow()->GetClientSize();
    if (cells.x > seen.x || cells.y > seen.y) {
        cut.push_back(describe(grid) + " shows " + text(seen) + " of its cells' " + text(cells));
    }
}

inline void checkChildren(wxWindow* parent, std::vector<std::string>& cut)
{
    const wxSize client = parent->GetClientSize();
    for (wxWindow* child : parent->GetChildren()) {
        if (!child->IsShown() || child->IsTopLevel() || !showsSomething(child)) {
            continue;
        }
        const wxRect r = child->GetRect();
        if (r.x < 0 || r.y < 0 || r.GetRight() >= client.x || r.GetBottom() >= client.y) {
            cut.push_back(describe(child) + " outside " + describe(parent) + ", client area " + text(client));
        }
        if (auto* grid = dynamic_cast<wxGrid*>(child)) {
            checkCells(grid, cut);
        }
        checkSizer(child, cut);
        checkChildren(child, cut);
    }
}

}  // namespace fit

// What of the window's content the user cannot see; empty when everything is in reach.
inline std::vector<std::string> cutOff(wxTopLevelWindow* window)
{
    std::vector<std::string> cut;
    forgetBestSizes(window);  // measured afresh, not from sizes cached before the content changed
    // The toolkit lays the content out for the client area it believes in; while it has not yet
    // learnt the size of the window manager's frame, the screen may show less of it.
    if (const auto shown = managedClientArea(window->GetTitle().utf8_str().data())) {
        const wxSize client = window->GetClientSize();
        if (shown->first < client.x || shown->second < client.y) {
            cut.push_back(fit::describe(window) + " is laid out in " + fit::text(client) + ", the screen shows " +
                          fit::text(wxSize(shown->first, shown->second)));
        }
    }
    fit::checkSizer(window, cut);
    fit::checkChildren(window, cut);
    return cut;
}

// The same once the toolkit has placed the window's children, which it does as it next lays out:
// waits up to 2 s for nothing to be cut off.
inline std::vector<std::string> cutOffOnceSettled(wxTopLevelWindow* window)
{
    spinUntil([window] { return cutOff(window).empty(); }, std::chrono::seconds(2));
    return cutOff(window);
}

}  // namespace guitest
