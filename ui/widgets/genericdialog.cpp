/*
 * Builds a dialog with a white content panel at the top and a button row at the bottom in the
 * default window colour, with a stretch spacer between them. OK and Cancel are always created with
 * the standard ids and hidden unless the style holds wxOK or wxCANCEL. Callers fill the content
 * through setContentSizer and then addContent, and add their own buttons with addButton.
 */
#include "ui/widgets/genericdialog.h"

GenericDialog::GenericDialog(wxWindow* parent, wxWindowID id, const wxString& title, wxSize size, long style)
    : wxDialog(parent, id, title, wxDefaultPosition, size, style, "dialog")
{
    SetBackgroundColour(wxColour(255, 255, 255, 255));

    wxBoxSizer* mainSizer = new wxBoxSizer(wxVERTICAL);
    contentPanel =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    // Proportion 0 keeps the content at its natural height, so extra height goes to the spacer
    // below it.
    mainSizer->Add(contentPanel, 0, wxEXPAND | wxALL, 5);
    mainSizer->AddStretchSpacer(1);

    buttonSizer = new wxBoxSizer(wxHORIZONTAL);
    // The leading spacer pushes every button, the added ones included, to the right end of the
    // row.
    buttonSizer->AddStretchSpacer(1);
    buttonPanel =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");

    okButton = new wxButton(buttonPanel, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                            "button");
    buttonSizer->Add(okButton, 0, wxEXPAND | wxALL, 5);
    if (style & wxOK) {
        okButton->SetDefault();  // Return confirms the dialog as the button does
    } else {
        okButton->Hide();
    }
    cancelButton = new wxButton(buttonPanel, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "button");
    buttonSizer->Add(cancelButton, 0, wxEXPAND | wxALL, 5);
    if (!(style & wxCANCEL)) {
        cancelButton->Hide();
    }

    buttonPanel->SetSizer(buttonSizer);
    // The button face colour sets the row apart from the white content.
    buttonPanel->SetBackgroundColour(wxWindow::GetClassDefaultAttributes().colBg);
    mainSizer->Add(buttonPanel, 0, wxEXPAND | wxALL, 0);
    SetSizer(mainSizer);
}

wxPanel* GenericDialog::getContentPanel()
{
    return contentPanel;
}

void GenericDialog::setContentSizer(wxSizer* sizer)
{
    // Passing true deletes any sizer the panel had before; contentSizer keeps the new one so that
    // addContent can add to it.
    contentPanel->SetSizer(sizer, true);
    contentSizer = sizer;
}

void GenericDialog::addContent(wxWindow* window)
{
    wxASSERT_MSG(contentSizer, "setContentSizer comes first");
    contentSizer->Add(window, 0, wxEXPAND, 0);
}

void GenericDialog::addButton(wxWindow* window)
{
    // Reparenting lets a button created on any window join the button panel, where its sizer
    // places it after OK and Cancel.
    window->Reparent(buttonPanel);
    buttonSizer->Add(window, 0, wxEXPAND | wxALL, 5);
}

void GenericDialog::setOkLabel(const wxString& label)
{
    okButton->SetLabel(label);
}

void GenericDialog::setCancelLabel(const wxString& label)
{
    cancelButton->SetLabel(label);
}
