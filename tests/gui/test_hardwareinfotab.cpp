// The "Hardware Info" page in a real page host, against a simulated module on a pseudo-terminal:
// the test sets the module's state, lets the page send its requests and reads what the page shows.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/tglbtn.h>
#include <wx/toplevel.h>

#include "device/edidutil.h"
#include "device/orva_records.h"
#include "device/orvadevicemanager.h"
#include "tests/gui/gui_test.h"
#include "tests/gui/page_test.h"
#include "tests/gui/tool_test.h"
#include "tests/support/fake_ports.h"
#include "tests/support/module_sim.h"
#include "ui/pages/hardwareinfotab.h"
#include "ui/widgets/label.h"
#include "ui/widgets/tabhost.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string text(wxWindow* window)
{
    return window->GetLabel().ToStdString();
}

// Module state edits.
void setTxStatus(sim::ModuleState& s, uint8_t pcb, uint8_t hw, uint16_t firmware, uint8_t txType, int32_t reconfig,
                 const char* serial)
{
    _OrvaStatus status{};
    status.pcb = pcb;
    status.hwRevision = hw;
    status.firmwareVersion = firmware;
    status.txType = txType;
    status.boardReconfig = reconfig;
    memcpy(status.serial, serial, strnlen(serial, sizeof status.serial));  // 20 characters leave no NUL
    sim::putRecord(s.txStatus, status);
}

void setTxType(sim::ModuleState& s, uint8_t txType)
{
    _OrvaStatus status = sim::getRecord<_OrvaStatus>(s.txStatus);
    status.txType = txType;
    sim::putRecord(s.txStatus, status);
}

void setConnections(sim::ModuleState& s, uint16_t mask, uint16_t active)
{
    _OrvaConnectionInfo info{};
    info.availableConnections = mask;
    info.activeConnection = active;
    sim::putRecord(s.connectionInfo, info);
}

void setTiming(sim::ModuleState& s, uint8_t linkFlags, const char* edidId)
{
    _OrvaTimingInfo timing = sim::getRecord<_OrvaTimingInfo>(s.timingInfo);
    timing.linkFlags = linkFlags;
    memset(timing.edidId, 0, sizeof timing.edidId);
    memcpy(timing.edidId, edidId, strnlen(edidId, sizeof timing.edidId));
    sim::putRecord(s.timingInfo, timing);
}

void setResolution(sim::ModuleState& s, uint16_t width, uint16_t height, uint16_t pixelClockMhz)
{
    _OrvaTimingInfo timing = sim::getRecord<_OrvaTimingInfo>(s.timingInfo);
    timing.width = width;
    timing.height = height;
    timing.pixelClockMhz = pixelClockMhz;
    sim::putRecord(s.timingInfo, timing);
}

// Reads the page as the user sees it, through its grid's cells.
class InfoPageView {
protected:
    // The grid's cells, row by row: title, value.
    wxWindow* cell(size_t index) const { return infoPage->GetSizer()->GetItem(index)->GetWindow(); }
    wxWindow* connectorPanel() const { return cell(1); }
    wxWindow* txBoardLabel() const { return cell(2); }
    wxWindow* txBoardInfo() const { return cell(3); }
    wxWindow* rxBoardLabel() const { return cell(4); }
    wxWindow* rxBoardInfo() const { return cell(5); }
    wxWindow* resolutionInfo() const { return cell(7); }
    wxWindow* pixelClockInfo() const { return cell(9); }
    wxWindow* hostConnectionInfo() const { return cell(11); }
    wxWindow* edidLabel() const { return cell(12); }
    wxComboBox* edidChoice() const { return dynamic_cast<wxComboBox*>(cell(13)); }

    bool edidRowShown() const
    {
        EXPECT_EQ(edidLabel()->IsShown(), edidChoice()->IsShown());
        return edidChoice()->IsShown();
    }

    std::vector<wxToggleButton*> shownButtons() const
    {
        std::vector<wxToggleButton*> shown;
        for (wxWindow* child : connectorPanel()->GetChildren()) {
            wxToggleButton* button = dynamic_cast<wxToggleButton*>(child);
            if (button && button->IsShown()) {
                shown.push_back(button);
            }
        }
        return shown;
    }

    // As the user picks an item from the drop-down list.
    void choose(int selection)
    {
        edidChoice()->SetSelection(selection);
        wxCommandEvent event(wxEVT_COMBOBOX, edidChoice()->GetId());
        event.SetEventObject(edidChoice());
        event.SetInt(selection);
        edidChoice()->ProcessWindowEvent(event);
    }

    wxWindow* infoPage = nullptr;
};

int edidRequests(const sim::ModuleSimulator& module)
{
    int count = 0;
    for (const sim::ReceivedFrame& f : module.frames()) {
        count += f.letter() == 'M';
    }
    return count;
}

class HardwareInfoTabTest : public PageTest<HardwareInfoTab, 4>, protected InfoPageView {
protected:
    void SetUp() override
    {
        PageTest::SetUp();
        infoPage = page;
    }
};

TEST_F(HardwareInfoTabTest, StartsWithTitlesOnlyAndTipsOnTheValues)
{
    EXPECT_EQ(page->getTitle(), "Hardware Info");
    EXPECT_EQ(host->GetPageText(0), "Hardware Info");

    const char* const titles[] = {"Input Connectors:", "TX-Board: ", "RX-Board:", "Resolution:",
                                  "Pixel Clock:", "Connection to host:", "Max. Resolution / EDID-Data:"};
    ASSERT_EQ(page->GetSizer()->GetItemCount(), 14u);
    for (size_t row = 0; row < 7; ++row) {
        EXPECT_EQ(text(cell(2 * row)), titles[row]) << "row " << row + 1;
        EXPECT_EQ(cell(2 * row)->GetToolTipText(), "") << "titles carry no tip, row " << row + 1;
    }
    EXPECT_TRUE(txBoardLabel()->IsShown());
    EXPECT_EQ(text(txBoardInfo()), "");
    EXPECT_EQ(text(resolutionInfo()), "");
    EXPECT_EQ(text(pixelClockInfo()), "");
    EXPECT_EQ(text(hostConnectionInfo()), "");
    EXPECT_FALSE(rxBoardLabel()->IsShown());
    EXPECT_FALSE(rxBoardInfo()->IsShown());
    EXPECT_FALSE(edidRowShown());
    EXPECT_TRUE(shownButtons().empty());

    // All ten connector buttons exist, in connection order, as disabled indicators.
    const char* const names[] = {"DP", "HDMI", "DVI", "VGA", "SVIDEO", "CVBS", "COMP", "SDI", "HDMI14", "USB"};
    const wxWindowList& buttons = connectorPanel()->GetChildren();
    ASSERT_EQ(buttons.size(), 10u);
    size_t i = 0;
    for (wxWindow* button : buttons) {
        EXPECT_EQ(text(button), names[i++]);
        EXPECT_FALSE(button->IsEnabled());
    }

    EXPECT_EQ(connectorPanel()->GetToolTipText(),
              "Available connectors for attached ORVA Tx-Module. The highlighted one has an active connection.");
    EXPECT_EQ(resolutionInfo()->GetToolTipText(), "Video resolution of the highlighted input.");
    EXPECT_EQ(pixelClockInfo()->GetToolTipText(), "Pixel clock of the highlighted input.");
    EXPECT_EQ(hostConnectionInfo()->GetToolTipText(), "");
    EXPECT_EQ(edidChoice()->GetToolTipText(),
              "Selects the preferred video timing. If 'automatic' is selected, the timing is copied from connected "
              "host or the selected value.");
}

TEST_F(HardwareInfoTabTest, SilentModuleShowsAnEmptyEdidRowAndKeepsTheStartTexts)
{
    module.update([](sim::ModuleState& s) {
        s.txPresent = false;
        s.rxPresent = false;
    });
    selectModule(0);
    ASSERT_TRUE(module.waitForFrames(4, 1s));

    EXPECT_TRUE(edidRowShown());
    EXPECT_EQ(edidChoice()->GetCount(), 0u);
    EXPECT_EQ(text(txBoardLabel()), "TX-Board: ");
    EXPECT_EQ(text(txBoardInfo()), "");
    EXPECT_EQ(text(resolutionInfo()), "");
    EXPECT_FALSE(rxBoardInfo()->IsShown());
    EXPECT_TRUE(shownButtons().empty());
}

TEST_F(HardwareInfoTabTest, BoardRowsFollowTheTxTypeAndTheRxReply)
{
    struct Case {
        uint8_t txType;
        bool rxAnswers;
        const char* txTitle;
        bool rxShown;
        const char* rxText;
    };
    const Case cases[] = {
        {1, true, "TX-Board (OPTO):", true, "PCB: 7 HW: 1 Firmware: 268 SN: RX-2002"},
        // The RX text of the cycle before does not linger once a cycle gets no RX reply.
        {1, false, "TX-Board (OPTO):", true, "optical link not connected"},
        {0, true, "TX-Board (HDMI):", false, nullptr},
        {2, true, "TX-Board (HDMI):", false, nullptr},
        {1, true, "TX-Board (OPTO):", true, "PCB: 7 HW: 1 Firmware: 268 SN: RX-2002"},
    };

    selectModule();
    for (const Case& c : cases) {
        SCOPED_TRACE("txType " + std::to_string(c.txType) + (c.rxAnswers ? " with RX" : " without RX"));
        module.update([&c](sim::ModuleState& s) {
            setTxType(s, c.txType);
            s.rxPresent = c.rxAnswers;
        });
        refresh(c.rxAnswers ? 4 : 3);

        EXPECT_EQ(text(txBoardLabel()), c.txTitle);
        EXPECT_EQ(text(txBoardInfo()), "PCB: 3 HW: 2 Firmware: 270 SN: TX-1001");
        EXPECT_EQ(rxBoardLabel()->IsShown(), c.rxShown);
        EXPECT_EQ(rxBoardInfo()->IsShown(), c.rxShown);
        if (c.rxText) {
            EXPECT_EQ(text(rxBoardInfo()), c.rxText);
        }
    }
}

TEST_F(HardwareInfoTabTest, BoardTextWithFactoryDefaultAndBoundedSerial)
{
    struct Case {
        int32_t reconfig;
        const char* serial;  // up to the 20 bytes of the field, NUL or not
        const char* shown;
        const char* printed;
    };
    const Case cases[] = {
        {0, "A17", "PCB: 3 HW: 1 Firmware: 270 SN: A17", "boardReconfig 0x0\n"},
        {-1, "A17", "PCB: 3 HW: 1 Firmware: 270 SN: A17 (booted from factory default)",
         "boardReconfig 0xffffffff\n"},
        {0x12345, "ABCDEFGHIJKLMNO", "PCB: 3 HW: 1 Firmware: 270 SN: ABCDEFGHIJKLMNO", "boardReconfig 0x12345\n"},
        // Longer serial numbers, and one that fills the field with no NUL, keep 15 characters.
        {0, "ABCDEFGHIJKLMNOPQRS", "PCB: 3 HW: 1 Firmware: 270 SN: ABCDEFGHIJKLMNO", "boardReconfig 0x0\n"},
        {0, "ABCDEFGHIJKLMNOPQRST", "PCB: 3 HW: 1 Firmware: 270 SN: ABCDEFGHIJKLMNO", "boardReconfig 0x0\n"},
        {INT32_MIN, "", "PCB: 3 HW: 1 Firmware: 270 SN:  (booted from factory default)",
         "boardReconfig 0x80000000\n"},
    };

    selectModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        module.update([&c](sim::ModuleState& s) {
            setTxStatus(s, 3, 1, 270, 0, c.reconfig, c.serial);
        });
        testing::internal::CaptureStdout();
        refresh();
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(text(txBoardInfo()), c.shown);
        EXPECT_THAT(out, HasSubstr(c.printed));
    }

    // The RX board's text takes the same form, and its boardReconfig is not printed.
    module.update([](sim::ModuleState& s) {
        setTxType(s, 1);
        _OrvaStatus rx = sim::getRecord<_OrvaStatus>(s.rxStatus);
        rx.boardReconfig = -2;
        sim::putRecord(s.rxStatus, rx);
        _OrvaStatus tx = sim::getRecord<_OrvaStatus>(s.txStatus);
        tx.boardReconfig = 5;
        sim::putRecord(s.txStatus, tx);
    });
    testing::internal::CaptureStdout();
    refresh();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text(rxBoardInfo()), "PCB: 7 HW: 1 Firmware: 268 SN: RX-2002 (booted from factory default)");
    EXPECT_THAT(out, HasSubstr("boardReconfig 0x5\n"));
    EXPECT_THAT(out, Not(HasSubstr("0xfffffffe")));
}

TEST_F(HardwareInfoTabTest, ResolutionRefreshRateAndPixelClock)
{
    struct Case {
        uint16_t width, height, framePeriod, pixelClock;
        const char* resolution;
        const char* clock;
    };
    const Case cases[] = {
        {1920, 1080, 1667, 148, "1920 x 1080 @ 59Hz", "148 MHz"},
        {640, 480, 0, 25, "640 x 480 @ 0Hz", "25 MHz"},
        {3840, 2160, 3333, 594, "3840 x 2160 @ 30Hz", "594 MHz"},
        {65535, 65535, 65535, 65535, "65535 x 65535 @ 1Hz", "65535 MHz"},
    };

    selectModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resolution);
        module.update([&c](sim::ModuleState& s) {
            _OrvaTimingInfo timing = sim::getRecord<_OrvaTimingInfo>(s.timingInfo);
            timing.width = c.width;
            timing.height = c.height;
            timing.framePeriod = c.framePeriod;
            timing.pixelClockMhz = c.pixelClock;
            sim::putRecord(s.timingInfo, timing);
        });
        refresh();
        EXPECT_EQ(text(resolutionInfo()), c.resolution);
        EXPECT_EQ(text(pixelClockInfo()), c.clock);
    }
}

TEST_F(HardwareInfoTabTest, EdidListAndSelectionFollowTheLinkKind)
{
    struct Case {
        uint8_t linkFlags;
        const char* edidId;  // as the module reports it, up to the 16 bytes of the field
        const char* link;
        std::vector<uint16_t> edids;  // the items' EDID indexes
        bool namesShown;             // display names, else EDID ids
        int selection;
        const char* value;
    };
    std::vector<uint16_t> all, single, dual;
    for (uint16_t i = 0; i <= 24; ++i) {
        all.push_back(i);
        if (i != 16) {
            dual.push_back(i);
        }
        if (i <= 16 || i == 24) {
            single.push_back(i);
        }
    }
    const Case cases[] = {
        {0x03, "automatic", "Dual Link", dual, false, 23, "automatic"},
        {0x01, "automatic", "Single Link", single, false, 17, "automatic"},
        {0x00, "automatic", "None", all, true, 24, "automatic"},
        {0x04, "1920x1080,60", "None", all, true, 8, "1920x1080 60Hz"},
        {0x01, "1920x1080,60", "Single Link", single, false, 8, "1920x1080,60"},
        {0x02, "2048x2560,25", "Dual Link", dual, false, 16, "2048x2560,25"},
        // The module's choice is not offered for this link: no selection, its display name as text.
        {0x01, "2560x1600,60", "Single Link", single, false, -1, "2560x1600 60Hz"},
        {0x03, "1680x1050,60", "Dual Link", dual, false, -1, "1680x1050 60Hz"},
        // An id the table does not hold, also one that fills the field with no NUL.
        {0x01, "1920x1080 60Hz", "Single Link", single, false, -1, "unknown"},
        {0x00, "1920x1080,60XXXX", "None", all, true, -1, "unknown"},
    };

    uint32_t count = 0;
    const char* const* names = EDIDUtil::getNames(&count);
    selectModule();
    module.clearFrames();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " " + c.edidId);
        module.update([&c](sim::ModuleState& s) { setTiming(s, c.linkFlags, c.edidId); });
        testing::internal::CaptureStdout();
        refresh();
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(text(hostConnectionInfo()), c.link);
        EXPECT_TRUE(edidRowShown());
        ASSERT_EQ(edidChoice()->GetCount(), c.edids.size());
        for (unsigned i = 0; i < c.edids.size(); ++i) {
            const uint16_t edid = c.edids[i];
            EXPECT_EQ(edidChoice()->GetString(i), c.namesShown ? names[edid] : EDIDUtil::getId(edid)) << "item " << i;
            EXPECT_EQ(wxPtrToUInt(edidChoice()->GetClientData(i)), edid) << "item " << i;
        }
        EXPECT_EQ(edidChoice()->GetSelection(), c.selection);
        EXPECT_EQ(edidChoice()->GetValue(), c.value);
        if (strcmp(c.value, "unknown") == 0) {
            EXPECT_THAT(out, HasSubstr("Invalid argument passed to EDIDUtil::getFromId: '"));
        }
    }
    // Filling and selecting is no choice of the user's: nothing went to the module.
    for (const sim::ReceivedFrame& f : module.frames()) {
        EXPECT_NE(f.letter(), 'M');
    }
}

TEST_F(HardwareInfoTabTest, EdidListIsRefilledOnlyWhenItsTextsChange)
{
    int marker = 0;
    module.update([](sim::ModuleState& s) { setTiming(s, 0x01, "1920x1080,60"); });
    selectModule();
    ASSERT_EQ(edidChoice()->GetCount(), 18u);
    // A refill would replace this item's data.
    edidChoice()->SetClientData(0, &marker);

    module.update([](sim::ModuleState& s) { setTiming(s, 0x01, "1024x768,60"); });
    refresh();
    EXPECT_EQ(edidChoice()->GetClientData(0), &marker) << "same texts: the items stay";
    EXPECT_EQ(edidChoice()->GetSelection(), 2);

    module.update([](sim::ModuleState& s) { setTiming(s, 0x03, "1024x768,60"); });
    refresh();
    EXPECT_EQ(edidChoice()->GetCount(), 24u);
    EXPECT_EQ(edidChoice()->GetClientData(0), nullptr) << "dual link: refilled";
    EXPECT_EQ(edidChoice()->GetSelection(), 2);

    edidChoice()->SetClientData(0, &marker);
    module.update([](sim::ModuleState& s) { setTiming(s, 0x02, "automatic"); });
    refresh();
    EXPECT_EQ(edidChoice()->GetClientData(0), &marker) << "dual link again: the items stay";
    EXPECT_EQ(edidChoice()->GetSelection(), 23);
}

// What the toolkit does to the page's windows: sizes of any window and draws of the page.
class WindowActivity {
public:
    explicit WindowActivity(wxWindow* page)
    {
        page->Bind(wxEVT_PAINT, [counts = counts](wxPaintEvent& event) {
            ++counts->paints;
            event.Skip();
        });
        watchSizes(page);
    }
    int paints() const { return counts->paints; }
    int sizes() const { return counts->sizes; }
    void reset() { *counts = Counts(); }

private:
    struct Counts {
        int paints = 0;
        int sizes = 0;
    };

    void watchSizes(wxWindow* window)
    {
        window->Bind(wxEVT_SIZE, [counts = counts](wxSizeEvent& event) {
            ++counts->sizes;
            event.Skip();
        });
        for (wxWindow* child : window->GetChildren()) {
            watchSizes(child);
        }
    }

    // Shared with the handlers, which may outlive this object until the page is destroyed.
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
};

// Lets the toolkit draw and size whatever the last updates asked for: returns once it has been
// quiet for a while. Under load the first drawing of the page may come late.
void letItSettle(const WindowActivity& activity)
{
    for (int tries = 0; tries < 30; ++tries) {
        const int before = activity.paints() + activity.sizes();
        const auto until = std::chrono::steady_clock::now() + 300ms;
        guitest::spinUntil([until] { return std::chrono::steady_clock::now() >= until; });
        if (activity.paints() + activity.sizes() == before) {
            return;
        }
    }
    ADD_FAILURE() << "the page never came to rest";
}

TEST_F(HardwareInfoTabTest, RefreshThatChangesNothingTouchesNoWindow)
{
    module.update([](sim::ModuleState& s) {
        setTxStatus(s, 3, 1, 270, 1, -1, "A17");
        setConnections(s, 0x000C, 0x0008);
        setTiming(s, 0x01, "1024x768,60");
    });
    selectModule(4);
    WindowActivity activity(page);
    letItSettle(activity);
    activity.reset();

    refresh();
    letItSettle(activity);
    EXPECT_EQ(activity.paints(), 0);
    EXPECT_EQ(activity.sizes(), 0);

    // The counters see a change: a longer text.
    module.update([](sim::ModuleState& s) { setTxStatus(s, 3, 1, 12345, 1, -1, "A17"); });
    refresh();
    letItSettle(activity);
    EXPECT_GT(activity.paints(), 0);
    EXPECT_GT(activity.sizes(), 0);
    EXPECT_EQ(text(txBoardInfo()), "PCB: 3 HW: 1 Firmware: 12345 SN: A17 (booted from factory default)");
}

TEST_F(HardwareInfoTabTest, EdidListDiffersComparesCountAndEveryText)
{
    wxArrayString items;
    items.Add("a");
    items.Add("b");
    items.Add("c");
    edidChoice()->Set(items);
    const char* const same[] = {"a", "b", "c"};
    const char* const changed[] = {"a", "B", "c"};
    EXPECT_FALSE(page->edidListDiffers(3, same));
    EXPECT_TRUE(page->edidListDiffers(3, changed)) << "case-sensitive";
    EXPECT_TRUE(page->edidListDiffers(2, same));
    EXPECT_TRUE(page->edidListDiffers(0, nullptr));
    edidChoice()->Clear();
    EXPECT_FALSE(page->edidListDiffers(0, nullptr));
}

TEST_F(HardwareInfoTabTest, ConnectorButtonsShowTheInputsAndPressTheActiveOne)
{
    struct Case {
        uint16_t mask;
        uint16_t active;
        std::vector<std::string> shown;
        const char* pressed;  // null: none
    };
    const Case cases[] = {
        {0x0018, 0x0010, {"DVI", "VGA"}, "VGA"},
        {0x0018, 0x0000, {"DVI", "VGA"}, nullptr},
        // Bits that stand for no connector get no button.
        {0x1206 | 0x0C01, 0x1000, {"DP", "HDMI", "HDMI14", "USB"}, "USB"},
        {0x0000, 0x0000, {}, nullptr},
        {0x13FE, 0x0004, {"DP", "HDMI", "DVI", "VGA", "SVIDEO", "CVBS", "COMP", "SDI", "HDMI14", "USB"}, "HDMI"},
    };

    selectModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask << " active 0x" << c.active);
        module.update([&c](sim::ModuleState& s) { setConnections(s, c.mask, c.active); });
        refresh();

        std::vector<std::string> shown;
        std::string pressed;
        for (wxToggleButton* button : shownButtons()) {
            shown.push_back(text(button));
            EXPECT_FALSE(button->IsEnabled()) << text(button);
            if (button->GetValue()) {
                pressed += text(button);
            }
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(pressed, c.pressed ? c.pressed : "");
    }
}

TEST_F(HardwareInfoTabTest, EdidRowIsHiddenForInputsWithoutEdid)
{
    struct Case {
        uint16_t active;
        const char* input;
        bool shown;
    };
    const Case cases[] = {
        {0x0020, "SVIDEO", false}, {0x0004, "HDMI", true}, {0x0040, "CVBS", false}, {0x0080, "COMP", false},
        {0x1000, "USB", true},     {0x0100, "SDI", false}, {0x0000, "none", true},
    };

    selectModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        module.update([&c](sim::ModuleState& s) { setConnections(s, 0x13FE, c.active); });
        refresh();
        EXPECT_EQ(edidRowShown(), c.shown);
        // The timing of the same cycle is still taken in.
        EXPECT_EQ(text(hostConnectionInfo()), "Single Link");
        EXPECT_EQ(edidChoice()->GetCount(), 18u);
    }
}

TEST_F(HardwareInfoTabTest, UnknownActiveInputLeavesTheLastConnectionReply)
{
    selectModule();
    ASSERT_EQ(shownButtons().size(), 3u);  // HDMI, DVI and VGA with HDMI active

    for (uint16_t active : {uint16_t(0x0400), uint16_t(0x0006), uint16_t(0x8000)}) {
        SCOPED_TRACE(testing::Message() << "active 0x" << std::hex << active);
        module.update([active](sim::ModuleState& s) {
            setConnections(s, 0x0022, active);  // DP and SVIDEO: would hide the EDID row
            setTiming(s, 0x02, "automatic");
        });
        testing::internal::CaptureStdout();
        refresh();
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_THAT(out, HasSubstr("Invalid argument to ConnectionTypeUtil::getConnectionIndex!"));
        std::vector<std::string> shown;
        for (wxToggleButton* button : shownButtons()) {
            shown.push_back(text(button) + (button->GetValue() ? "*" : ""));
        }
        EXPECT_EQ(shown, (std::vector<std::string>{"HDMI*", "DVI", "VGA"}));
        EXPECT_TRUE(edidRowShown());
        EXPECT_EQ(text(hostConnectionInfo()), "Dual Link") << "the other replies are taken in";
    }
}

TEST_F(HardwareInfoTabTest, ChoosingAnEdidSendsItsIdToTheModule)
{
    auto edidFrames = [this] { return edidRequests(module); };

    struct Case {
        uint8_t linkFlags;
        int position;
        const char* id;
        const char* name;
    };
    const Case cases[] = {
        {0x01, 13, "1400x1050,60", "1400x1050 60Hz"},
        {0x02, 16, "2048x2560,25", "2048x2560 25Hz"},
        {0x00, 24, "automatic", "automatic"},
    };

    selectModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        module.update([&c](sim::ModuleState& s) { setTiming(s, c.linkFlags, "640x480,60"); });
        refresh();
        const int before = edidFrames();

        testing::internal::CaptureStdout();
        choose(c.position);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_THAT(out, HasSubstr(std::string("Setting EDID to ") + c.name + "\n"));
        ASSERT_TRUE(guitest::spinUntil([&] { return edidFrames() == before + 1; }, 2s));
        EXPECT_EQ(module.state().edidId, c.id);
        // The module now reports the new choice, and the next cycle shows it.
        refresh();
        EXPECT_EQ(edidChoice()->GetSelection(), c.position);
    }

    // No selection, or no module: nothing is sent.
    const int before = edidFrames();
    testing::internal::CaptureStdout();
    choose(wxNOT_FOUND);
    EXPECT_TRUE(manager->selectDevice(nullptr));
    choose(3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, Not(HasSubstr("Setting EDID")));
    EXPECT_EQ(edidFrames(), before);
}

// The module answers timing reads 1 s late. Right after a poll's timing read goes out the user
// steps the EDID choice down by one; the reply to that read, with the EDID from before, then
// comes. Its other values are shown, but the choice stays, and the next step goes on from it.
TEST_F(HardwareInfoTabTest, AnEdidStepStandsUntilTheModuleAnswersALaterRead)
{
    ORVADevice* device = selectModule();
    const int from = edidChoice()->GetSelection();
    ASSERT_EQ(edidChoice()->GetString(from), "1920x1080,60");
    ASSERT_LT(from + 2, static_cast<int>(edidChoice()->GetCount()));
    const std::string first = edidChoice()->GetString(from + 1).ToStdString();
    const std::string second = edidChoice()->GetString(from + 2).ToStdString();

    module.setFault('T', sim::ReplyFault{0, -1, false, 1000});
    module.update([](sim::ModuleState& s) { setResolution(s, 1280, 720, 74); });
    const int before = page->replies;
    page->onDeviceSelected(device);
    choose(edidChoice()->GetSelection() + 1);
    ASSERT_TRUE(guitest::spinUntil([&] { return module.state().edidId == first; }, 2s));

    waitForReplies(before, 4, 3s);
    EXPECT_EQ(text(resolutionInfo()), "1280 x 720 @ 60Hz");
    EXPECT_EQ(edidChoice()->GetSelection(), from + 1);
    choose(edidChoice()->GetSelection() + 1);
    ASSERT_TRUE(guitest::spinUntil([&] { return edidRequests(module) == 2; }, 2s));
    EXPECT_EQ(module.state().edidId, second);

    // A read sent after the steps shows what the module holds.
    module.clearFaults();
    refresh();
    EXPECT_EQ(edidChoice()->GetSelection(), from + 2);
    EXPECT_EQ(edidRequests(module), 2);
}

TEST_F(HardwareInfoTabTest, UnpluggedModuleGivesTheNoModuleLook)
{
    selectModule();
    ASSERT_EQ(text(txBoardLabel()), "TX-Board (OPTO):");
    ASSERT_TRUE(rxBoardInfo()->IsShown());
    ASSERT_TRUE(edidRowShown());
    ASSERT_FALSE(shownButtons().empty());

    module.hangUp();
    ports.unplug("ttyUSB0");
    // The poll thread's scan finds the module gone; the view follows on the GUI thread.
    std::thread poll([this] { manager->refreshDevices(); });
    poll.join();
    EXPECT_EQ(manager->getSelectedDevice(), nullptr);
    guitest::flushEvents(page);

    EXPECT_TRUE(shownButtons().empty());
    EXPECT_EQ(text(txBoardInfo()), "");
    EXPECT_EQ(text(resolutionInfo()), "");
    EXPECT_EQ(text(pixelClockInfo()), "");
    EXPECT_EQ(text(hostConnectionInfo()), "");
    EXPECT_FALSE(rxBoardInfo()->IsShown());
    EXPECT_FALSE(edidRowShown());
    EXPECT_EQ(edidChoice()->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(text(txBoardLabel()), "TX-Board (OPTO):") << "the title keeps its last text";
}

TEST_F(HardwareInfoTabTest, RequestsSentWhileARescanRemovesTheModuleFailWithoutEffect)
{
    selectModule();
    const size_t before = module.frames().size();
    // The module is unplugged as the first of the page's requests reaches it, and the poll
    // thread's scan finds it gone while the page, shown again on the GUI thread, is still sending
    // its requests (100 ms apart).
    module.hangUpAtFrame(before + 1);
    std::thread poll([&] {
        EXPECT_TRUE(module.waitForFrames(before + 1, 5s));
        module.hangUp();
        ports.unplug("ttyUSB0");
        manager->refreshDevices();
    });
    testing::internal::CaptureStderr();
    page->onTabHidden();
    page->onTabShown();
    poll.join();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(manager->getSelectedDevice(), nullptr);
    EXPECT_EQ(module.frames().size(), before + 1);
    guitest::flushEvents(page);
    EXPECT_EQ(text(txBoardInfo()), "");
    EXPECT_TRUE(shownButtons().empty());
}

TEST_F(HardwareInfoTabTest, PollThreadRefreshesWhileTheViewUpdates)
{
    selectModule();
    ORVADevice* device = manager->getSelectedDevice();
    const int before = page->replies;
    std::atomic<bool> done{false};
    // Each cycle the module reports another resolution while the GUI thread shows the replies.
    std::thread poll([&] {
        for (uint16_t width = 1001; width <= 1003; ++width) {
            module.update([width](sim::ModuleState& s) {
                _OrvaTimingInfo timing = sim::getRecord<_OrvaTimingInfo>(s.timingInfo);
                timing.width = width;
                sim::putRecord(s.timingInfo, timing);
                setConnections(s, width == 1003 ? 0x0008 : 0x0018, 0x0008);
            });
            page->onDeviceSelected(device);
        }
        done = true;
    });
    EXPECT_TRUE(guitest::spinUntil([&] { return done && page->replies >= before + 12; }, 10s));
    poll.join();
    guitest::flushEvents(page);

    EXPECT_EQ(text(resolutionInfo()), "1003 x 1080 @ 60Hz");
    ASSERT_EQ(shownButtons().size(), 1u);
    EXPECT_EQ(text(shownButtons()[0]), "DVI");
    EXPECT_TRUE(shownButtons()[0]->GetValue());
}

// Two modules, A on ttyUSB0 and B on ttyUSB1, selected in turn while one of the newly selected
// module's replies is lost: the page shows nothing the module selected before reported.
class HardwareInfoReselectTest : public HardwareInfoTabTest {
protected:
    void SetUp() override
    {
        HardwareInfoTabTest::SetUp();
        // A: optical, VGA active, dual link 2560x1600 at 268 MHz, serials A17 and R99.
        module.update([](sim::ModuleState& s) {
            setTxStatus(s, 3, 1, 270, 1, 0, "A17");
            _OrvaStatus rx = sim::getRecord<_OrvaStatus>(s.rxStatus);
            memset(rx.serial, 0, sizeof rx.serial);
            memcpy(rx.serial, "R99", 3);
            sim::putRecord(s.rxStatus, rx);
            setConnections(s, 0x001E, 0x0010);
            setResolution(s, 2560, 1600, 268);
            setTiming(s, 0x03, "3840x2160,30");
        });
        // B: HDMI link, HDMI active, single link 1280x720, serial B22.
        other.update([](sim::ModuleState& s) {
            setTxStatus(s, 4, 2, 301, 0, 0, "B22");
            setConnections(s, 0x0006, 0x0004);
            setResolution(s, 1280, 720, 74);
            setTiming(s, 0x01, "1280x720,60");
        });
        manager->refreshDevices();
    }

    // Everything the page shows in words: texts, the EDID choice and its items, pressed inputs.
    std::string shown() const
    {
        std::string all;
        for (size_t i = 0; i < infoPage->GetSizer()->GetItemCount(); ++i) {
            if (cell(i)->IsShown() && dynamic_cast<Label*>(cell(i))) {
                all += text(cell(i)) + "|";
            }
        }
        all += edidChoice()->GetValue().ToStdString() + "|";
        for (unsigned i = 0; i < edidChoice()->GetCount(); ++i) {
            all += edidChoice()->GetString(i).ToStdString() + "|";
        }
        for (wxToggleButton* button : shownButtons()) {
            all += text(button) + (button->GetValue() ? "*|" : "|");
        }
        return all;
    }

    sim::ModuleSimulator other;
    const std::string portA = port;
    const std::string portB = ports.plug("ttyUSB1", other.portPath());
};

TEST_F(HardwareInfoReselectTest, NothingOfTheModuleBeforeIsShownOrOfferedWhenAReplyIsLost)
{
    struct Case {
        const char* name;
        char lost;            // the request letter whose replies the module selected now loses
        bool backToA;         // A again after B, instead of B after A
        int replies;          // of the selected module's four
    };
    const Case cases[] = {
        {"B's status lost", 'S', false, 2},
        {"B's timing lost", 'T', false, 3},
        {"B's connection lost", 'C', false, 3},
        {"A again after B, A's status lost", 'S', true, 2},
    };
    // What A shows and B does not, and the other way round.
    const std::vector<const char*> marksOfA = {"A17", "R99", "OPTO", "2560 x 1600", "268 MHz", "Dual Link", "3840x2160,30", "VGA"};
    const std::vector<const char*> marksOfB = {"B22", "HDMI)", "1280 x 720", "74 MHz", "Single Link", "1680x1050,60", "HDMI*"};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        module.clearFaults();
        other.clearFaults();
        ASSERT_TRUE(manager->selectDevice(nullptr));
        if (c.backToA) {
            selectPort(portA, 4);
        }
        selectPort(c.backToA ? portB : portA, 4);
        ASSERT_THAT(shown(), HasSubstr(c.backToA ? "B22" : "A17"));

        sim::ModuleSimulator& now = c.backToA ? module : other;
        now.setFault(c.lost, sim::ReplyFault{0, -1, true});
        selectPort(c.backToA ? portA : portB, c.replies);
        const std::string page = shown();
        for (const char* mark : c.backToA ? marksOfB : marksOfA) {
            EXPECT_THAT(page, Not(HasSubstr(mark))) << page;
        }
        switch (c.lost) {
        case 'S':
            EXPECT_EQ(text(txBoardLabel()), "TX-Board: ");
            EXPECT_EQ(text(txBoardInfo()), "");
            EXPECT_FALSE(rxBoardInfo()->IsShown());
            break;
        case 'T':
            EXPECT_EQ(text(resolutionInfo()), "");
            EXPECT_EQ(text(pixelClockInfo()), "");
            EXPECT_EQ(text(hostConnectionInfo()), "");
            // No list to pick from: no EDID of A's can be sent to B.
            EXPECT_EQ(edidChoice()->GetCount(), 0u);
            EXPECT_EQ(edidChoice()->GetValue(), "");
            break;
        case 'C':
            EXPECT_TRUE(shownButtons().empty());
            break;
        }

        // The next poll of the same module that loses the same replies keeps what it reported.
        refresh(c.replies);
        EXPECT_EQ(shown(), page);
        // Once the replies come, the module's own values fill the rows.
        now.clearFaults();
        refresh(4);
        EXPECT_THAT(shown(), HasSubstr(c.backToA ? "A17" : "B22"));
        EXPECT_THAT(shown(), HasSubstr(c.backToA ? "3840x2160,30" : "1280x720,60"));
    }
    EXPECT_EQ(edidRequests(module) + edidRequests(other), 0);
}

// The tool as it starts: the application object's start-up finds the simulated module through
// discovery, selects it, and the first page shows the module.
class HardwareInfoInTheToolTest : public ToolTest, protected InfoPageView {
protected:
    sim::ModuleSimulator module;
    sim::FakePorts ports;
};

TEST_F(HardwareInfoInTheToolTest, StartShowsTheModuleOnTheFirstPageAndAChoiceReachesIt)
{
    ports.plug("ttyUSB0", module.portPath());
    TabHost* host = startTool();
    ASSERT_NE(host, nullptr);
    ASSERT_GT(host->GetPageCount(), 0u);
    EXPECT_EQ(host->GetPageText(0), "Hardware Info");
    infoPage = dynamic_cast<HardwareInfoTab*>(host->GetPage(0));
    ASSERT_NE(infoPage, nullptr);
    EXPECT_EQ(host->GetCurrentPage(), infoPage);

    // From the start-up selection itself, before the poll thread's first cycle 5 s in.
    EXPECT_TRUE(guitest::spinUntil(
        [this] {
            return text(rxBoardInfo()) == "PCB: 7 HW: 1 Firmware: 268 SN: RX-2002" && !text(resolutionInfo()).empty() &&
                   edidChoice()->GetSelection() == 8 && shownButtons().size() == 3;
        },
        4s));
    EXPECT_EQ(text(txBoardLabel()), "TX-Board (OPTO):");
    EXPECT_EQ(text(txBoardInfo()), "PCB: 3 HW: 2 Firmware: 270 SN: TX-1001");
    EXPECT_EQ(text(resolutionInfo()), "1920 x 1080 @ 60Hz");
    EXPECT_EQ(text(pixelClockInfo()), "148 MHz");
    EXPECT_EQ(text(hostConnectionInfo()), "Single Link");
    EXPECT_EQ(edidChoice()->GetCount(), 18u);
    EXPECT_EQ(edidChoice()->GetValue(), "1920x1080,60");
    std::vector<std::string> buttons;
    for (wxToggleButton* button : shownButtons()) {
        buttons.push_back(text(button) + (button->GetValue() ? "*" : ""));
    }
    EXPECT_EQ(buttons, (std::vector<std::string>{"HDMI*", "DVI", "VGA"}));

    const int before = edidRequests(module);
    choose(17);  // "automatic", the last of the single-link list
    EXPECT_TRUE(guitest::spinUntil([&] { return edidRequests(module) == before + 1; }, 2s));
    EXPECT_EQ(module.state().edidId, "automatic");
}

}  // namespace
