#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "tests/gui/first_frame.h"
#include "tests/gui/gui_test.h"
#include "tests/gui/window_fit.h"
#include "ui/widgets/changelogviewer.h"
#include "ui/widgets/genericdialog.h"
#include "ui/widgets/label.h"
#include "ui/widgets/rocombobox.h"

namespace {

template <typename T>
std::vector<T*> descendants(wxWindow* root)
{
    std::vector<T*> found;
    for (wxWindow* child : root->GetChildren()) {
        if (T* match = dynamic_cast<T*>(child)) {
            found.push_back(match);
        }
        std::vector<T*> below = descendants<T>(child);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

// Shows the dialog without a modal loop and waits until its sizers have placed the children.
void showLaidOut(wxDialog* dialog)
{
    dialog->Show();
    ASSERT_TRUE(guitest::spinUntil([&] { return dialog->GetClientSize().y > 0; }));
    dialog->Layout();
    for (wxWindow* child : dialog->GetChildren()) {
        child->Layout();
    }
}

// Answers a modal dialog by pressing the button with the given label, as a user would.
template <typename Dialog>
class PressButton : public wxExpectModalBase<Dialog, PressButton<Dialog>> {
public:
    explicit PressButton(const wxString& label) : label(label) {}

protected:
    int OnInvoked(Dialog* dialog) const override
    {
        for (wxButton* button : descendants<wxButton>(dialog)) {
            if (button->GetLabel() == label && button->IsShown()) {
                wxCommandEvent click(wxEVT_BUTTON, button->GetId());
                click.SetEventObject(button);
                // Without a modal loop the dialog records no result; what the toolkit's
                // handling would end it with is the id of the button it took.
                EXPECT_TRUE(button->ProcessWindowEvent(click)) << "the dialog ignored " << label.utf8_str().data();
                return button->GetId();
            }
        }
        ADD_FAILURE() << "no shown button " << label.utf8_str().data();
        return wxID_NONE;
    }

private:
    wxString label;
};

struct ButtonRowCase {
    const char* name;
    long style;
    std::vector<std::string> added;     // made in the content panel, then moved into the row
    std::vector<std::string> expected;  // the shown buttons of the row, left to right
};

void PrintTo(const ButtonRowCase& c, std::ostream* out)
{
    *out << c.name;
}

class GenericDialogRowTest : public GuiTest, public ::testing::WithParamInterface<ButtonRowCase> {};

TEST_P(GenericDialogRowTest, ShowsTheButtonsTheStyleAsksForAtTheRightEndOfTheRow)
{
    const ButtonRowCase& c = GetParam();
    GenericDialog* dialog = new GenericDialog(frame(), wxID_ANY, "Timings", wxSize(400, 300),
                                              wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | c.style);
    for (const std::string& label : c.added) {
        dialog->addButton(new wxButton(dialog->getContentPanel(), wxID_ANY, label));
    }
    showLaidOut(dialog);

    wxWindow* row = dialog->FindWindow(wxID_OK)->GetParent();
    std::vector<wxButton*> shown;
    for (wxButton* button : descendants<wxButton>(dialog)) {
        if (button->IsShown()) {
            EXPECT_EQ(button->GetParent(), row) << button->GetLabel();
            shown.push_back(button);
        }
    }
    std::sort(shown.begin(), shown.end(),
              [](wxButton* a, wxButton* b) { return a->GetPosition().x < b->GetPosition().x; });
    std::vector<std::string> labels;
    for (wxButton* button : shown) {
        labels.push_back(button->GetLabel().ToStdString());
    }
    EXPECT_EQ(labels, c.expected);
    EXPECT_TRUE(descendants<wxButton>(dialog->getContentPanel()).empty());

    // The row spans the dialog at its bottom; its buttons sit at its right end.
    EXPECT_EQ(row->GetSize().x, dialog->GetClientSize().x);
    EXPECT_EQ(row->GetRect().GetBottom(), dialog->GetClientSize().y - 1);
    if (!shown.empty()) {
        EXPECT_EQ(shown.back()->GetRect().GetRight() + 1 + 5, row->GetClientSize().x);
    }
    dialog->Destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Styles, GenericDialogRowTest,
    ::testing::Values(ButtonRowCase{"OkAndCancel", wxOK | wxCANCEL, {}, {"OK", "Cancel"}},
                      ButtonRowCase{"OkOnly", wxOK, {}, {"OK"}},
                      ButtonRowCase{"CancelOnly", wxCANCEL, {}, {"Cancel"}},
                      ButtonRowCase{"Neither", 0, {}, {}},
                      ButtonRowCase{"NeitherWithOwnButtons", 0, {"Add", "Modify", "Remove"}, {"Add", "Modify", "Remove"}},
                      ButtonRowCase{"OwnButtonsAfterOkAndCancel", wxOK | wxCANCEL, {"Help"}, {"OK", "Cancel", "Help"}}),
    [](const ::testing::TestParamInfo<ButtonRowCase>& info) { return std::string(info.param.name); });

TEST_F(GuiTest, GenericDialogRelabelledButtonsKeepTheirResults)
{
    GenericDialog dialog(frame(), wxID_ANY, "Timings", wxSize(300, 380),
                         wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxOK | wxCANCEL);
    dialog.setOkLabel("Apply");
    dialog.setCancelLabel("Discard");
    wxBoxSizer* content = new wxBoxSizer(wxVERTICAL);
    dialog.setContentSizer(content);
    Label* caption = new Label(dialog.getContentPanel(), wxID_ANY, "Slot");
    dialog.addContent(caption);
    EXPECT_EQ(caption->GetContainingSizer(), content);

    int result = wxID_NONE;
    wxTEST_DIALOG(result = dialog.ShowModal(), PressButton<GenericDialog>("Apply"));
    EXPECT_EQ(result, wxID_OK);
    wxTEST_DIALOG(result = dialog.ShowModal(), PressButton<GenericDialog>("Discard"));
    EXPECT_EQ(result, wxID_CANCEL);
}

TEST_F(GuiTest, ChangeLogViewerShowsTheNotesScrollablyAndCloses)
{
    std::string notes = "Release 3.2\n";
    for (int i = 0; i < 200; ++i) {
        notes += "- fixed item " + std::to_string(i) + " of the long list of changes in this release" + std::string(150, '.') + "\n";
    }
    ChangeLogViewer viewer(notes.c_str());
    EXPECT_EQ(viewer.GetTitle(), "Changelog");
    std::vector<wxTextCtrl*> texts = descendants<wxTextCtrl>(&viewer);
    ASSERT_EQ(texts.size(), 1u);
    wxTextCtrl* text = texts[0];
    EXPECT_EQ(text->GetValue(), wxString(notes));
    EXPECT_FALSE(text->IsEditable());

    viewer.SetSize(400, 300);
    showLaidOut(&viewer);
    // The second line is not wrapped: its end lies on its own row, right of what is seen; the last
    // line lies below it. Both can be scrolled to.
    const long secondLine = text->XYToPosition(0, 1);
    const long secondEnd = secondLine + text->GetLineLength(1);
    wxPoint end;
    ASSERT_TRUE(guitest::spinUntil([&] {
        end = text->PositionToCoords(secondEnd);
        return end != wxDefaultPosition && end.x > 0;
    }));
    EXPECT_EQ(end.y, text->PositionToCoords(secondLine).y);
    EXPECT_GT(end.x, text->GetClientSize().x);
    // GTK places the lines below the first ones as it goes on, later under a window manager.
    const long last = text->GetLastPosition();
    EXPECT_TRUE(guitest::spinUntil([&] { return text->PositionToCoords(last).y > text->GetClientSize().y; }));
    text->ShowPosition(last);
    EXPECT_TRUE(guitest::spinUntil([&] {
        const wxPoint shown = text->PositionToCoords(last);
        return shown.y >= 0 && shown.y < text->GetClientSize().y;
    }));
    viewer.Hide();

    int closeRequests = 0;
    viewer.Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& event) {
        ++closeRequests;
        EXPECT_TRUE(event.CanVeto());
        event.Skip();  // on to the dialog's own handling, which ends it
    });
    wxTEST_DIALOG(viewer.ShowModal(), PressButton<ChangeLogViewer>("Close"));
    EXPECT_EQ(closeRequests, 1);
}

// Under the window manager, from the first time it is shown: the notes stay inside their white
// box and "Close" has its row.
TEST_F(GuiTest, ChangeLogViewerHoldsTheNotesAndCloseInItsFrame)
{
    std::string notes = "Release 3.2\n";
    for (int i = 0; i < 200; ++i) {
        notes += "- fixed item " + std::to_string(i) + "\n";
    }
    guitest::FirstFrames firstFrames;
    ChangeLogViewer viewer(notes.c_str());
    viewer.Show();
    std::optional<wxSize> first;
    ASSERT_TRUE(guitest::spinUntil([&] { return (first = firstFrames.clientArea(&viewer)).has_value(); },
                                       std::chrono::seconds(5)));
    EXPECT_THAT(guitest::cutOffOnceSettled(&viewer), ::testing::IsEmpty());
    EXPECT_EQ(*first, viewer.GetClientSize()) << "its size from the first frame on";
    viewer.Hide();
}

TEST_F(GuiTest, ChangeLogViewerShowsNotesThatTheLocaleCannotDecode)
{
    // Latin-1 text, as an older package may hold: neither ASCII nor UTF-8.
    ChangeLogViewer viewer("Verbesserte Bildqualit\xe4t\n");
    std::vector<wxTextCtrl*> texts = descendants<wxTextCtrl>(&viewer);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0]->GetValue().StartsWith("Verbesserte Bildqualit")) << texts[0]->GetValue();

    ChangeLogViewer empty("");
    texts = descendants<wxTextCtrl>(&empty);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0]->GetValue().empty());
}

// The most the package reader gives: 64 KiB in one line of tabs, which GTK would take seconds to
// lay out in one go, and the line that says the notes were cut. Every character is shown.
TEST_F(GuiTest, ChangeLogViewerShowsTheLargestNotesWhole)
{
    std::string line;
    while (line.size() < 64 * 1024) {
        line += "ab\t";
    }
    const std::string cut = "\n[The release notes are cut here: only their first 64 KiB are shown.]\n";
    ChangeLogViewer viewer((line + cut).c_str());
    std::vector<wxTextCtrl*> texts = descendants<wxTextCtrl>(&viewer);
    ASSERT_EQ(texts.size(), 1u);
    wxString shown = texts[0]->GetValue();
    EXPECT_TRUE(shown.EndsWith(cut));
    shown.Replace("\n", "");
    EXPECT_EQ(shown, wxString(line + cut.substr(1, cut.size() - 2)));
    showLaidOut(&viewer);
    viewer.Hide();
}

TEST_F(GuiTest, RoComboBoxIgnoresTypingButTakesAChoiceFromItsList)
{
    // Xvfb has no window manager: keys go to the window under the pointer. So the keys go in one
    // burst to a window of their own in the screen's far corner, and a burst that did not arrive
    // whole is sent again.
    const wxSize screen = wxGetDisplaySize();
    wxFrame* window = new wxFrame(frame(), wxID_ANY, "typing", wxPoint(screen.x - 260, screen.y - 160),
                                  wxSize(250, 100), wxFRAME_FLOAT_ON_PARENT);
    RoComboBox* combo = new RoComboBox(window, wxID_ANY);
    window->Show();
    combo->Append("640 x 480");
    combo->Append("1920 x 1080");
    std::vector<std::string> seen;
    combo->Bind(wxEVT_COMBOBOX,
                [&](wxCommandEvent& event) { seen.push_back("choice " + event.GetString().ToStdString()); });
    combo->Bind(wxEVT_TEXT, [&](wxCommandEvent& event) { seen.push_back("text " + event.GetString().ToStdString()); });
    ASSERT_TRUE(guitest::spinUntil([&] { return window->GetScreenPosition().x > 0; }));

    auto choices = [&] {
        return std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("choice", 0) == 0; });
    };
    wxUIActionSimulator sim;
    bool arrived = false;
    for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
        combo->SetSelection(0);
        window->Raise();
        sim.MouseMove(combo->GetScreenRect().GetPosition() + wxPoint(5, 5));
        combo->SetFocus();
        guitest::flushEvents(combo);
        seen.clear();
        // Down chooses the next item, the letters are typed, Up chooses the first item again.
        sim.Char(WXK_DOWN);
        sim.Text("abc");
        sim.Char(WXK_UP);
        arrived = guitest::spinUntil([&] { return choices() == 2; }, std::chrono::seconds(3));
    }
    ASSERT_TRUE(arrived) << "the keys never reached the combo box";

    std::vector<std::string> chosen;
    for (const std::string& event : seen) {
        EXPECT_EQ(event.find_first_of("abc", event.find(' ')), std::string::npos) << event;
        if (event.rfind("choice", 0) == 0) {
            chosen.push_back(event);
        }
    }
    EXPECT_EQ(chosen, (std::vector<std::string>{"choice 1920 x 1080", "choice 640 x 480"}));
    EXPECT_EQ(combo->GetSelection(), 0);
    EXPECT_EQ(combo->GetValue(), "640 x 480");
}

}  // namespace
