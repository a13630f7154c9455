#include "ui/widgets/changelogviewer.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include "ui/widgets/windowsize.h"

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

// GTK lays out each line of a text as a whole, in a time that grows faster than the line: one line
// of tens of thousands of characters (tabs, mixed scripts) would hold the dialog for seconds. Lines
// of release notes are far shorter; a longer one goes on in the next line.
const size_t LONGEST_LINE = 1000;

wxString withShortLines(const wxString& text)
{
    wxString shown;
    shown.reserve(text.length() + text.length() / LONGEST_LINE);
    size_t column = 0;
    for (const wxUniChar c : text) {
        if (c == '\n' || c == '\r') {
            column = 0;
        } else if (column++ == LONGEST_LINE) {
            shown += '\n';
            column = 1;
        }
        shown += c;
    }
    return shown;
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

    // A read-only text control, not a label: GTK measures a label's whole text at once, which for
    // long notes takes seconds. The control scrolls both ways itself and does not wrap.
    wxTextCtrl* notes = new wxTextCtrl(box, wxID_ANY, withShortLines(notesText(text)), wxDefaultPosition,
                                       wxDefaultSize, wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxBORDER_NONE);
    notes->SetBackgroundColour(wxColour(255, 255, 255));
    boxSizer->Add(notes, 1, wxEXPAND | wxALL, 0);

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
    growToContent(this);
}

void ChangeLogViewer::onClose(wxCommandEvent&)
{
    Close(false);
}
