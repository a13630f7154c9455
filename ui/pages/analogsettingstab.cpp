#include "ui/pages/analogsettingstab.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "device/connectiontypeutil.h"
#include "ui/widgets/genericdialog.h"
#include "ui/widgets/label.h"
#include "ui/widgets/nativewindow.h"

AnalogSettingsTab::AnalogSettingsTab(wxWindow* parent, ORVADeviceManager* manager) : AppTab(parent, manager)
{
    customTimings.fill(nullptr);  // every slot pending

    wxBoxSizer* pageSizer = new wxBoxSizer(wxVERTICAL);

    settingsPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    wxFlexGridSizer* rows = new wxFlexGridSizer(2, 0, 5);
    hPhaseCtrl = addAnalogRow(settingsPanel, rows, "H Phase:", -16, 15, wxTOP, nullptr);
    brightnessCtrl = addAnalogRow(settingsPanel, rows, "Brightness:", 0, 100, 0, nullptr);
    contrastCtrl = addAnalogRow(settingsPanel, rows, "Contrast:", 0, 100, 0, nullptr);
    hPositionCtrl = addAnalogRow(settingsPanel, rows, "H Position:", -5, 5, 0, &hPositionLabel);
    vPositionCtrl = addAnalogRow(settingsPanel, rows, "V Position:", -30, 3, 0, &vPositionLabel);
    hSizeCtrl = addAnalogRow(settingsPanel, rows, "H Size Adjust:", -30, 30, 0, &hSizeLabel);
    vSizeCtrl = addAnalogRow(settingsPanel, rows, "V Size Adjust:", -30, 2, wxBOTTOM, &vSizeLabel);
    settingsPanel->SetSizer(rows);
    pageSizer->Add(settingsPanel, 0, wxEXPAND, 0);

    wxPanel* buttonPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    wxBoxSizer* buttonSizer = new wxBoxSizer(wxHORIZONTAL);
    timingsButton = new wxButton(buttonPanel, wxID_ANY, "Show Current and Custom VGA-Timings", wxDefaultPosition,
                                 wxDefaultSize, 0);
    buttonSizer->Add(timingsButton, 0, 0, 0);
    buttonPanel->SetSizer(buttonSizer);
    pageSizer->Add(buttonPanel, 0, wxEXPAND, 0);
    timingsButton->Bind(wxEVT_BUTTON, &AnalogSettingsTab::onShowTimings, this);

    SetSizer(pageSizer);
    // Until it is first shown, the page holds what it shows with no device: the main window's
    // minimum counts every page, and rows this page may never show would only make it taller.
    updateUi(nullptr);

    buildTimingEditor();
    buildTimingGrid();
    busyBox = new wxGenericMessageDialog(this, "Communicating with the device", "Requesting data",
                                         wxICON_INFORMATION);
}

// One row: the label on the left, the spin control on the right; the first row has a border on
// top too, the last one at the bottom.
wxSpinCtrl* AnalogSettingsTab::addAnalogRow(wxWindow* panel, wxFlexGridSizer* sizer, const char* label, int min,
                                            int max, int border, Label** rowLabel)
{
    Label* text = new Label(panel, wxID_ANY, label);
    sizer->Add(text, 0, wxEXPAND | wxLEFT | border, 5);
    wxSpinCtrl* spin = new wxSpinCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                      wxSP_ARROW_KEYS | wxALIGN_RIGHT, 0, 100, 0);
    spin->SetRange(min, max);
    sizer->Add(spin, 0, wxEXPAND | wxRIGHT | border, 5);
    spin->Bind(wxEVT_SPINCTRL, &AnalogSettingsTab::onAnalogValueChanged, this);
    if (rowLabel) {
        *rowLabel = text;
    }
    return spin;
}

wxString AnalogSettingsTab::getTitle()
{
    return "Analog Settings";
}

void AnalogSettingsTab::onDeviceSelected(ORVADevice* device)
{
    device->requestAnalogSettings();
    device->requestConnectionInfo();
}

void AnalogSettingsTab::onDeviceSelectionChanged(ORVADevice* previous, ORVADevice* current)
{
    forgetValues();
    AppTab::onDeviceSelectionChanged(previous, current);
}

void AnalogSettingsTab::forgetValues()
{
    std::vector<const _OrvaCustomTiming*> forgotten;
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        values = AnalogValues();
        analogReported = false;
        connectionIndex = 10;
        ++forgets;
        forgotten.push_back(currentTiming);
        currentTiming = nullptr;
        for (const _OrvaCustomTiming*& entry : customTimings) {
            if (isCopy(entry)) {
                forgotten.push_back(entry);
            }
            entry = nullptr;  // not yet reported by this module
        }
    }
    for (const _OrvaCustomTiming* timing : forgotten) {
        delete timing;
    }
}

void AnalogSettingsTab::onDataReceived(int kind, bool fromRx, const uint8_t* payload)
{
    if (fromRx) {
        return;
    }
    switch (kind) {
    case ORVA_MSG_ANALOG:
        if (!storeAnalogSettings(payload)) {
            return;
        }
        break;
    case ORVA_MSG_CONNECTION:
        storeConnectionInfo(payload);
        break;
    case ORVA_MSG_CUSTOM_TIMING:
        storeTiming(payload);
        return;  // it asks for its own update
    default:
        return;
    }
    requestUpdate();
}

bool AnalogSettingsTab::storeAnalogSettings(const uint8_t* payload)
{
    _OrvaAnalogSettings settings;
    memcpy(&settings, payload, sizeof settings);

    // Asked under the lock that a change takes to store what it sent, after the device has
    // marked it: either this reply is stored first and the change's values replace it, or it
    // is known to answer an earlier read.
    std::lock_guard<std::mutex> lock(valuesLock);
    if (!ORVADevice::replyFollowsChange()) {
        return false;  // may be the values from before the user's change
    }
    analogReported = true;
    values.hPhase = settings.hPhase;
    values.contrast = settings.contrast;
    values.brightness = settings.brightness;
    values.hPosition = settings.hPosition;
    values.vPosition = settings.vPosition;
    values.hSize = settings.hSize;
    values.vSize = settings.vSize;
    return true;
}

void AnalogSettingsTab::storeConnectionInfo(const uint8_t* payload)
{
    _OrvaConnectionInfo info;
    memcpy(&info, payload, sizeof info);

    int8_t index;
    try {
        index = static_cast<int8_t>(ConnectionTypeUtil::getConnectionIndex(info.activeConnection));
    } catch (const std::invalid_argument&) {
        index = -1;  // an input we cannot name: the settings of no known input apply
    }
    std::lock_guard<std::mutex> lock(valuesLock);
    connectionIndex = index;
}

void AnalogSettingsTab::updateUi(ORVADevice* device)
{
    wxSpinCtrl* const analogRows[] = {hPositionCtrl, vPositionCtrl, hSizeCtrl, vSizeCtrl};
    Label* const analogLabels[] = {hPositionLabel, vPositionLabel, hSizeLabel, vSizeLabel};

    if (!device) {
        for (wxSpinCtrl* spin : {hPhaseCtrl, brightnessCtrl, contrastCtrl, hPositionCtrl, vPositionCtrl, hSizeCtrl,
                                 vSizeCtrl}) {
            spin->SetValue(0);
        }
        // The look before any module was selected.
        hPhaseCtrl->Enable();
        brightnessCtrl->Enable();
        contrastCtrl->Enable();
        for (int i = 0; i < 4; ++i) {
            analogRows[i]->Hide();
            analogLabels[i]->Hide();
        }
        timingsButton->Hide();
        settingsPanel->Layout();
        GetSizer()->Layout();
        return;
    }

    AnalogValues shown;
    bool reported;
    int8_t input;
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        shown = values;
        reported = analogReported;
        input = connectionIndex;
    }

    const bool videoInput = input == CONNECTION_SVIDEO || input == CONNECTION_CVBS;
    for (int i = 0; i < 4; ++i) {
        analogRows[i]->Show(videoInput);
        analogLabels[i]->Show(videoInput);
    }
    // Phase and horizontal size mean nothing for S-Video and composite. Until the module has
    // reported its values there is nothing of its own to change.
    hPhaseCtrl->Enable(reported && !videoInput);
    hSizeCtrl->Enable(reported && !videoInput);
    for (wxSpinCtrl* spin : {brightnessCtrl, contrastCtrl, hPositionCtrl, vPositionCtrl, vSizeCtrl}) {
        spin->Enable(reported);
    }
    if (input == CONNECTION_VGA) {
        hPositionCtrl->Show();
        hPositionLabel->Show();
    }
    // Custom timings exist for VGA; with no input the user may still look at them.
    timingsButton->Show(input == CONNECTION_VGA || input == CONNECTION_NONE);
    timingsButton->GetParent()->Layout();

    // Loading values sends nothing: SetValue raises no wxEVT_SPINCTRL. A value the user is typing
    // stays: it is sent when the control takes it, as every change is.
    const std::pair<wxSpinCtrl*, int> loads[] = {
        {hPhaseCtrl, shown.hPhase},         {brightnessCtrl, shown.brightness},
        {contrastCtrl, shown.contrast},     {hPositionCtrl, -static_cast<int>(shown.hPosition)},
        {vPositionCtrl, shown.vPosition},   {hSizeCtrl, shown.hSize},
        {vSizeCtrl, -static_cast<int>(shown.vSize)},
    };
    for (const auto& [spin, value] : loads) {
        if (!typingInto(spin)) {
            spin->SetValue(value);
        }
    }

    rebuildTimingGrid();

    settingsPanel->Layout();
    GetSizer()->Layout();
}

void AnalogSettingsTab::onAnalogValueChanged(wxSpinEvent& event)
{
    std::shared_ptr<ORVADevice> device = holdSelectedDevice();
    if (!device) {
        return;
    }
    AnalogValues sent;
    unsigned forgetsAtChange;
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        if (!analogReported) {
            return;  // nothing of this module's own to send yet
        }
        sent = values;
        forgetsAtChange = forgets;
    }
    // Only the changed value comes from its control: the others may show a clamped value, or one
    // a refresh has not brought in yet. The board counts horizontal position and vertical size
    // the other way round.
    const struct {
        wxSpinCtrl* control;
        int8_t AnalogValues::*value;
        int sign;
    } rows[] = {
        {hPhaseCtrl, &AnalogValues::hPhase, 1},       {brightnessCtrl, &AnalogValues::brightness, 1},
        {contrastCtrl, &AnalogValues::contrast, 1},   {hPositionCtrl, &AnalogValues::hPosition, -1},
        {vPositionCtrl, &AnalogValues::vPosition, 1}, {hSizeCtrl, &AnalogValues::hSize, 1},
        {vSizeCtrl, &AnalogValues::vSize, -1},
    };
    const auto changed = std::find_if(std::begin(rows), std::end(rows),
                                      [&event](const auto& row) { return row.control == event.GetEventObject(); });
    if (changed == std::end(rows)) {
        return;
    }
    sent.*changed->value = static_cast<int8_t>(changed->sign * changed->control->GetValue());
    if (!device->setAnalogSettings(sent.hPhase, sent.brightness, sent.contrast, sent.hPosition, sent.vPosition,
                                   sent.hSize, sent.vSize)) {
        return;  // the module has not got it: the next refresh shows what it holds
    }
    // The device has marked the change on its port: from now on a reply to a read sent before it
    // is not taken, also after a reselection or a trip to another page, until the module answers
    // one sent after it.
    std::lock_guard<std::mutex> lock(valuesLock);
    if (forgets == forgetsAtChange) {
        values = sent;
    }
}
