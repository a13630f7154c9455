// The modal "Changelog" dialog: a package's release notes in a scrolled white box and a "Close" button.
#pragma once

#include <wx/dialog.h>

class ChangeLogViewer : public wxDialog {
public:
    explicit ChangeLogViewer(const char* text);
    ~ChangeLogViewer() override = default;

private:
    void onClose(wxCommandEvent& event);
};
