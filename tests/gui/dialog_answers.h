// How the GUI tests answer the tool's modal dialogs (inside wxTEST_DIALOG), noting what each one
// showed, and a guard that fails a test on a dialog it does not expect instead of waiting for a
// user who never comes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include "tests/gui/gui_test.h"

namespace guitest {

// What a message box said and how its buttons were labelled.
struct MessageSeen {
    int count = 0;
    wxString message;
    wxString caption;
    long style = 0;
    wxString okLabel, yesLabel, noLabel, cancelLabel;
};

// Answers a message box and notes it; `during` runs while the box is open (the code that showed
// it waits for the answer then).
class AnswerMessage : public wxExpectModalBase<wxMessageDialog, AnswerMessage> {
public:
    explicit AnswerMessage(MessageSeen& seen, int answer = wxID_OK, std::function<void()> during = {})
        : seen(&seen), answer(answer), during(std::move(during))
    {
    }

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        ++seen->count;
        seen->message = dialog->GetMessage();
        seen->caption = dialog->GetCaption();
        seen->style = dialog->GetMessageDialogStyle();
        seen->okLabel = dialog->GetOKLabel();
        seen->yesLabel = dialog->GetYesLabel();
        seen->noLabel = dialog->GetNoLabel();
        seen->cancelLabel = dialog->GetCancelLabel();
        if (during) {
            during();
        }
        return answer;
    }

private:
    MessageSeen* seen;
    int answer;
    std::function<void()> during;
};

struct FileDialogSeen {
    wxString directory;
    wxString filename;
    wxString wildcard;
    long style = 0;
};

// Answers the save or open dialog with a path, or cancels it when the path is empty; `during`
// runs while the dialog is open, once the path is chosen.
class ChooseFile : public wxExpectModalBase<wxFileDialog, ChooseFile> {
public:
    explicit ChooseFile(const std::filesystem::path& path, FileDialogSeen* seen = nullptr,
                        std::function<void()> during = {})
        : path(path.string()), seen(seen), during(std::move(during))
    {
    }

protected:
    int OnInvoked(wxFileDialog* dialog) const override
    {
        if (seen) {
            seen->directory = dialog->GetDirectory();
            seen->filename = dialog->GetFilename();
            seen->wildcard = dialog->GetWildcard();
            seen->style = dialog->GetWindowStyle();
        }
        if (path.empty()) {
            return wxID_CANCEL;
        }
        dialog->SetPath(path);
        // GTK takes the folder in from its own event loop.
        EXPECT_TRUE(spinUntil([&] { return dialog->GetPath() == path; }, std::chrono::seconds(10))) << path;
        if (during) {
            during();
        }
        return wxID_OK;
    }

private:
    std::string path;
    FileDialogSeen* seen;
    std::function<void()> during;
};

// While it lives, a dialog that no expectation answers fails the test and is answered Cancel.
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
