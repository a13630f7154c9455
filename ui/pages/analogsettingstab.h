// The "Analog Settings" page: the analog input settings of the selected module's TX board, and
// the board's current and custom video timings with the "Custom timings" dialog. The timing half
// lives in customtimings.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/grid.h>
#include <wx/spinctrl.h>

#include "device/orva_records.h"
#include "ui/pages/apptab.h"

class GenericDialog;
class Label;
class wxFlexGridSizer;
class wxGenericMessageDialog;

class AnalogSettingsTab : public AppTab {
public:
    static const int CUSTOM_TIMING_SLOTS = 8;

    AnalogSettingsTab(wxWindow* parent, ORVADeviceManager* manager);
    ~AnalogSettingsTab() override;

    wxString getTitle() override;
    // GUI or poll thread: asks for the analog settings and the connection information.
    void onDeviceSelected(ORVADevice* device) override;
    // Forgets the module selected before, then as every page.
    void onDeviceSelectionChanged(ORVADevice* previous, ORVADevice* current) override;
    // GUI thread only.
    void updateUi(ORVADevice* device) override;
    // Serial reader thread: stores the values of kinds 0, 2 and 4 and queues an update.
    void onDataReceived(int kind, bool fromRx, const uint8_t* payload) override;

    // GUI thread: sends all seven values, the module's own with the changed one from its control;
    // nothing until the module has reported them.
    void onAnalogValueChanged(wxSpinEvent& event);

    // The custom timings, all on the GUI thread.
    void onShowTimings(wxCommandEvent& event);
    void onNewTiming(wxCommandEvent& event);
    void onModifyTiming(wxCommandEvent& event);
    void onRemoveTiming(wxCommandEvent& event);
    void onTimingGridRangeSelect(wxGridRangeSelectEvent& event);
    // Chooses the slot for the editor's timing and stores it there; waits for the slots first.
    void storeCustomTiming(ORVADevice* device) { storeEditorTiming(device, nullptr, 0); }
    // Asks for the eight slots, half a second apart: blocks for about 4.8 s.
    void queryCustomTimings(ORVADevice* device);
    // True when every slot has been reported, empty or not.
    bool allCustomTimingsReceived();
    // The slot shown in a grid row other than "Current"; CUSTOM_TIMING_SLOTS or more when the
    // row shows no slot.
    unsigned slotIndexForRow(unsigned row);

private:
    // The board's analog values as its replies, or this page's sends since, left them.
    struct AnalogValues {
        int8_t hPhase = 0;
        int8_t contrast = 0;
        int8_t brightness = 0;
        int8_t hPosition = 0;  // the board's sign: shown negated
        int8_t vPosition = 0;
        int8_t hSize = 0;
        int8_t vSize = 0;      // the board's sign: shown negated
    };

    // A slot entry: null while pending, &emptyTimingSlot when the board reported it empty,
    // else the page's own copy.
    using TimingSlots = std::array<const _OrvaCustomTiming*, CUSTOM_TIMING_SLOTS>;
    // A slot row of the grid: the slot and the timing it showed.
    struct ListedTiming {
        unsigned slot;
        _OrvaCustomTiming timing;
    };

    wxSpinCtrl* addAnalogRow(wxWindow* panel, wxFlexGridSizer* sizer, const char* label, int min, int max,
                             int border, Label** rowLabel);
    // Any thread: nothing of the module selected before may be shown or sent as the next one's.
    void forgetValues();
    // False when the reply is not taken: it may answer a read sent before the user's last change.
    bool storeAnalogSettings(const uint8_t* payload);
    void storeConnectionInfo(const uint8_t* payload);

    // Stores the editor's timing: into `own`'s slot while that slot still holds the listed timing
    // (else nothing), or without it into the slot the page chooses; with `keptClock` Hz as its
    // pixel clock, or with 0 the editor's.
    void storeEditorTiming(ORVADevice* device, const ListedTiming* own, int32_t keptClock);
    // The slot for a timing the user gave no slot: once every slot is known (the busy box waits
    // for them), else -1.
    int chooseSlotForEditor(double pixelClockHz, int16_t hTotal, int16_t vTotal);

    void buildTimingEditor();
    void buildTimingGrid();
    void storeTiming(const uint8_t* payload);
    void rebuildTimingGrid();
    void closeBusyBox();
    // The one selected grid row; -1 unless exactly one row is selected.
    int selectedTimingRow() const;
    static bool isCopy(const _OrvaCustomTiming* entry);
    // No entry pending; the caller holds valuesLock.
    static bool allReported(const TimingSlots& slots);
    // Fills the editor with a record, or with zeros and "+" when there is none.
    void prepareTimingEditor(const _OrvaCustomTiming* timing, bool totalAndClockEditable);
    void setPixelClock(double mhz);
    double pixelClock() const;

    wxPanel* settingsPanel;
    wxSpinCtrl* hPhaseCtrl;
    wxSpinCtrl* brightnessCtrl;
    wxSpinCtrl* contrastCtrl;
    wxSpinCtrl* hPositionCtrl;
    wxSpinCtrl* vPositionCtrl;
    wxSpinCtrl* hSizeCtrl;
    wxSpinCtrl* vSizeCtrl;
    Label* hPositionLabel;
    Label* vPositionLabel;
    Label* hSizeLabel;
    Label* vSizeLabel;
    wxButton* timingsButton;

    wxGrid* timingGrid = nullptr;
    GenericDialog* timingEditor = nullptr;
    wxSpinCtrl* hDisplayCtrl = nullptr;
    wxSpinCtrl* hTotalCtrl = nullptr;
    wxSpinCtrl* hFrontPorchCtrl = nullptr;
    wxSpinCtrl* hSyncWidthCtrl = nullptr;
    wxSpinCtrl* vDisplayCtrl = nullptr;
    wxSpinCtrl* vTotalCtrl = nullptr;
    wxSpinCtrl* vBackPorchCtrl = nullptr;
    wxSpinCtrl* vSyncWidthCtrl = nullptr;
    wxChoice* vSyncPolarityCtrl = nullptr;
    wxSpinCtrlDouble* pixelClockCtrl = nullptr;
    wxGenericMessageDialog* busyBox = nullptr;
    // Only while the "Custom timings" dialog is open.
    wxButton* modifyButton = nullptr;
    wxButton* removeButton = nullptr;
    // GUI thread: the grid's slot rows as its last rebuild listed them, in row order.
    std::vector<ListedTiming> listedTimings;

    // Shared by the serial reader thread and the GUI thread. Held only to store or copy values
    // out, never across a request, a pause or a modal dialog.
    std::mutex valuesLock;
    AnalogValues values;
    bool analogReported = false;  // the selected module has reported its values
    int8_t connectionIndex = 10;  // "none"; -1 for a connection bit the table rejects
    unsigned forgets = 0;         // how often the values were forgotten
    _OrvaCustomTiming* currentTiming = nullptr;  // null: none reported
    TimingSlots customTimings{};
    bool busyBoxShowing = false;  // set by the GUI thread around the busy box's modal loop

    static const _OrvaCustomTiming emptyTimingSlot;
};
