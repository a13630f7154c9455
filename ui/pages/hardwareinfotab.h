// The "Hardware Info" page: the boards, inputs and timing of the selected module, and its EDID choice.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/tglbtn.h>

#include "device/connectiontypeutil.h"
#include "ui/pages/apptab.h"

class Label;
class RoComboBox;

class HardwareInfoTab : public AppTab {
public:
    HardwareInfoTab(wxWindow* parent, ORVADeviceManager* manager);
    ~HardwareInfoTab() override;

    wxString getTitle() override;
    // GUI or poll thread: clears the received flags and sends the four requests (at least 400 ms).
    void onDeviceSelected(ORVADevice* device) override;
    // Forgets the module selected before, then as every page.
    void onDeviceSelectionChanged(ORVADevice* previous, ORVADevice* current) override;
    // GUI thread only.
    void updateUi(ORVADevice* device) override;
    // Serial reader thread: stores the values of kinds 1, 2 and 3 and queues an update.
    void onDataReceived(int kind, bool fromRx, const uint8_t* payload) override;

    void onEdidSelected(wxCommandEvent& event);
    // True when the EDID choice does not hold exactly these item texts, in this order.
    bool edidListDiffers(unsigned count, const char* const* texts);

private:
    class PageChange;

    // Board and timing values as the replies left them.
    struct DeviceValues {
        bool txStatusReceived = false;
        bool rxStatusReceived = false;
        bool timingReceived = false;
        ConnectionType activeConnection = static_cast<ConnectionType>(0);
        uint8_t link = 0;
        uint8_t txType = 0;
        uint8_t txPcb = 0;
        uint8_t txHwRevision = 0;
        uint16_t txFirmwareVersion = 0;
        int32_t txBoardReconfig = 0;
        char txSerial[16] = {};
        uint8_t rxPcb = 0;
        uint8_t rxHwRevision = 0;
        uint16_t rxFirmwareVersion = 0;
        int32_t rxBoardReconfig = 0;
        char rxSerial[16] = {};
        uint16_t width = 0;
        uint16_t height = 0;
        uint16_t refreshRate = 0;
        uint16_t pixelClock = 0;
        int16_t edidIndex = 0;
        // edidIndex is this module's: reported, or chosen by the user since.
        bool edidKnown = false;
    };

    // Any thread: nothing of the module selected before may be shown as the next one's.
    void forgetValues();
    void clearValueTexts(PageChange& change);
    void showStartLook(PageChange& change);
    void storeStatus(bool fromRx, const uint8_t* payload);
    bool storeConnectionInfo(const uint8_t* payload);
    // False when the reply is not taken.
    bool storeTimingInfo(const uint8_t* payload);
    void showEdidChoice(const DeviceValues& values, PageChange& change);

    std::vector<wxToggleButton*> connectorButtons;  // by connection index 0..9
    Label* txBoardLabel;
    Label* txBoardInfo;
    Label* rxBoardLabel;
    Label* rxBoardInfo;
    Label* resolutionInfo;
    Label* hostConnectionInfo;
    Label* pixelClockInfo;
    Label* edidLabel;
    RoComboBox* edidChoice;

    // Written by the serial reader thread, onDeviceSelected and onEdidSelected, read by updateUi:
    // every access holds valuesLock, and updateUi works on a copy once it has let go.
    std::mutex valuesLock;
    DeviceValues values;
    std::unique_ptr<std::vector<ConnectionType>> availableConnections;  // null until a connection reply
    unsigned forgets = 0;  // how often the values were forgotten

    unsigned forgetsShown = 0;  // GUI thread: the forgets the view has followed
};
