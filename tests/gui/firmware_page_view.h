// The "Firmware Update" page as the user sees it, read through its column of controls, and the
// answers the tests give its message boxes.
#pragma once

#include <functional>
#include <string>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/testing.h>

#include "ui/pages/firmwareupdatetab.h"

namespace guitest {

class FirmwarePageView {
public:
    explicit FirmwarePageView(wxWindow* page = nullptr) : page(page) {}

    wxWindow* control(size_t index) const
    {
        wxSizer* column = page->GetSizer()->GetItem(size_t(0))->GetSizer();
        return column->GetItem(index)->GetWindow();
    }
    std::string status() const { return control(0)->GetLabel().ToStdString(); }
    wxButton* openButton() const { return dynamic_cast<wxButton*>(control(1)); }
    wxGauge* fileGauge() const { return dynamic_cast<wxGauge*>(control(2)); }
    wxGauge* totalGauge() const { return dynamic_cast<wxGauge*>(control(3)); }
    wxWindow* timeLabel() const { return control(4); }
    std::string timeText() const { return timeLabel()->GetLabel().ToStdString(); }

    wxWindow* page;
};

// What a message box said and how it was labelled.
struct MessageSeen {
    int count = 0;
    std::string message;
    std::string caption;
    long style = 0;
    std::string okLabel, yesLabel, noLabel, cancelLabel;
};

// Answers a message box with the given button, notes what it showed, and runs a check while the
// box is up (the code that showed it is waiting for the answer then).
class AnswerMessage : public wxExpectModalBase<wxMessageDialog, AnswerMessage> {
public:
    explicit AnswerMessage(int answer, MessageSeen* seen = nullptr, std::function<void()> whileShown = {})
        : answer(answer), seen(seen), whileShown(std::move(whileShown))
    {
    }

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        if (seen) {
            ++seen->count;
            seen->message = dialog->GetMessage().ToStdString();
            seen->caption = dialog->GetCaption().ToStdString();
            seen->style = dialog->GetMessageDialogStyle();
            seen->okLabel = dialog->GetOKLabel().ToStdString();
            seen->yesLabel = dialog->GetYesLabel().ToStdString();
            seen->noLabel = dialog->GetNoLabel().ToStdString();
            seen->cancelLabel = dialog->GetCancelLabel().ToStdString();
        }
        if (whileShown) {
            whileShown();
        }
        return answer;
    }

private:
    int answer;
    MessageSeen* seen;
    std::function<void()> whileShown;
};

// A dialog no expectation covers fails the test and is answered Cancel, instead of waiting for
// a user who never comes.
class RefuseUnexpectedDialogs : public wxModalDialogHook {
public:
    RefuseUnexpectedDialogs() { Register(); }
    ~RefuseUnexpectedDialogs() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        ADD_FAILURE() << "unexpected dialog \"" << dialog->GetTitle() << "\"";
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

}  // namespace guitest
