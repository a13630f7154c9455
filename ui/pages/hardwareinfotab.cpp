/*
 * Shows the selected module's boards, inputs, video timing and EDID choice, and sends the user's
 * EDID choice to the module. Replies come in through onDataReceived, whose store methods write
 * them into `values` under valuesLock and then call requestUpdate. updateUi copies the values
 * under the lock and applies the copy through a PageChange, which only touches controls whose
 * state differs. forgetValues resets the values and bumps `forgets`. When updateUi sees a new
 * forget count it returns the page to its start look, and onEdidSelected stores a choice only if
 * no forget happened while the choice was being sent.
 */
#include "ui/pages/hardwareinfotab.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include <wx/panel.h>
#include <wx/sizer.h>

#include "device/edidutil.h"
#include "device/orva_records.h"
#include "ui/widgets/label.h"
#include "ui/widgets/rocombobox.h"

namespace {

// Appended by boardText when the board reports a negative boardReconfig.
const char* const FACTORY_DEFAULT_SUFFIX = " (booted from factory default)";

// Copies a text field of the module into dest (capacity bytes), never reading past the field
// even when the module ended it with no NUL; the copy is cut to capacity - 1 characters.
void copyBoundedText(char* dest, size_t capacity, const char* field, size_t fieldSize)
{
    // Capacity must be at least 1, or capacity - 1 wraps around. Example: a 16-byte field with no
    // NUL and capacity 17 copies all 16 bytes; with capacity 16 it copies 15.
    size_t length = strnlen(field, fieldSize);
    if (length > capacity - 1) {
        length = capacity - 1;
    }
    memcpy(dest, field, length);
    dest[length] = '\0';
}

// The snprintf cuts the text at 255 characters. Example: pcb 3, hwRevision 1, firmwareVersion 210
// and serial "A1" give "PCB: 3 HW: 1 Firmware: 210 SN: A1".
wxString boardText(uint8_t pcb, uint8_t hwRevision, uint16_t firmwareVersion, const char* serial,
                   int32_t boardReconfig)
{
    char text[256];
    snprintf(text, sizeof text, "PCB: %d HW: %d Firmware: %d SN: %s", pcb, hwRevision, firmwareVersion, serial);
    if (boardReconfig < 0) {
        // The limit is the room left before the final NUL, so the suffix is cut, or left out,
        // rather than overflowing a text that is already long.
        strncat(text, FACTORY_DEFAULT_SUFFIX, sizeof text - strlen(text) - 1);
    }
    return wxString(text);
}

}  // namespace

// One refresh of the page. Most refreshes repeat what is shown: each setter touches a control only
// when its state differs, the page is frozen at the first real change and laid out once at the end,
// so a refresh that changes nothing sets no text, resizes nothing and redraws nothing.
class HardwareInfoTab::PageChange {
public:
    // With freeze false, changes are still batched into one Layout, but the page is never frozen.
    PageChange(wxWindow* page, bool freeze) : page(page), freeze(freeze) {}
    // Thaw runs only if begin froze the page, which keeps Freeze and Thaw balanced. A refresh with
    // no change skips Layout as well.
    ~PageChange()
    {
        if (changed) {
            if (freeze) {
                page->Thaw();
            }
            // Relies on the sizer set in the constructor.
            page->GetSizer()->Layout();
        }
    }
    PageChange(const PageChange&) = delete;
    PageChange& operator=(const PageChange&) = delete;

    void show(wxWindow* window, bool shown)
    {
        if (window->IsShown() != shown) {
            begin();
            window->Show(shown);
        }
    }
    void text(Label* label, const wxString& text)
    {
        if (label->GetLabel() != text) {
            begin();
            label->SetLabel(text);
        }
    }
    void pressed(wxToggleButton* button, bool pressed)
    {
        if (button->GetValue() != pressed) {
            begin();
            button->SetValue(pressed);
        }
    }
    void selection(RoComboBox* choice, int selection)
    {
        if (choice->GetSelection() != selection) {
            begin();
            choice->SetSelection(selection);
        }
    }
    void value(RoComboBox* choice, const wxString& text)
    {
        if (choice->GetValue() != text) {
            begin();
            choice->SetValue(text);
        }
    }
    // For a change the caller has found itself.
    void begin()
    {
        // Only the first change of a refresh freezes the page, so the single Thaw in the
        // destructor matches it.
        if (!changed) {
            changed = true;
            if (freeze) {
                page->Freeze();
            }
        }
    }

private:
    wxWindow* page;
    bool freeze;
    bool changed = false;
};

HardwareInfoTab::HardwareInfoTab(wxWindow* parent, ORVADeviceManager* manager) : AppTab(parent, manager)
{
    // Two columns with 5 px gaps. Each row adds a caption and then its value, so items must go in
    // pairs to keep captions and values lined up.
    wxFlexGridSizer* grid = new wxFlexGridSizer(2, 5, 5);

    grid->Add(new Label(this, wxID_ANY, "Input Connectors:"), 0, wxEXPAND, 0);
    wxPanel* connectorPanel =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    connectorPanel->SetToolTip(
        "Available connectors for attached ORVA Tx-Module. The highlighted one has an active connection.");
    wxBoxSizer* connectorSizer = new wxBoxSizer(wxHORIZONTAL);
    uint32_t nameCount = 0;
    const char* const* names = ConnectionTypeUtil::getConnectionNames(&nameCount);
    // Button i stands for connection index i: updateUi marks button i by using a ConnectionType as
    // an index into this vector.
    for (uint32_t i = 0; i < nameCount; ++i) {
        wxToggleButton* button = new wxToggleButton(connectorPanel, wxID_ANY, names[i], wxDefaultPosition,
                                                    wxDefaultSize, wxBU_EXACTFIT);
        // Indicators only: the pressed one marks the active input.
        button->Disable();
        // Stays hidden until a connection reply lists this input as available.
        button->Hide();
        connectorSizer->Add(button, 0, wxEXPAND, 0);
        connectorButtons.push_back(button);
    }
    connectorPanel->SetSizer(connectorSizer);
    grid->Add(connectorPanel, 0, wxEXPAND, 0);

    txBoardLabel = new Label(this, wxID_ANY, "TX-Board: ");
    grid->Add(txBoardLabel, 0, wxEXPAND, 0);
    txBoardInfo = new Label(this, wxID_ANY, wxEmptyString);
    grid->Add(txBoardInfo, 0, wxEXPAND, 0);

    rxBoardLabel = new Label(this, wxID_ANY, "RX-Board:");
    // Shown only for a TX board of type 1, which has an RX board behind it.
    rxBoardLabel->Hide();
    grid->Add(rxBoardLabel, 0, wxEXPAND, 0);
    rxBoardInfo = new Label(this, wxID_ANY, wxEmptyString);
    rxBoardInfo->Hide();
    grid->Add(rxBoardInfo, 0, wxEXPAND, 0);

    grid->Add(new Label(this, wxID_ANY, "Resolution:"), 0, wxEXPAND, 0);
    resolutionInfo = new Label(this, wxID_ANY, wxEmptyString);
    resolutionInfo->SetToolTip("Video resolution of the highlighted input.");
    grid->Add(resolutionInfo, 0, wxEXPAND, 0);

    grid->Add(new Label(this, wxID_ANY, "Pixel Clock:"), 0, wxEXPAND, 0);
    pixelClockInfo = new Label(this, wxID_ANY, wxEmptyString);
    pixelClockInfo->SetToolTip("Pixel clock of the highlighted input.");
    grid->Add(pixelClockInfo, 0, wxEXPAND, 0);

    grid->Add(new Label(this, wxID_ANY, "Connection to host:"), 0, wxEXPAND, 0);
    hostConnectionInfo = new Label(this, wxID_ANY, wxEmptyString);
    grid->Add(hostConnectionInfo, 0, wxEXPAND, 0);

    edidLabel = new Label(this, wxID_ANY, "Max. Resolution / EDID-Data:");
    grid->Add(edidLabel, 0, wxEXPAND, 0);
    edidChoice = new RoComboBox(this, wxID_ANY);
    edidChoice->SetToolTip("Selects the preferred video timing. If 'automatic' is selected, the timing is copied "
                           "from connected host or the selected value.");
    grid->Add(edidChoice, 0, wxEXPAND, 0);

    edidChoice->Bind(wxEVT_COMBOBOX, &HardwareInfoTab::onEdidSelected, this);

    SetSizer(grid);
}

HardwareInfoTab::~HardwareInfoTab() = default;

wxString HardwareInfoTab::getTitle()
{
    return "Hardware Info";
}

void HardwareInfoTab::onDeviceSelected(ORVADevice* device)
{
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        // Only the flags are cleared: updateUi then keeps the old texts until the new replies set
        // the flags again.
        values.txStatusReceived = false;
        values.rxStatusReceived = false;
        values.timingReceived = false;
    }
    // Not under the lock: each request pauses 100 ms while the replies come in.
    device->requestStatus(true);
    device->requestStatus(false);
    device->requestConnectionInfo();
    device->requestTimingInfo();
}

void HardwareInfoTab::onDeviceSelectionChanged(ORVADevice* previous, ORVADevice* current)
{
    // Runs before the base handling, so the previous module's values are gone first.
    forgetValues();
    AppTab::onDeviceSelectionChanged(previous, current);
}

void HardwareInfoTab::forgetValues()
{
    std::unique_ptr<std::vector<ConnectionType>> forgotten;  // freed once the lock is let go
    std::lock_guard<std::mutex> lock(valuesLock);
    // Also clears edidKnown, so timing replies are refused until one is known to follow the latest
    // EDID change.
    values = DeviceValues();
    forgotten.swap(availableConnections);
    // updateUi and onEdidSelected compare this count with one they saw earlier to detect a forget
    // that happened in between.
    ++forgets;
}

void HardwareInfoTab::onDataReceived(int kind, bool fromRx, const uint8_t* payload)
{
    // Unknown kinds, and connection or timing replies that are not taken, end here without
    // requesting a refresh.
    switch (kind) {
    case ORVA_MSG_STATUS:
        storeStatus(fromRx, payload);
        break;
    case ORVA_MSG_CONNECTION:
        if (!storeConnectionInfo(payload)) {
            return;
        }
        break;
    case ORVA_MSG_TIMING:
        if (!storeTimingInfo(payload)) {
            return;
        }
        break;
    default:
        return;
    }
    requestUpdate();
}

void HardwareInfoTab::storeStatus(bool fromRx, const uint8_t* payload)
{
    _OrvaStatus status;
    // The payload must hold at least sizeof status bytes. Copying into a local struct avoids
    // reading the struct through an unaligned pointer.
    memcpy(&status, payload, sizeof status);

    std::lock_guard<std::mutex> lock(valuesLock);
    if (fromRx) {
        values.rxStatusReceived = true;
        values.rxPcb = status.pcb;
        values.rxFirmwareVersion = status.firmwareVersion;
        values.rxHwRevision = status.hwRevision;
        values.rxBoardReconfig = status.boardReconfig;
        // The serial is kept to at most 15 characters plus a NUL.
        copyBoundedText(values.rxSerial, sizeof values.rxSerial, status.serial, sizeof status.serial);
    } else {
        values.txStatusReceived = true;
        values.txPcb = status.pcb;
        values.txFirmwareVersion = status.firmwareVersion;
        values.txHwRevision = status.hwRevision;
        values.txType = status.txType;
        values.txBoardReconfig = status.boardReconfig;
        copyBoundedText(values.txSerial, sizeof values.txSerial, status.serial, sizeof status.serial);
    }
}

bool HardwareInfoTab::storeConnectionInfo(const uint8_t* payload)
{
    _OrvaConnectionInfo info;
    memcpy(&info, payload, sizeof info);

    ConnectionType active;
    try {
        // An index that getConnectionIndex rejects throws invalid_argument.
        active = ConnectionTypeUtil::getConnectionIndex(info.activeConnection);
    } catch (const std::invalid_argument&) {
        // An active input we cannot name makes the whole reply suspect: keep the last one.
        return false;
    }
    // Built before taking the lock, and the old list freed after letting go of it.
    std::unique_ptr<std::vector<ConnectionType>> connections(
        ConnectionTypeUtil::getConnectionsFromMask(info.availableConnections));
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        values.activeConnection = active;
        // After the swap, `connections` holds the old list, which is freed when the function
        // returns, outside the lock.
        availableConnections.swap(connections);
    }
    return true;
}

bool HardwareInfoTab::storeTimingInfo(const uint8_t* payload)
{
    _OrvaTimingInfo timing;
    memcpy(&timing, payload, sizeof timing);

    uint8_t link = 0;
    // Bit 0x02 wins over bit 0x01. Example: flags 0x03 give link 2, flags 0x01 give link 1, flags
    // 0x00 give link 0.
    if (timing.linkFlags & 0x02) {
        link = 2;
    } else if (timing.linkFlags & 0x01) {
        link = 1;
    }
    const uint16_t framePeriod = timing.framePeriod;
    // Integer division: a framePeriod of 1667 gives 100000 / 1667 = 59. A period of 0 gives 0
    // instead of dividing by zero.
    const uint16_t refreshRate = framePeriod == 0 ? 0 : static_cast<uint16_t>(100000 / framePeriod);

    // The module may fill the whole field: the lookup gets a NUL-ended copy.
    char edidId[sizeof timing.edidId + 1];
    copyBoundedText(edidId, sizeof edidId, timing.edidId, sizeof timing.edidId);
    int16_t edidIndex;
    try {
        // An id that the lookup rejects is stored as EDID_UNKNOWN rather than dropping the reply.
        edidIndex = EDIDUtil::getFromId(edidId);
    } catch (const std::invalid_argument&) {
        edidIndex = EDID_UNKNOWN;
    }

    // Asked under the lock that a choice takes to store itself, after the device has marked it.
    std::lock_guard<std::mutex> lock(valuesLock);
    // A reply to a read sent before the user's last EDID choice shows the EDID from before it.
    const bool edidCurrent = ORVADevice::replyFollowsChange();
    // Taken when the reply follows the last change, or when an EDID from this module is already
    // held to keep in its place.
    if (!edidCurrent && !values.edidKnown) {
        return false;  // no EDID of this module's to show in its place: the next read brings it
    }
    values.timingReceived = true;
    values.link = link;
    values.refreshRate = refreshRate;
    values.height = timing.height;
    values.width = timing.width;
    values.pixelClock = timing.pixelClockMhz;
    // A stale reply still updates resolution, link and clock, but leaves the held EDID index as it
    // is.
    if (edidCurrent) {
        values.edidIndex = edidIndex;
        values.edidKnown = true;
    }
    return true;
}

void HardwareInfoTab::updateUi(ORVADevice* device)
{
    // With no device the page is reset without freezing; the combo box loses its selection.
    if (!device) {
        PageChange change(this, false);
        for (wxToggleButton* button : connectorButtons) {
            change.show(button, false);
        }
        clearValueTexts(change);
        change.show(edidLabel, false);
        change.show(edidChoice, false);
        change.show(rxBoardInfo, false);
        change.selection(edidChoice, wxNOT_FOUND);
        return;
    }

    DeviceValues shown;
    std::vector<ConnectionType> connections;
    bool haveConnections = false;
    unsigned forgotten;
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        // A full copy, including a copy of the connection list, so the controls are set without
        // holding the lock.
        shown = values;
        if (availableConnections) {
            connections = *availableConnections;
            haveConnections = true;
        }
        forgotten = forgets;
    }

    PageChange change(this, true);
    // Rows that no reply of this module has filled yet must not keep the one before's texts.
    if (forgotten != forgetsShown) {
        forgetsShown = forgotten;
        showStartLook(change);
    }

    // Each ConnectionType in the list must be below the number of connection names, because it is
    // used as an index here.
    std::vector<bool> available(connectorButtons.size(), false);
    if (haveConnections) {
        for (ConnectionType connection : connections) {
            available[connection] = true;
        }
    }
    for (size_t i = 0; i < connectorButtons.size(); ++i) {
        change.show(connectorButtons[i], available[i]);
        if (available[i]) {
            // Hidden buttons are not touched, so each keeps its last pressed state until it is
            // shown again.
            change.pressed(connectorButtons[i], i == static_cast<size_t>(shown.activeConnection));
        }
    }

    // Until the TX status arrives, the board rows keep what they last showed, or the start look
    // after a forget.
    if (shown.txStatusReceived) {
        printf("boardReconfig 0x%x\n", static_cast<unsigned>(shown.txBoardReconfig));
        fflush(stdout);
        change.text(txBoardInfo, boardText(shown.txPcb, shown.txHwRevision, shown.txFirmwareVersion,
                                           shown.txSerial, shown.txBoardReconfig));
        // Type 1 is labelled OPTO and shows the RX row. Without an RX status, that row says the
        // optical link is down.
        if (shown.txType == 1) {
            change.text(txBoardLabel, "TX-Board (OPTO):");
            change.show(rxBoardInfo, true);
            change.show(rxBoardLabel, true);
            if (shown.rxStatusReceived) {
                change.text(rxBoardInfo, boardText(shown.rxPcb, shown.rxHwRevision, shown.rxFirmwareVersion,
                                                   shown.rxSerial, shown.rxBoardReconfig));
            } else {
                change.text(rxBoardInfo, "optical link not connected");
            }
        } else {
            change.text(txBoardLabel, "TX-Board (HDMI):");
            change.show(rxBoardInfo, false);
            change.show(rxBoardLabel, false);
        }
    }

    // The EDID list also waits for timing, since the link in the timing reply decides which EDIDs
    // are listed.
    if (shown.timingReceived) {
        change.text(resolutionInfo,
                    wxString::Format("%d x %d @ %dHz", int(shown.width), int(shown.height), int(shown.refreshRate)));
        change.text(pixelClockInfo, wxString::Format("%d MHz", int(shown.pixelClock)));
        showEdidChoice(shown, change);
    }

    switch (shown.activeConnection) {
    case CONNECTION_SVIDEO:
    case CONNECTION_CVBS:
    case CONNECTION_COMP:
    case CONNECTION_SDI:
        // These inputs carry no EDID.
        change.show(edidLabel, false);
        change.show(edidChoice, false);
        break;
    default:
        change.show(edidLabel, true);
        change.show(edidChoice, true);
        break;
    }
}

void HardwareInfoTab::clearValueTexts(PageChange& change)
{
    change.text(txBoardInfo, wxEmptyString);
    change.text(resolutionInfo, wxEmptyString);
    change.text(hostConnectionInfo, wxEmptyString);
    change.text(pixelClockInfo, wxEmptyString);
}

void HardwareInfoTab::showStartLook(PageChange& change)
{
    change.text(txBoardLabel, "TX-Board: ");
    clearValueTexts(change);
    change.show(rxBoardLabel, false);
    change.show(rxBoardInfo, false);
    // Cleared as well as hidden, so an RX row shown again later does not briefly show the last
    // module's board.
    change.text(rxBoardInfo, wxEmptyString);
    // No list until this module's timing reply: nothing of the one before can be picked.
    if (!edidChoice->IsListEmpty() || !edidChoice->GetValue().empty()) {
        change.begin();
        edidChoice->Clear();
        edidChoice->SetValue(wxEmptyString);
    }
}

void HardwareInfoTab::showEdidChoice(const DeviceValues& shown, PageChange& change)
{
    uint32_t count = 0;
    const uint16_t* edids;
    const char* linkText;
    // The link reported by the timing reply picks the list: dual-link EDIDs, single-link EDIDs, or
    // all of them when there is no link.
    if (shown.link == 2) {
        linkText = "Dual Link";
        edids = EDIDUtil::getDualLinkEdids(&count);
    } else if (shown.link == 1) {
        linkText = "Single Link";
        edids = EDIDUtil::getSingleLinkEdids(&count);
    } else {
        linkText = "None";
        edids = EDIDUtil::getAllEdids(&count);
    }
    change.text(hostConnectionInfo, linkText);

    std::vector<const char*> texts(count);
    int selection = wxNOT_FOUND;
    // With no link, every name is listed and edidIndex is used directly as the position in that
    // list.
    if (shown.link == 0) {
        uint32_t nameCount = 0;
        const char* const* names = EDIDUtil::getNames(&nameCount);
        texts.assign(names, names + nameCount);
        selection = shown.edidIndex;
    } else {
        // With a link, the selection is the position whose EDID equals edidIndex, or wxNOT_FOUND
        // if none does.
        for (uint32_t i = 0; i < count; ++i) {
            texts[i] = EDIDUtil::getId(edids[i]);
            if (edids[i] == shown.edidIndex) {
                selection = static_cast<int>(i);
            }
        }
    }

    // The list is rebuilt only when its texts differ, which keeps the user's open list and the
    // selection steady across refreshes.
    if (edidListDiffers(static_cast<unsigned>(texts.size()), texts.data())) {
        // Each item's client data is its EDID index, which onEdidSelected reads back. If the
        // allocation fails, the old list stays.
        void** clientData = new (std::nothrow) void*[count];
        if (clientData) {
            change.begin();
            wxArrayString items;
            for (uint32_t i = 0; i < count; ++i) {
                items.Add(texts[i]);
                clientData[i] = wxUIntToPtr(edids[i]);
            }
            edidChoice->Set(items, clientData);
            delete[] clientData;
        }
    }

    change.show(edidLabel, true);
    change.show(edidChoice, true);
    change.selection(edidChoice, selection);
    // The held EDID is not in the list, for example one outside the current link's set, so its
    // name is shown as free text.
    if (selection == wxNOT_FOUND) {
        change.value(edidChoice, EDIDUtil::getName(shown.edidIndex));
    }
}

bool HardwareInfoTab::edidListDiffers(unsigned count, const char* const* texts)
{
    // Compared after conversion to the multibyte encoding returned by mb_str.
    if (edidChoice->GetCount() != count) {
        return true;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (strcmp(edidChoice->GetString(i).mb_str(), texts[i]) != 0) {
            return true;
        }
    }
    return false;
}

void HardwareInfoTab::onEdidSelected(wxCommandEvent& event)
{
    const int selection = event.GetSelection();
    // Events without a selected item are ignored.
    if (selection == wxNOT_FOUND) {
        return;
    }
    // The shared pointer keeps the device alive through setEdid, even if the selection changes
    // meanwhile.
    std::shared_ptr<ORVADevice> device = holdSelectedDevice();
    if (!device) {
        return;
    }
    // The EDID index that showEdidChoice stored with this item, not the item's position in the
    // list.
    const uint16_t edidIndex = static_cast<uint16_t>(wxPtrToUInt(edidChoice->GetClientData(selection)));
    printf("Setting EDID to %s\n", EDIDUtil::getName(static_cast<int16_t>(edidIndex)));
    fflush(stdout);
    unsigned forgetsAtChoice;
    {
        std::lock_guard<std::mutex> lock(valuesLock);
        // Taken before setEdid, which runs without the lock, so a device change during the call is
        // detected afterwards.
        forgetsAtChoice = forgets;
    }
    if (!device->setEdid(edidIndex)) {
        return;  // the module has not got it: the next refresh shows what it holds
    }
    // The choice stands until the module answers a timing read sent after it; the device has
    // marked it on its port, so an earlier read's reply does not put the EDID before it back.
    std::lock_guard<std::mutex> lock(valuesLock);
    // If the values were forgotten during setEdid, they now belong to another module, and the
    // choice is not stored for it.
    if (forgets == forgetsAtChoice) {
        values.edidIndex = static_cast<int16_t>(edidIndex);
        values.edidKnown = true;
    }
}
