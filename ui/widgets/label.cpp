#include "ui/widgets/label.h"

Label::Label(wxWindow* parent, wxWindowID id, wxString text)
    : wxStaticText(parent, id, text, wxDefaultPosition, wxDefaultSize, 0, "staticText")
{
    Bind(wxEVT_ERASE_BACKGROUND, &Label::onEraseBackground, this);
}

void Label::SetLabel(const wxString& text)
{
    if (text != GetLabel()) {
        wxStaticText::SetLabel(text);
    }
}

void Label::onEraseBackground(wxEraseEvent&)
{
    // Consumed, not skipped: the text sits on its parent's background.
}
