#include "ui/widgets/changelogviewer.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "ui/widgets/label.h"

namespace {

// The notes come in whatever encoding the package was written in. In a locale whose encoding
// does not take every byte (C, UTF-8) the C library's conversion would give an empty text, so
// then take the first conversion that works.
wxString notesText(const char* text)
{
    wxString converted(text, wxConvLibc);
    if (converted.empty() && text[0] != '\0') {
        converted = wxString(text, wxConvWhateverWorks);
    }
    return converted;
}

}  // namespace

ChangeLogViewer::ChangeLogViewer(const char* text)
    : wxDialog(nullptr, wxID_ANY, "Changelog", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialog")
{
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);

    wxStaticBox* box = new wxStaticBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "groupBox");
    box->SetBackgroundColour(wxColour(255, 255, 255));
    sizer->Add(box, 1, wxEXPAND | wxALL, 0);
    wxBoxSizer* boxSizer = new wxBoxSizer(wxVERTICAL);
    box->SetSizer(boxSizer);

    wxScrolledWindow* scrolled =
        new wxScrolledWindow(box, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL, "panel");
    boxSizer->Add(scrolled, 1, wxEXPAND | wxALL, 0);
    wxBoxSizer* scrolledSizer = new wxBoxSizer(wxVERTICAL);
    scrolled->SetSizer(scrolledSizer);
    Label* notes = new Label(scrolled, wxID_ANY, notesText(text));
    scrolledSizer->Add(notes, 1, wxEXPAND | wxBOTTOM, 5);
    scrolled->FitInside();
    scrolled->SetScrollRate(5, 5);

    wxPanel* buttonPanel =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    sizer->Add(buttonPanel, 0, wxEXPAND | wxALL, 0);
    wxBoxSizer* buttonSizer = new wxBoxSizer(wxHORIZONTAL);
    buttonPanel->SetSizer(buttonSizer);
    wxButton* close = new wxButton(buttonPanel, wxID_ANY, "Close", wxDefaultPosition, wxDefaultSize, 0,
                                   wxDefaultValidator, "button");
    buttonSizer->AddStretchSpacer(1);
    buttonSizer->Add(close, 0, wxALIGN_CENTER_VERTICAL | wxBOTTOM, 0);
    buttonSizer->AddStretchSpacer(1);

    close->Bind(wxEVT_BUTTON, &ChangeLogViewer::onClose, this);
}

void ChangeLogViewer::onClose(wxCommandEvent&)
{
    Close(false);
}
