// The static text of the whole user interface; it never erases its background.
#pragma once

#include <wx/stattext.h>

class Label : public wxStaticText {
public:
    Label(wxWindow* parent, wxWindowID id, wxString text);
    ~Label() override = default;

    // Does nothing when the text is the one shown: the toolkit would measure, resize and redraw
    // the label all the same.
    void SetLabel(const wxString& text) override;

private:
    void onEraseBackground(wxEraseEvent& event);
};
