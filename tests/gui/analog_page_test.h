// The "Analog Settings" page in a real page host against a simulated module, and ways to read and
// work its controls as the user does.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/grid.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>

#include "device/orva_records.h"
#include "tests/gui/gui_test.h"
#include "tests/gui/page_test.h"
#include "tests/support/module_sim.h"
#include "ui/pages/analogsettingstab.h"
#include "ui/widgets/genericdialog.h"

namespace analogtest {

using namespace std::chrono_literals;

template <typename T>
void collect(wxWindow* window, std::vector<T*>& found)
{
    for (wxWindow* child : window->GetChildren()) {
        if (T* t = dynamic_cast<T*>(child)) {
            found.push_back(t);
        }
        collect(child, found);
    }
}

template <typename T>
std::vector<T*> descendants(wxWindow* window)
{
    std::vector<T*> found;
    collect(window, found);
    return found;
}

inline wxButton* buttonLabelled(wxWindow* window, const wxString& label)
{
    for (wxButton* button : descendants<wxButton>(window)) {
        if (button->GetLabel() == label) {
            return button;
        }
    }
    return nullptr;
}

// As a click on a button: its handler runs before this returns.
inline void click(wxButton* button)
{
    ASSERT_NE(button, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

// A timing record as the module keeps it in a slot or as its current timing.
inline std::array<uint8_t, 35> timingBytes(int32_t pixelClock, int16_t hTotal, int16_t vTotal, int16_t hDisplay = 1024,
                                           int16_t vDisplay = 768, char polarity = '-')
{
    _OrvaCustomTiming timing{};
    timing.pixelClock = pixelClock;
    timing.hDisplay = hDisplay;
    timing.hFrontPorch = 24;
    timing.hSyncWidth = 136;
    timing.hBackPorch = static_cast<int16_t>(hTotal - hDisplay - 160);
    timing.hTotal = hTotal;
    timing.vDisplay = vDisplay;
    timing.vFrontPorch = 3;
    timing.vSyncWidth = 6;
    timing.vBackPorch = 29;
    timing.vTotal = vTotal;
    timing.vSyncPolarity = polarity;
    std::array<uint8_t, 35> bytes;
    sim::putRecord(bytes, timing);
    return bytes;
}

// A kind-4 message as the module sends it: the reply letter, then the record.
inline std::vector<uint8_t> timingMessage(const std::array<uint8_t, 35>& record, char subCommand, uint8_t slot = 0)
{
    std::vector<uint8_t> message(1 + record.size());
    message[0] = 'q';
    std::copy(record.begin(), record.end(), message.begin() + 1);
    message[2] = static_cast<uint8_t>(subCommand);
    message[3] = slot;
    return message;
}

inline _OrvaCustomTiming slotOf(const sim::ModuleSimulator& module, int slot)
{
    return sim::getRecord<_OrvaCustomTiming>(module.state().slots[slot]);
}

// Frames the page sent with the letter and, for 'Q', the sub-command.
inline int framesSent(const sim::ModuleSimulator& module, char letter, char subCommand = 0, size_t size = 0)
{
    int count = 0;
    for (const sim::ReceivedFrame& f : module.frames()) {
        if (f.letter() != letter || (size && f.message[0] != size)) {
            continue;
        }
        if (subCommand && (f.message.size() < 7 || f.message[6] != static_cast<uint8_t>(subCommand))) {
            continue;
        }
        ++count;
    }
    return count;
}

class AnalogPageTest : public PageTest<AnalogSettingsTab, 2> {
protected:
    // The page takes in all eight slots of the module, as a query does but without its pauses.
    void learnSlots()
    {
        const int before = page->replies;
        for (int slot = 0; slot < 8; ++slot) {
            manager->getSelectedDevice()->requestCustomTiming(slot);
        }
        waitForReplies(before, 8);
    }

    void learnCurrentTiming()
    {
        const int before = page->replies;
        manager->getSelectedDevice()->requestCurrentTiming();
        waitForReplies(before, 1);
    }

    // The analog rows, 0..6 from "H Phase:" down to "V Size Adjust:".
    wxWindow* settingsPanel() const { return page->GetSizer()->GetItem(size_t(0))->GetWindow(); }
    wxWindow* rowLabel(size_t row) const { return settingsPanel()->GetSizer()->GetItem(2 * row)->GetWindow(); }
    wxSpinCtrl* spin(size_t row) const
    {
        return dynamic_cast<wxSpinCtrl*>(settingsPanel()->GetSizer()->GetItem(2 * row + 1)->GetWindow());
    }
    wxButton* timingsButton() const { return buttonLabelled(page, "Show Current and Custom VGA-Timings"); }
    wxGrid* grid() const
    {
        std::vector<wxGrid*> grids = descendants<wxGrid>(page);
        return grids.size() == 1 ? grids[0] : nullptr;
    }

    // The "Timings" editor, a dialog child of the page.
    GenericDialog* editor() const
    {
        for (GenericDialog* dialog : descendants<GenericDialog>(page)) {
            if (dialog->GetTitle() == "Timings") {
                return dialog;
            }
        }
        return nullptr;
    }
    // The editor's rows, 0..9 from "H-Display:" down to "Pixel-Clock:": label, control, unit.
    wxWindow* editorCell(size_t row, size_t column) const
    {
        return editor()->getContentPanel()->GetSizer()->GetItem(3 * row + column)->GetWindow();
    }
    wxSpinCtrl* editorSpin(size_t row) const { return dynamic_cast<wxSpinCtrl*>(editorCell(row, 1)); }
    wxChoice* polarityChoice() const { return dynamic_cast<wxChoice*>(editorCell(8, 1)); }
    wxSpinCtrlDouble* pixelClockSpin() const { return dynamic_cast<wxSpinCtrlDouble*>(editorCell(9, 1)); }

    // Fills the editor as a user would before "Apply".
    void enterTiming(int hDisplay, int hTotal, int hFrontPorch, int hSyncWidth, int vDisplay, int vTotal,
                     int vBackPorch, int vSyncWidth, int polarity, double pixelClockMhz)
    {
        const int values[] = {hDisplay, hTotal, hFrontPorch, hSyncWidth, vDisplay, vTotal, vBackPorch, vSyncWidth};
        for (size_t row = 0; row < 8; ++row) {
            editorSpin(row)->SetValue(values[row]);
        }
        polarityChoice()->SetSelection(polarity);
        pixelClockSpin()->SetValue(pixelClockMhz);
    }

    // The grid as text: row label, then the ten cells, "|" between.
    std::vector<std::string> gridRows() const
    {
        std::vector<std::string> rows;
        wxGrid* g = grid();
        for (int row = 0; row < g->GetNumberRows(); ++row) {
            std::string text = g->GetRowLabelValue(row).ToStdString();
            for (int column = 0; column < g->GetNumberCols(); ++column) {
                text += "|" + g->GetCellValue(row, column).ToStdString();
            }
            rows.push_back(text);
        }
        return rows;
    }
};

}  // namespace analogtest
