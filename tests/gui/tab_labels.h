// Which of a notebook's tabs the user sees whole, as GTK has placed their labels.
#pragma once

#include <string>
#include <vector>

#include <wx/notebook.h>

namespace guitest {

// The titles of the tabs whose label is not shown whole: scrolled off the tab strip behind its
// arrows, or cut at its edge. Empty when every label shows.
std::vector<std::string> tabsNotWhole(wxNotebook* notebook);

}  // namespace guitest
