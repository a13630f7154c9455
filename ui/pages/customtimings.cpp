// The custom-timing half of the "Analog Settings" page: the board's current timing and its eight
// slots, the grid that lists them, the "Custom timings" dialog and the "Timings" editor.
//
// The page picks the slot for a new timing itself, by line rate and vertical total. A slot's line
// rate comes from its pixel clock rounded to 10 kHz and is compared in single precision, so a timing
// whose clock the board holds a few kHz off still finds a slot of the same timing. A modified slot
// needs no choice: rounding could hide its own slot, so it goes back where it came from.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "ui/guithread.h"
#include "ui/pages/analogsettingstab.h"
#include "ui/widgets/genericdialog.h"
#include "ui/widgets/label.h"
#include "ui/widgets/windowsize.h"

namespace {

const std::chrono::milliseconds SLOT_QUERY_PAUSE(500);
const double PIXEL_CLOCK_MAX_MHZ = 999.99;
const int FIELD_MAX = 32767;  // what the record's signed 16-bit fields hold
const wxColour CURRENT_ROW_COLOUR(240, 240, 240);

const char* const COLUMN_LABELS[] = {
    "H\nDisplay", "H\nTotal",    "H\nFront-Porch", "H\nSync-Width",     "V\nDisplay",
    "V\nTotal",   "V\nBack-Porch", "V\nSync-Width", "V\nSync-Polarity", "Pixel-Clock",
};

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The new timing's line rate: in double, then held in single precision. Its H total is never 0:
// such a timing is not stored.
float newLineRate(double pixelClockHz, int16_t hTotal)
{
    return static_cast<float>(pixelClockHz / hTotal);
}

// A slot's line rate: its pixel clock rounded to 10 kHz, divided in single precision. A slot the
// board holds with no pixels per line has no line rate: it counts as 0 Hz, so that nothing
// divides by zero and the slot choice still ends on a slot 0 to 7.
float slotLineRate(const _OrvaCustomTiming& timing)
{
    const int16_t hTotal = timing.hTotal;
    if (hTotal == 0) {
        return 0.0f;
    }
    const double tensOfKhz = std::round(static_cast<double>(static_cast<float>(timing.pixelClock.get())) / 10000.0);
    const int32_t rounded = static_cast<int32_t>(tensOfKhz * 10000.0);
    return static_cast<float>(rounded) / static_cast<float>(hTotal);
}

// The line rate Modify keeps: an integer quotient, then single precision.
float modifyLineRate(const _OrvaCustomTiming& timing)
{
    const int64_t hTotal = timing.hTotal.get();
    const int64_t quotient = static_cast<int64_t>(timing.pixelClock.get()) / hTotal;  // callers rule out 0
    return static_cast<float>(quotient);
}

struct SlotView {
    bool empty;
    _OrvaCustomTiming timing;
};

// First a slot with the same line rate and vertical total, else the highest empty slot, else the
// slot farthest from the new timing (the lowest of equally far ones).
int chooseSlot(const std::vector<SlotView>& slots, float lineRate, int16_t vTotal)
{
    int chosen = -1;
    for (size_t j = 0; j < slots.size(); ++j) {
        if (slots[j].empty) {
            chosen = static_cast<int>(j);
            continue;
        }
        if (slotLineRate(slots[j].timing) == lineRate && slots[j].timing.vTotal == vTotal) {
            return static_cast<int>(j);
        }
    }
    if (chosen != -1) {
        return chosen;
    }
    chosen = 0;
    int64_t largest = -1;
    for (size_t j = 0; j < slots.size(); ++j) {
        const float rateDistance = std::fabs(lineRate - slotLineRate(slots[j].timing));
        const int totalDistance = std::abs(vTotal - slots[j].timing.vTotal.get());
        // Both terms are finite and far below 2^63.
        const int64_t distance = static_cast<int64_t>(rateDistance + static_cast<float>(totalDistance));
        if (distance > largest) {
            largest = distance;
            chosen = static_cast<int>(j);
        }
    }
    return chosen;
}

wxSpinCtrl* editorSpin(wxWindow* parent, int max)
{
    wxSpinCtrl* spin = new wxSpinCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                      wxSP_ARROW_KEYS | wxALIGN_RIGHT, 0, 100, 0);
    spin->SetRange(0, max);
    return spin;
}

// The slot entry when it still holds the listed timing, else null (pending, empty, or another
// timing). The sub-command and slot bytes of the replies that carried them do not count.
const _OrvaCustomTiming* stillHolding(const _OrvaCustomTiming* entry, const _OrvaCustomTiming& listed)
{
    const size_t from = offsetof(_OrvaCustomTiming, pixelClock);
    if (!entry || memcmp(reinterpret_cast<const uint8_t*>(entry) + from,
                         reinterpret_cast<const uint8_t*>(&listed) + from, sizeof listed - from) != 0) {
        return nullptr;
    }
    return entry;
}

}  // namespace

const _OrvaCustomTiming AnalogSettingsTab::emptyTimingSlot{};

AnalogSettingsTab::~AnalogSettingsTab()
{
    delete timingEditor;
    forgetValues();  // frees the timing copies
    if (busyBox->IsModal()) {
        busyBox->EndModal(wxID_CANCEL);
    }
    delete busyBox;
}

bool AnalogSettingsTab::isCopy(const _OrvaCustomTiming* entry)
{
    return entry != nullptr && entry != &emptyTimingSlot;
}

void AnalogSettingsTab::buildTimingEditor()
{
    timingEditor = new GenericDialog(this, wxID_ANY, "Timings", wxSize(300, 380),
                                     wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxOK | wxCANCEL);
    timingEditor->setOkLabel("Apply");
    timingEditor->setContentSizer(new wxFlexGridSizer(3, 0, 5));
    wxPanel* panel = timingEditor->getContentPanel();

    auto addRow = [this, panel](const char* label, wxWindow* control, const char* unit) {
        timingEditor->addContent(new Label(panel, wxID_ANY, label));
        timingEditor->addContent(control);
        timingEditor->addContent(new Label(panel, wxID_ANY, unit));
    };
    // Wider ranges would let the user enter values that the record cannot hold.
    const struct {
        const char* label;
        wxSpinCtrl** control;
        int max;
    } pixelRows[] = {
        {"H-Display:", &hDisplayCtrl, FIELD_MAX},    {"H-Total:", &hTotalCtrl, FIELD_MAX},
        {"H-Front-Porch:", &hFrontPorchCtrl, FIELD_MAX}, {"H-Sync-Width:", &hSyncWidthCtrl, 256},
        {"V-Display:", &vDisplayCtrl, FIELD_MAX},    {"V-Total:", &vTotalCtrl, FIELD_MAX},
        {"V-Back-Porch:", &vBackPorchCtrl, FIELD_MAX}, {"V-Sync-Width:", &vSyncWidthCtrl, 100},
    };
    for (const auto& row : pixelRows) {
        *row.control = editorSpin(panel, row.max);
        addRow(row.label, *row.control, "pixel");
    }

    // Named apart from the main window's device choice, which keeps the toolkit's default name.
    vSyncPolarityCtrl = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                                     wxDefaultValidator, "polarity");
    vSyncPolarityCtrl->Append("+");
    vSyncPolarityCtrl->Append("-");
    addRow("V-Sync-Polarity:", vSyncPolarityCtrl, "");

    pixelClockCtrl = new wxSpinCtrlDouble(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                          wxSP_ARROW_KEYS | wxALIGN_RIGHT, 0, 100, 0, 1);
    pixelClockCtrl->SetRange(0, PIXEL_CLOCK_MAX_MHZ);
    pixelClockCtrl->SetDigits(2);
    pixelClockCtrl->SetIncrement(0.01);
    addRow("Pixel-Clock:", pixelClockCtrl, "MHz");
}

void AnalogSettingsTab::buildTimingGrid()
{
    timingGrid = new wxGrid(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS);
    timingGrid->Hide();
    timingGrid->CreateGrid(1, 10, wxGrid::wxGridSelectRows);
    timingGrid->EnableEditing(false);
    for (int column = 0; column < 10; ++column) {
        timingGrid->SetColLabelValue(column, COLUMN_LABELS[column]);
    }
    // Room for the two-line column titles.
    timingGrid->SetColLabelSize(wxGRID_AUTOSIZE);
    timingGrid->SetRowLabelValue(0, "Current");
    // A row attribute moves with its row as slot rows are inserted or deleted before it.
    wxGridCellAttr* currentRow = new wxGridCellAttr;
    currentRow->SetBackgroundColour(CURRENT_ROW_COLOUR);
    timingGrid->SetRowAttr(0, currentRow);
    timingGrid->Bind(wxEVT_GRID_RANGE_SELECT, &AnalogSettingsTab::onTimingGridRangeSelect, this);
}

void AnalogSettingsTab::storeTiming(const uint8_t* payload)
{
    _OrvaCustomTiming timing;
    memcpy(&timing, payload, sizeof timing);
    printf("custom timing %c %d - pixclk %d hdisplay %hd vdisplay %hd\n", timing.subCommand, timing.slot,
           static_cast<int>(timing.pixelClock), static_cast<short>(timing.hDisplay.get()),
           static_cast<short>(timing.vDisplay.get()));
    fflush(stdout);

    const bool present = timing.pixelClock != 0;
    // Allocated before the lock is taken, and the replaced copy freed after it is let go.
    std::unique_ptr<_OrvaCustomTiming> copy(present ? new _OrvaCustomTiming(timing) : nullptr);
    const _OrvaCustomTiming* replaced = nullptr;

    switch (upper(timing.subCommand)) {
    case 'C': {
        std::lock_guard<std::mutex> lock(valuesLock);
        replaced = currentTiming;
        currentTiming = copy.release();
        break;
    }
    case 'Q': {
        if (timing.slot >= CUSTOM_TIMING_SLOTS) {
            printf("WARNING: Got invalid custom timing slot %d\n", timing.slot);
            fflush(stdout);
            return;
        }
        bool closeBox;
        {
            std::lock_guard<std::mutex> lock(valuesLock);
            const _OrvaCustomTiming*& entry = customTimings[timing.slot];
            if (isCopy(entry)) {
                replaced = entry;
            }
            entry = present ? copy.release() : &emptyTimingSlot;
            closeBox = busyBoxShowing && allReported(customTimings);
        }
        if (closeBox) {
            runOnGuiThread(this, [this] { closeBusyBox(); });
        }
        break;
    }
    default:
        printf("WARNING: Got invalid custom timing sub command '%c'", timing.subCommand);
        fflush(stdout);
        return;
    }
    delete replaced;
    requestUpdate();
}

void AnalogSettingsTab::closeBusyBox()
{
    if (busyBox->IsModal()) {
        busyBox->EndModal(wxID_OK);
    }
}

bool AnalogSettingsTab::allReported(const TimingSlots& slots)
{
    return std::all_of(slots.begin(), slots.end(), [](const _OrvaCustomTiming* entry) { return entry != nullptr; });
}

bool AnalogSettingsTab::allCustomTimingsReceived()
{
    std::lock_guard<std::mutex> lock(valuesLock);
    return allReported(customTimings);
}

unsigned AnalogSettingsTab::slotIndexForRow(unsigned row)
{
    return row < listedTimings.size() ? listedTimings[row].slot : CUSTOM_TIMING_SLOTS;
}

void AnalogSettingsTab::rebuildTimingGrid()
{
    std::vector<ListedTiming> listed;
    _OrvaCustomTiming current{};
    bool haveCurrent;
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        for (unsigned slot = 0; slot < CUSTOM_TIMING_SLOTS; ++slot) {
            if (isCopy(customTimings[slot])) {
                listed.push_back({slot, *customTimings[slot]});
            }
        }
        haveCurrent = currentTiming != nullptr;
        if (haveCurrent) {
            current = *currentTiming;
        }
    }

    auto fillRow = [this](int row, const _OrvaCustomTiming* timing) {
        if (!timing) {
            for (int column = 0; column < 10; ++column) {
                timingGrid->SetCellValue(row, column, wxEmptyString);
            }
            return;
        }
        const int16_t numbers[] = {timing->hDisplay,  timing->hTotal, timing->hFrontPorch, timing->hSyncWidth,
                                   timing->vDisplay,  timing->vTotal, timing->vBackPorch,  timing->vSyncWidth};
        for (int column = 0; column < 8; ++column) {
            timingGrid->SetCellValue(row, column, wxString::Format("%d", numbers[column]));
        }
        timingGrid->SetCellValue(row, 8, timing->vSyncPolarity == '+' ? "+" : "-");
        char clock[64];
        snprintf(clock, sizeof clock, "%.0f MHz", static_cast<float>(timing->pixelClock.get() / 1000000.0));
        timingGrid->SetCellValue(row, 9, clock);
    };

    // The selection goes with its timing: a slot row to the row where that slot now shows the
    // same timing, or nowhere; "Current" stays on "Current".
    const int selected = selectedTimingRow();
    const bool currentSelected = selected == timingGrid->GetNumberRows() - 1;
    int follow = -1;
    if (selected >= 0 && !currentSelected && static_cast<size_t>(selected) < listedTimings.size()) {
        const ListedTiming& was = listedTimings[selected];
        for (size_t row = 0; row < listed.size(); ++row) {
            if (listed[row].slot == was.slot && stillHolding(&listed[row].timing, was.timing)) {
                follow = static_cast<int>(row);
            }
        }
    }

    timingGrid->Freeze();
    int row = 0;
    for (const ListedTiming& shown : listed) {
        if (row >= timingGrid->GetNumberRows() - 1) {
            timingGrid->InsertRows(row, 1);
        }
        timingGrid->SetRowLabelValue(row, wxString::Format("%d", row + 1));
        fillRow(row, &shown.timing);
        ++row;
    }
    if (row < timingGrid->GetNumberRows() - 1) {
        timingGrid->DeleteRows(row, timingGrid->GetNumberRows() - row - 1);
    }
    fillRow(row, haveCurrent ? &current : nullptr);
    timingGrid->SetRowLabelValue(row, "Current");
    listedTimings = std::move(listed);
    if (selected >= 0) {
        if (currentSelected) {
            follow = row;
        }
        if (follow < 0) {
            if (!timingGrid->GetSelectedRows().empty()) {
                timingGrid->ClearSelection();
            }
        } else if (selectedTimingRow() != follow) {
            timingGrid->SelectRow(follow);
        }
    }
    timingGrid->AutoSizeColumns(true);
    if (wxWindow* grandParent = timingGrid->GetGrandParent()) {
        grandParent->Layout();
    }
    if (timingGrid->IsShown()) {
        growToContent(timingGrid);  // the "Custom timings" dialog, for every column and row
    }
    timingGrid->Thaw();
}

void AnalogSettingsTab::queryCustomTimings(ORVADevice* device)
{
    // The GUI thread waits here for seconds: say so with the cursor.
    wxBusyCursor busy;
    for (int slot = 0; slot < CUSTOM_TIMING_SLOTS; ++slot) {
        // A request that did not go out has no reply to wait for.
        if (device->requestCustomTiming(slot)) {
            std::this_thread::sleep_for(SLOT_QUERY_PAUSE);
        }
    }
}

void AnalogSettingsTab::onShowTimings(wxCommandEvent&)
{
    {
        std::shared_ptr<ORVADevice> device = holdSelectedDevice();
        if (!device) {
            return;
        }
        device->requestCurrentTiming();
        queryCustomTimings(device.get());
    }

    GenericDialog dialog(this, wxID_ANY, "Custom timings", wxSize(800, 300), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    wxBoxSizer* content = new wxBoxSizer(wxVERTICAL);
    dialog.setContentSizer(content);

    wxButton* newButton = new wxButton(&dialog, wxID_ANY, "New timing", wxDefaultPosition, wxDefaultSize, 0);
    dialog.addButton(newButton);
    newButton->Bind(wxEVT_BUTTON, &AnalogSettingsTab::onNewTiming, this);
    modifyButton = new wxButton(&dialog, wxID_ANY, "Modify selected timing", wxDefaultPosition, wxDefaultSize, 0);
    modifyButton->Disable();
    dialog.addButton(modifyButton);
    modifyButton->Bind(wxEVT_BUTTON, &AnalogSettingsTab::onModifyTiming, this);
    removeButton = new wxButton(&dialog, wxID_ANY, "Remove selected timing", wxDefaultPosition, wxDefaultSize, 0);
    removeButton->Disable();
    dialog.addButton(removeButton);
    removeButton->Bind(wxEVT_BUTTON, &AnalogSettingsTab::onRemoveTiming, this);

    timingGrid->Reparent(dialog.getContentPanel());
    timingGrid->Show();
    dialog.addContent(timingGrid);
    // The slots the query brought in, so that the dialog opens with room for them.
    rebuildTimingGrid();
    growToContent(&dialog);

    dialog.ShowModal();

    // The grid goes back to the page before the dialog takes its children with it.
    content->Detach(timingGrid);
    timingGrid->Hide();
    timingGrid->Reparent(this);
    modifyButton = nullptr;
    removeButton = nullptr;
}

void AnalogSettingsTab::onTimingGridRangeSelect(wxGridRangeSelectEvent& event)
{
    event.Skip();
    if (!event.Selecting()) {
        if (modifyButton) {
            modifyButton->Disable();
            removeButton->Disable();
        }
        return;
    }
    const int top = event.GetTopRow();
    if (event.GetBottomRow() > top || timingGrid->GetSelectedRows().size() > 1) {
        timingGrid->SelectRow(top, false);
    }
    if (!modifyButton) {
        return;  // the dialog is not open
    }
    if (top == timingGrid->GetNumberRows() - 1) {
        bool haveCurrent;
        {
            std::lock_guard<std::mutex> lock(valuesLock);
            haveCurrent = currentTiming != nullptr;
        }
        if (haveCurrent) {
            modifyButton->Enable();
        }
    } else {
        removeButton->Enable();
        modifyButton->Enable();
    }
}

void AnalogSettingsTab::setPixelClock(double mhz)
{
    // The control holds what it shows: two decimals within its range.
    if (!(mhz > 0.0)) {
        mhz = 0.0;
    } else if (mhz > PIXEL_CLOCK_MAX_MHZ) {
        mhz = PIXEL_CLOCK_MAX_MHZ;
    }
    pixelClockCtrl->SetValue(std::round(mhz * 100.0) / 100.0);
}

double AnalogSettingsTab::pixelClock() const
{
    return std::round(pixelClockCtrl->GetValue() * 100.0) / 100.0;
}

void AnalogSettingsTab::prepareTimingEditor(const _OrvaCustomTiming* timing, bool totalAndClockEditable)
{
    vTotalCtrl->Enable(totalAndClockEditable);
    pixelClockCtrl->Enable(totalAndClockEditable);
    const _OrvaCustomTiming& shown = timing ? *timing : emptyTimingSlot;
    hDisplayCtrl->SetValue(shown.hDisplay);
    hTotalCtrl->SetValue(shown.hTotal);
    hFrontPorchCtrl->SetValue(shown.hFrontPorch);
    hSyncWidthCtrl->SetValue(shown.hSyncWidth);
    vDisplayCtrl->SetValue(shown.vDisplay);
    vTotalCtrl->SetValue(shown.vTotal);
    vBackPorchCtrl->SetValue(shown.vBackPorch);
    vSyncWidthCtrl->SetValue(shown.vSyncWidth);
    vSyncPolarityCtrl->SetSelection(!timing || timing->vSyncPolarity == '+' ? 0 : 1);
    setPixelClock(static_cast<float>(shown.pixelClock.get() / 1000000.0));
    growToContent(timingEditor);
}

void AnalogSettingsTab::onNewTiming(wxCommandEvent&)
{
    std::shared_ptr<ORVADevice> device = holdSelectedDevice();
    if (!device) {
        return;
    }
    queryCustomTimings(device.get());
    prepareTimingEditor(nullptr, true);
    if (timingEditor->ShowModal() == wxID_CANCEL) {
        return;
    }
    storeCustomTiming(device.get());
    device->requestCurrentTiming();
}

int AnalogSettingsTab::selectedTimingRow() const
{
    const wxArrayInt rows = timingGrid->GetSelectedRows();
    return rows.size() == 1 ? rows[0] : -1;
}

void AnalogSettingsTab::onModifyTiming(wxCommandEvent&)
{
    std::shared_ptr<ORVADevice> device = holdSelectedDevice();
    if (!device) {
        return;
    }
    const int selected = selectedTimingRow();
    if (selected < 0) {
        return;
    }
    // What the row showed when the user clicked: the query's replies may move it in the grid.
    const bool currentRow = selected == timingGrid->GetNumberRows() - 1;
    if (!currentRow && static_cast<size_t>(selected) >= listedTimings.size()) {
        return;
    }
    const ListedTiming chosen = currentRow ? ListedTiming{} : listedTimings[selected];
    device->requestCurrentTiming();
    queryCustomTimings(device.get());

    // The values are taken out of the record: the reader thread may replace it at any time.
    _OrvaCustomTiming record;
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        const _OrvaCustomTiming* found =
            currentRow ? currentTiming : stillHolding(customTimings[chosen.slot], chosen.timing);
        if (!found) {
            return;  // gone meanwhile
        }
        record = *found;
    }

    prepareTimingEditor(&record, false);
    // With no H total there is no line rate to keep: the pixel clock then stays as it was.
    const bool keepLineRate = record.hTotal != 0;
    const float oldLineRate = keepLineRate ? modifyLineRate(record) : 0.0f;
    if (timingEditor->ShowModal() == wxID_CANCEL) {
        return;
    }
    // The field holds the clock to 10 kHz: with the same H total the record's own clock is kept to
    // the Hz, and only a new H total brings a new clock.
    const bool sameHTotal = hTotalCtrl->GetValue() == record.hTotal.get();
    if (keepLineRate) {
        const float newClock = static_cast<float>(hTotalCtrl->GetValue()) * oldLineRate;
        setPixelClock(static_cast<double>(newClock) / 1000000.0);
    }
    // A slot row's timing goes back into its own slot, whatever its line rate.
    storeEditorTiming(device.get(), currentRow ? nullptr : &chosen, sameHTotal ? record.pixelClock.get() : 0);
    device->requestCurrentTiming();
}

void AnalogSettingsTab::onRemoveTiming(wxCommandEvent&)
{
    std::shared_ptr<ORVADevice> device = holdSelectedDevice();
    if (!device) {
        return;
    }
    const int selected = selectedTimingRow();
    if (selected < 0 || selected == timingGrid->GetNumberRows() - 1) {
        return;  // the "Current" row cannot be removed
    }
    if (static_cast<size_t>(selected) >= listedTimings.size()) {
        return;
    }
    // What the row showed when the user clicked: replies during the question may move it.
    const ListedTiming chosen = listedTimings[selected];

    wxMessageDialog question(this, "Do you really want to remove the selected custom timing?", "Confirm delete",
                             wxOK | wxCANCEL | wxICON_QUESTION);
    question.SetOKCancelLabels("Delete", "Cancel");
    if (question.ShowModal() != wxID_OK) {
        return;
    }

    const _OrvaCustomTiming* freed;
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        freed = stillHolding(customTimings[chosen.slot], chosen.timing);
        if (!freed) {
            return;  // gone meanwhile
        }
        customTimings[chosen.slot] = &emptyTimingSlot;
    }
    delete freed;

    device->removeCustomTiming(static_cast<int>(chosen.slot));
    const auto shown = std::find_if(listedTimings.begin(), listedTimings.end(),
                                    [&chosen](const ListedTiming& listed) { return listed.slot == chosen.slot; });
    if (shown != listedTimings.end()) {
        const int row = static_cast<int>(shown - listedTimings.begin());
        timingGrid->DeselectRow(row);
        timingGrid->DeleteRows(row, 1);
        listedTimings.erase(shown);
    }
    queryCustomTimings(device.get());
}

int AnalogSettingsTab::chooseSlotForEditor(double pixelClockHz, int16_t hTotal, int16_t vTotal)
{
    bool ready;
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        ready = allReported(customTimings);
        busyBoxShowing = !ready;  // set under the lock, so the last slot's reply cannot miss it
    }
    if (!ready) {
        busyBox->ShowModal();
        {
            std::lock_guard<std::mutex> lock(valuesLock);
            busyBoxShowing = false;
        }
        if (!allCustomTimingsReceived()) {
            return -1;
        }
    }

    std::vector<SlotView> slots;
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        for (const _OrvaCustomTiming* entry : customTimings) {
            slots.push_back({!isCopy(entry), isCopy(entry) ? *entry : emptyTimingSlot});
        }
    }
    return chooseSlot(slots, newLineRate(pixelClockHz, hTotal), vTotal);
}

void AnalogSettingsTab::storeEditorTiming(ORVADevice* device, const ListedTiming* own, int32_t keptClock)
{
    const double pixelClockHz = pixelClock() * 1000000.0;
    // Truncated: 4.10 MHz is 4,099,999 Hz.
    const int32_t storedClock = keptClock != 0 ? keptClock : static_cast<int32_t>(pixelClockHz);
    const int16_t hTotal = static_cast<int16_t>(hTotalCtrl->GetValue());
    const int16_t vTotal = static_cast<int16_t>(vTotalCtrl->GetValue());
    // No monitor can use such a timing, and with all slots full it would replace a user's one.
    if (storedClock == 0 || hTotal == 0 || vTotal == 0) {
        printf("Timing not stored: pixel clock %d Hz, H total %d, V total %d\n", storedClock, hTotal, vTotal);
        fflush(stdout);
        return;
    }

    int chosen;
    if (own) {
        // Replies while the editor was open may have changed the slot: then it is not this timing's.
        std::lock_guard<std::mutex> lock(valuesLock);
        if (!stillHolding(customTimings[own->slot], own->timing)) {
            return;
        }
        chosen = static_cast<int>(own->slot);
    } else {
        chosen = chooseSlotForEditor(pixelClockHz, hTotal, vTotal);
        if (chosen < 0) {
            return;
        }
    }
    printf("Choose index %d\n", chosen);
    fflush(stdout);

    _OrvaCustomTiming timing{};
    timing.pixelClock = storedClock;
    const int16_t hDisplay = static_cast<int16_t>(hDisplayCtrl->GetValue());
    const int16_t hFrontPorch = static_cast<int16_t>(hFrontPorchCtrl->GetValue());
    const int16_t hSyncWidth = static_cast<int16_t>(hSyncWidthCtrl->GetValue());
    const int16_t vDisplay = static_cast<int16_t>(vDisplayCtrl->GetValue());
    const int16_t vSyncWidth = static_cast<int16_t>(vSyncWidthCtrl->GetValue());
    const int16_t vBackPorch = static_cast<int16_t>(vBackPorchCtrl->GetValue());
    timing.hDisplay = hDisplay;
    timing.hFrontPorch = hFrontPorch;
    timing.hSyncWidth = hSyncWidth;
    timing.hTotal = hTotal;
    timing.hBackPorch = static_cast<int16_t>(hTotal - hDisplay - hFrontPorch - hSyncWidth);
    timing.vDisplay = vDisplay;
    timing.vSyncWidth = vSyncWidth;
    timing.vBackPorch = vBackPorch;
    timing.vTotal = vTotal;
    timing.vFrontPorch = static_cast<int16_t>(vTotal - vDisplay - vBackPorch - vSyncWidth);
    timing.vSyncPolarity = vSyncPolarityCtrl->GetSelection() == 0 ? '+' : '-';

    device->storeCustomTiming(chosen, &timing);
    device->requestCustomTiming(chosen);
}
