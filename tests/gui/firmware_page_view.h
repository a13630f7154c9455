// The "Firmware Update" page as the user sees it, read through its column of controls.
#pragma once

#include <string>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>

#include "ui/pages/firmwareupdatetab.h"

namespace guitest {

// Reads the page's controls by their position in the inner column sizer, so reordering that column
// shifts every accessor below.
class FirmwarePageView {
public:
    explicit FirmwarePageView(wxWindow* page = nullptr) : page(page) {}

    // Needs a non-null page, although the constructor defaults it to nullptr; `index` counts
    // windows in the column, from 0 (status) to 4 (time label).
    wxWindow* control(size_t index) const
    {
        wxSizer* column = page->GetSizer()->GetItem(size_t(0))->GetSizer();
        return column->GetItem(index)->GetWindow();
    }
    std::string status() const { return control(0)->GetLabel().ToStdString(); }
    // The casts give nullptr when the control at that position has another type.
    wxButton* openButton() const { return dynamic_cast<wxButton*>(control(1)); }
    wxGauge* fileGauge() const { return dynamic_cast<wxGauge*>(control(2)); }
    wxGauge* totalGauge() const { return dynamic_cast<wxGauge*>(control(3)); }
    wxWindow* timeLabel() const { return control(4); }
    std::string timeText() const { return timeLabel()->GetLabel().ToStdString(); }

    wxWindow* page;
};

}  // namespace guitest
