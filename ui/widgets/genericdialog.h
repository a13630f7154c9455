// A dialog frame: a white content area the caller fills, and a button row at the bottom whose
// "OK" and "Cancel" appear when the style holds wxOK and wxCANCEL.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/sizer.h>

class GenericDialog : public wxDialog {
public:
    GenericDialog(wxWindow* parent, wxWindowID id, const wxString& title, wxSize size, long style);
    ~GenericDialog() override = default;

    wxPanel* getContentPanel();
    void setContentSizer(wxSizer* sizer);
    void addContent(wxWindow* window);  // only after setContentSizer
    void addButton(wxWindow* window);
    void setOkLabel(const wxString& label);
    void setCancelLabel(const wxString& label);

private:
    wxPanel* contentPanel;
    wxSizer* contentSizer = nullptr;
    wxPanel* buttonPanel;
    wxBoxSizer* buttonSizer;
    wxButton* okButton;
    wxButton* cancelButton;
};
