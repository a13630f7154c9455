#include "ui/widgets/rocombobox.h"

RoComboBox::RoComboBox(wxWindow* parent, wxWindowID id)
    : wxComboBox(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator,
                 "comboBox")
{
    // Read-only through the text entry, not wxCB_READONLY, so the text can still show a name
    // that is not among the items.
    SetEditable(false);
}
