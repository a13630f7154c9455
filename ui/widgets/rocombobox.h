// A drop-down list whose text the user cannot type into; items and selection are the caller's.
#pragma once

#include <wx/combobox.h>

class RoComboBox : public wxComboBox {
public:
    RoComboBox(wxWindow* parent, wxWindowID id);
    ~RoComboBox() override = default;
};
