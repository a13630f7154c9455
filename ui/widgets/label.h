// The static text of the whole user interface; it never erases its background.
#pragma once

#include <wx/stattext.h>

class Label : public wxStaticText {
public:
    Label(wxWindow* parent, wxWindowID id, wxString text);
    ~Label() override = default;

private:
    void onEraseBackground(wxEraseEvent& event);
};
