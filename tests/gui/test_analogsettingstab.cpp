// The analog half of the "Analog Settings" page against a simulated module: what it shows by
// active input, the sign convention, and what reaches the module; and the page in the tool as it
// starts.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include "tests/gui/analog_page_test.h"
#include "tests/gui/tool_test.h"

namespace {

using namespace analogtest;
using ::testing::HasSubstr;

void setActiveInput(sim::ModuleState& s, uint16_t active)
{
    _OrvaConnectionInfo info = sim::getRecord<_OrvaConnectionInfo>(s.connectionInfo);
    info.availableConnections = 0x13FE;
    info.activeConnection = active;
    sim::putRecord(s.connectionInfo, info);
}

void setAnalog(sim::ModuleState& s, int8_t hPhase, int8_t brightness, int8_t contrast, int8_t hPosition,
               int8_t vPosition, int8_t hSize, int8_t vSize)
{
    _OrvaAnalogSettings settings{};
    settings.hPhase = hPhase;
    settings.brightness = brightness;
    settings.contrast = contrast;
    settings.hPosition = hPosition;
    settings.vPosition = vPosition;
    settings.hSize = hSize;
    settings.vSize = vSize;
    sim::putRecord(s.analogSettings, settings);
}

// The seven values as the module holds them, in the order of the rows.
std::vector<int> moduleValues(const sim::ModuleSimulator& module)
{
    const _OrvaAnalogSettings s = sim::getRecord<_OrvaAnalogSettings>(module.state().analogSettings);
    return {s.hPhase, s.brightness, s.contrast, s.hPosition, s.vPosition, s.hSize, s.vSize};
}

// Settings the page sends carry nine bytes after the letter; its requests none.
int settingsSent(const sim::ModuleSimulator& module)
{
    return framesSent(module, 'A', 0, 10);
}

class AnalogSettingsTabTest : public AnalogPageTest {
protected:
    std::vector<int> shownValues() const
    {
        std::vector<int> shown;
        for (size_t row = 0; row < 7; ++row) {
            shown.push_back(spin(row)->GetValue());
        }
        return shown;
    }

    // As the user turns a control: the value, then the control's event.
    void turn(size_t row, int value)
    {
        spin(row)->SetValue(value);
        wxSpinEvent event(wxEVT_SPINCTRL, spin(row)->GetId());
        event.SetEventObject(spin(row));
        event.SetPosition(value);
        spin(row)->ProcessWindowEvent(event);
    }
};

TEST_F(AnalogSettingsTabTest, SevenRowsInTheirRangesOfWhichThreeShowWithoutAModule)
{
    EXPECT_EQ(page->getTitle(), "Analog Settings");
    EXPECT_EQ(host->GetPageText(0), "Analog Settings");

    struct Row {
        const char* label;
        int min, max;
    };
    const Row rows[] = {
        {"H Phase:", -16, 15},        {"Brightness:", 0, 100},          {"Contrast:", 0, 100},
        {"H Position:", -5, 5},       {"V Position:", -30, 3},          {"H Size Adjust:", -30, 30},
        {"V Size Adjust:", -30, 2},
    };
    ASSERT_EQ(settingsPanel()->GetSizer()->GetItemCount(), 14u);
    for (size_t row = 0; row < 7; ++row) {
        SCOPED_TRACE(rows[row].label);
        EXPECT_EQ(rowLabel(row)->GetLabel(), rows[row].label);
        ASSERT_NE(spin(row), nullptr);
        EXPECT_EQ(spin(row)->GetMin(), rows[row].min);
        EXPECT_EQ(spin(row)->GetMax(), rows[row].max);
        EXPECT_EQ(spin(row)->GetValue(), 0);
        // With no module selected, only the first three rows.
        EXPECT_EQ(spin(row)->IsShown(), row < 3);
        EXPECT_EQ(rowLabel(row)->IsShown(), row < 3);
        // The ends are taken, one beyond is not.
        spin(row)->SetValue(rows[row].min);
        EXPECT_EQ(spin(row)->GetValue(), rows[row].min);
        spin(row)->SetValue(rows[row].max + 1);
        EXPECT_EQ(spin(row)->GetValue(), rows[row].max);
    }
    ASSERT_NE(timingsButton(), nullptr);
    EXPECT_FALSE(timingsButton()->IsShown());
    ASSERT_NE(grid(), nullptr);
    EXPECT_FALSE(grid()->IsShown()) << "the grid shows only in the dialog";
}

TEST_F(AnalogSettingsTabTest, RowsAndTheButtonFollowTheActiveInput)
{
    struct Case {
        const char* input;
        uint16_t bit;
        bool hPosition;  // rows 4..7 beyond the first three
        bool others;     // "V Position:", "H Size Adjust:", "V Size Adjust:"
        bool hPhaseEnabled;
        bool timingsButton;
    };
    const Case cases[] = {
        {"VGA", 0x0010, true, false, true, true},
        {"SVIDEO", 0x0020, true, true, false, false},
        {"CVBS", 0x0040, true, true, false, false},
        {"HDMI", 0x0004, false, false, true, false},
        {"DVI", 0x0008, false, false, true, false},
        {"DP", 0x0002, false, false, true, false},
        {"COMP", 0x0080, false, false, true, false},
        {"none", 0x0000, false, false, true, true},
        // Bits the connection table rejects: two inputs at once, or one it does not know.
        {"two bits", 0x0030, false, false, true, false},
        {"unknown bit", 0x0400, false, false, true, false},
        {"VGA again", 0x0010, true, false, true, true},
    };

    selectModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        module.update([&c](sim::ModuleState& s) { setActiveInput(s, c.bit); });
        testing::internal::CaptureStdout();
        refresh();
        const std::string out = testing::internal::GetCapturedStdout();

        for (size_t row = 0; row < 3; ++row) {
            EXPECT_TRUE(spin(row)->IsShown()) << row;
            EXPECT_TRUE(rowLabel(row)->IsShown()) << row;
        }
        EXPECT_EQ(spin(3)->IsShown(), c.hPosition);
        EXPECT_EQ(rowLabel(3)->IsShown(), c.hPosition);
        for (size_t row = 4; row < 7; ++row) {
            EXPECT_EQ(spin(row)->IsShown(), c.others) << row;
            EXPECT_EQ(rowLabel(row)->IsShown(), c.others) << row;
        }
        EXPECT_EQ(spin(0)->IsEnabled(), c.hPhaseEnabled);
        EXPECT_EQ(spin(5)->IsEnabled(), c.hPhaseEnabled) << "H Size Adjust goes with H Phase";
        EXPECT_TRUE(spin(1)->IsEnabled());
        EXPECT_TRUE(spin(2)->IsEnabled());
        EXPECT_EQ(timingsButton()->IsShown(), c.timingsButton);
        if (std::string(c.input).find("bit") != std::string::npos) {
            EXPECT_THAT(out, HasSubstr("Invalid argument to ConnectionTypeUtil::getConnectionIndex!"));
        }
    }
}

TEST_F(AnalogSettingsTabTest, PositionAndVerticalSizeAreShownAndSentNegated)
{
    module.update([](sim::ModuleState& s) {
        setActiveInput(s, 0x0020);  // S-Video: all seven rows
        setAnalog(s, -5, 70, 40, 3, -10, 12, -2);
    });
    selectModule();
    EXPECT_EQ(shownValues(), (std::vector<int>{-5, 70, 40, -3, -10, 12, 2}));

    // Turning "H Position:" to -4 sends all seven, position and vertical size in the board's sign.
    const int before = settingsSent(module);
    turn(3, -4);
    ASSERT_TRUE(guitest::spinUntil([&] { return settingsSent(module) == before + 1; }, 2s));
    EXPECT_EQ(moduleValues(module), (std::vector<int>{-5, 70, 40, 4, -10, 12, -2}));

    // The page keeps what it sent as the board's: the next change sends it again.
    EXPECT_EQ(shownValues(), (std::vector<int>{-5, 70, 40, -4, -10, 12, 2}));
    turn(6, -30);
    ASSERT_TRUE(guitest::spinUntil([&] { return settingsSent(module) == before + 2; }, 2s));
    EXPECT_EQ(moduleValues(module), (std::vector<int>{-5, 70, 40, 4, -10, 12, 30}));
    refresh();
    EXPECT_EQ(shownValues(), (std::vector<int>{-5, 70, 40, -4, -10, 12, -30}));

    // Widened before negation: the board's -128 cannot wrap around.
    module.update([](sim::ModuleState& s) { setAnalog(s, 0, 0, 0, -128, 0, 0, -128); });
    refresh();
    EXPECT_EQ(spin(3)->GetValue(), 5);
    EXPECT_EQ(spin(6)->GetValue(), 2);
}

TEST_F(AnalogSettingsTabTest, LoadingTheBoardsValuesSendsNothing)
{
    module.update([](sim::ModuleState& s) {
        setActiveInput(s, 0x0040);
        setAnalog(s, 1, 2, 3, 4, 5, 6, 7);
    });
    selectModule();
    for (int8_t v = 10; v < 13; ++v) {
        module.update([v](sim::ModuleState& s) { setAnalog(s, -v, v, v, -1, -v, v, int8_t(10 - v)); });
        refresh();
        EXPECT_EQ(shownValues(), (std::vector<int>{-v, v, v, 1, -v, v, v - 10}));
    }
    page->updateUi(nullptr);
    page->updateUi(manager->getSelectedDevice());
    guitest::flushEvents(page);
    EXPECT_EQ(settingsSent(module), 0);
    EXPECT_EQ(framesSent(module, 'A', 0, 1), 4) << "one request per cycle";
}

TEST_F(AnalogSettingsTabTest, RepliesOfTheRxBoardChangeNothing)
{
    module.update([](sim::ModuleState& s) {
        setActiveInput(s, 0x0010);
        setAnalog(s, 2, 50, 60, 1, 0, 0, 0);
    });
    selectModule();
    ASSERT_EQ(shownValues(), (std::vector<int>{2, 50, 60, -1, 0, 0, 0}));

    // The RX board reports other settings, S-Video active, and a current timing.
    std::vector<uint8_t> analog = {'a'};
    analog.resize(10, 0x11);
    std::vector<uint8_t> connection = {'c'};
    connection.resize(21, 0);
    connection[9] = 0x20;
    const std::vector<uint8_t> timing = timingMessage(timingBytes(65000000, 1344, 806), 'C');
    const int before = page->replies;
    testing::internal::CaptureStdout();
    module.sendMessage(4, analog);
    module.sendMessage(4, connection);
    module.sendMessage(4, timing);
    ASSERT_TRUE(guitest::spinUntil([&] { return page->replies == before + 3; }, 2s));
    guitest::flushEvents(page);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(shownValues(), (std::vector<int>{2, 50, 60, -1, 0, 0, 0}));
    EXPECT_TRUE(spin(3)->IsShown());
    EXPECT_FALSE(spin(4)->IsShown());
    EXPECT_TRUE(timingsButton()->IsShown());
    EXPECT_THAT(out, ::testing::Not(HasSubstr("custom timing")));
    EXPECT_EQ(gridRows().back(), "Current||||||||||") << "no current timing from the RX board";
}

TEST_F(AnalogSettingsTabTest, WithoutAModuleEverythingReadsZeroAndNothingIsSent)
{
    module.update([](sim::ModuleState& s) {
        setActiveInput(s, 0x0020);
        setAnalog(s, 3, 80, 90, -2, -20, 10, -1);
    });
    selectModule();
    ASSERT_FALSE(spin(0)->IsEnabled());
    ASSERT_TRUE(spin(6)->IsShown());

    EXPECT_TRUE(manager->selectDevice(nullptr));
    EXPECT_EQ(shownValues(), (std::vector<int>(7, 0)));
    for (size_t row = 3; row < 7; ++row) {
        EXPECT_FALSE(spin(row)->IsShown()) << row;
        EXPECT_FALSE(rowLabel(row)->IsShown()) << row;
    }
    EXPECT_FALSE(timingsButton()->IsShown());
    EXPECT_TRUE(spin(0)->IsEnabled());

    turn(1, 55);
    wxCommandEvent show(wxEVT_BUTTON);
    page->onShowTimings(show);
    page->onNewTiming(show);
    page->onModifyTiming(show);
    page->onRemoveTiming(show);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(settingsSent(module), 0);
    EXPECT_EQ(framesSent(module, 'Q'), 0);
}

// A step, then a refresh whose analog read goes wrong: the page keeps the step on screen and in
// what it sends next, whether the read is lost, answered late with the values from before the
// step, or answered just before the step with the refresh's other reply coming after it.
TEST_F(AnalogSettingsTabTest, ARefreshNeverUndoesTheUsersChange)
{
    struct Case {
        const char* name;
        char faulty;  // the request letter whose next reply goes wrong
        sim::ReplyFault fault;
        bool stepBeforeAnyReply;  // else after the analog reply
    };
    // The lost read last: for up to the bound of a lost read, the port's next analog reply after
    // the step may answer a read from before it, and is not taken.
    const Case cases[] = {
        {"read late", 'A', sim::ReplyFault{0, 1, false, 800}, true},
        {"read answered just before the step", 'C', sim::ReplyFault{0, 1, false, 800}, false},
        {"read lost", 'A', sim::ReplyFault{0, 1, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        module.clearFaults();
        module.update([](sim::ModuleState& s) {
            setActiveInput(s, 0x0010);
            setAnalog(s, -1, 50, 40, 0, 0, 0, 0);
        });
        ASSERT_TRUE(manager->selectDevice(nullptr));
        selectModule();
        ASSERT_EQ(spin(0)->GetValue(), -1);

        module.setFault(c.faulty, c.fault);
        const int before = page->replies;
        page->onDeviceSelected(manager->getSelectedDevice());
        if (!c.stepBeforeAnyReply) {
            waitForReplies(before, 1);
        }
        turn(0, -2);
        ASSERT_TRUE(guitest::spinUntil([&] { return moduleValues(module)[0] == -2; }, 2s));
        waitForReplies(before, c.fault.drop ? 1 : 2, 3s);
        EXPECT_EQ(spin(0)->GetValue(), -2);

        turn(1, 60);
        ASSERT_TRUE(guitest::spinUntil([&] { return moduleValues(module)[1] == 60; }, 2s));
        EXPECT_EQ(moduleValues(module), (std::vector<int>{-2, 60, 40, 0, 0, 0, 0}));
    }
}

// A value typed into a control belongs to the user until the control takes it: a refresh that
// comes meanwhile leaves the text alone while the other controls follow it, and Return or Tab
// then sends the value as any change.
TEST_F(AnalogSettingsTabTest, AValueBeingTypedSurvivesARefreshAndIsSentOnReturnOrTab)
{
    struct Case {
        const char* name;
        size_t row;
        const char* typed;
        int key;
    };
    const Case cases[] = {
        {"Brightness, Return", 1, "77", WXK_RETURN},
        {"Brightness, Tab", 1, "78", WXK_TAB},
        {"H Phase, Return", 0, "-9", WXK_RETURN},
        {"H Phase, Tab", 0, "-8", WXK_TAB},
    };
    module.update([](sim::ModuleState& s) {
        setActiveInput(s, 0x0010);
        setAnalog(s, -1, 50, 40, 0, 0, 0, 0);
    });
    selectModule();
    frame()->Raise();

    int8_t contrast = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxSpinCtrl* typedInto = spin(c.row);
        // Keys go to the focused window, or without a window manager to the one under the pointer.
        wxUIActionSimulator keys;
        bool typed = false;
        for (int attempt = 0; attempt < 5 && !typed; ++attempt) {
            keys.MouseMove(typedInto->GetScreenRect().GetPosition() + wxPoint(5, 5));
            typedInto->SetFocus();
            guitest::flushEvents(page);
            typedInto->SetSelection(-1, -1);  // the typing replaces the whole text
            keys.Text(c.typed);
            typed = guitest::spinUntil([&] { return typedInto->GetTextValue() == c.typed; }, 2s);
        }
        ASSERT_TRUE(typed) << "the keys never reached the control";

        // The module reports another contrast: the refresh shows it and leaves the typed text.
        ++contrast;
        module.update([contrast](sim::ModuleState& s) {
            _OrvaAnalogSettings settings = sim::getRecord<_OrvaAnalogSettings>(s.analogSettings);
            settings.contrast = contrast;
            sim::putRecord(s.analogSettings, settings);
        });
        refresh();
        EXPECT_EQ(spin(2)->GetValue(), contrast);
        EXPECT_EQ(typedInto->GetTextValue().ToStdString(), c.typed);

        std::vector<int> expected = moduleValues(module);
        expected[c.row] = std::stoi(c.typed);
        const int sent = settingsSent(module);
        keys.Char(c.key);
        EXPECT_TRUE(guitest::spinUntil([&] { return settingsSent(module) > sent; }, 2s)) << "nothing sent";
        EXPECT_EQ(moduleValues(module), expected);

        // Taken, the value is the module's again: a control that keeps the focus follows the refresh.
        module.update([&c](sim::ModuleState& s) {
            _OrvaAnalogSettings settings = sim::getRecord<_OrvaAnalogSettings>(s.analogSettings);
            (c.row == 0 ? settings.hPhase : settings.brightness) = 7;
            sim::putRecord(s.analogSettings, settings);
        });
        refresh();
        EXPECT_EQ(typedInto->GetValue(), 7);
    }
}

// Values outside the controls' ranges, some of them on hidden rows: a step sends them back as the
// module reported them, with only the stepped one changed.
TEST_F(AnalogSettingsTabTest, AStepChangesOnlyTheSteppedValue)
{
    module.update([](sim::ModuleState& s) {
        setActiveInput(s, 0x0010);  // VGA: "V Position:" and the sizes are hidden
        setAnalog(s, 0, 120, 40, 0, 10, 40, -40);
    });
    selectModule();
    ASSERT_FALSE(spin(4)->IsShown());
    turn(0, 1);
    ASSERT_TRUE(guitest::spinUntil([&] { return settingsSent(module) == 1; }, 2s));
    EXPECT_EQ(moduleValues(module), (std::vector<int>{1, 120, 40, 0, 10, 40, -40}));

    // The stepped value itself goes out as the control holds it.
    turn(1, 99);
    ASSERT_TRUE(guitest::spinUntil([&] { return settingsSent(module) == 2; }, 2s));
    EXPECT_EQ(moduleValues(module), (std::vector<int>{1, 99, 40, 0, 10, 40, -40}));

    // What was sent stands in only until the module answers a read made after it: a value the
    // module changed meanwhile (or never took) is what the next refresh shows and sends.
    module.update([](sim::ModuleState& s) { setAnalog(s, 7, 99, 40, 0, 10, 40, -40); });
    refresh();
    EXPECT_EQ(spin(0)->GetValue(), 7);
    turn(2, 41);
    ASSERT_TRUE(guitest::spinUntil([&] { return settingsSent(module) == 3; }, 2s));
    EXPECT_EQ(moduleValues(module), (std::vector<int>{7, 99, 41, 0, 10, 40, -40}));
}

// Two modules, A on ttyUSB0 and B on ttyUSB1: once B is selected, only B's own values are shown
// and sent, and none before B has reported them.
class AnalogReselectTest : public AnalogSettingsTabTest {
protected:
    void SetUp() override
    {
        AnalogSettingsTabTest::SetUp();
        module.update([](sim::ModuleState& s) {
            setActiveInput(s, 0x0010);
            setAnalog(s, 3, 100, 50, -30, 30, 0, 2);
        });
        other.update([](sim::ModuleState& s) {
            setActiveInput(s, 0x0010);
            setAnalog(s, 0, 1, 2, 1, 10, 40, 20);
        });
        manager->refreshDevices();
    }

    sim::ModuleSimulator other;
    const std::string otherPort = ports.plug("ttyUSB1", other.portPath());
};

TEST_F(AnalogReselectTest, NoSettingsReachTheModuleBeforeItReportsItsOwn)
{
    const std::vector<int> valuesOfB = moduleValues(other);
    struct Case {
        const char* name;
        bool late;  // else lost
    };
    for (const Case& c : {Case{"B's read lost", false}, Case{"B's read late", true}}) {
        SCOPED_TRACE(c.name);
        other.clearFaults();
        other.clearFrames();
        other.update([&valuesOfB](sim::ModuleState& s) {
            setAnalog(s, valuesOfB[0], valuesOfB[1], valuesOfB[2], valuesOfB[3], valuesOfB[4], valuesOfB[5],
                      valuesOfB[6]);
        });
        selectPort(port);
        ASSERT_EQ(shownValues()[0], 3);

        other.setFault('A', c.late ? sim::ReplyFault{0, 1, false, 1500} : sim::ReplyFault{0, -1, true});
        const int before = page->replies;
        selectPort(otherPort, 1);
        EXPECT_EQ(shownValues(), std::vector<int>(7, 0)) << "nothing of A's";
        for (size_t row = 0; row < 7; ++row) {
            EXPECT_FALSE(spin(row)->IsEnabled()) << row;
        }
        turn(0, -4);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(settingsSent(other), 0);

        if (c.late) {
            waitForReplies(before, 2, 3s);
            EXPECT_TRUE(spin(0)->IsEnabled());
            EXPECT_EQ(spin(0)->GetValue(), valuesOfB[0]);
            turn(0, -4);
            ASSERT_TRUE(guitest::spinUntil([&] { return settingsSent(other) == 1; }, 2s));
            std::vector<int> expected = valuesOfB;
            expected[0] = -4;
            EXPECT_EQ(moduleValues(other), expected);
        }
        EXPECT_EQ(settingsSent(module), 0);
    }
}

// Every analog read answered late. Right after a poll's read goes out the user steps H Phase from
// -1 to -2; then something sends another read before that reply comes: a trip to
// another page and back, another module and this one again, or the next poll. The reply to the
// read from before the step never puts -1 back: once it has come (and the page holds values of
// this module), a step on another row sends H Phase -2, and the page shows what the module holds.
enum class Meanwhile { tripToAnotherPage, anotherModuleAndThisOneAgain, nextPoll };

struct LateCase {
    const char* name;
    Meanwhile meanwhile;
    int delayMs;
    int repliesToTheLateOne;  // the page's replies from the poll's up to the late one
    int allReplies;           // up to the last late one
};

void PrintTo(const LateCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnalogLateReadTest : public AnalogReselectTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(AnalogLateReadTest, AStepStandsUntilTheModuleAnswersALaterRead)
{
    const LateCase& c = GetParam();
    module.update([](sim::ModuleState& s) { setAnalog(s, -1, 50, 40, 0, 0, 0, 0); });
    ORVADevice* device = selectModule();
    ASSERT_EQ(spin(0)->GetValue(), -1);

    module.setFault('A', sim::ReplyFault{0, -1, false, c.delayMs});
    const int base = page->replies;
    page->onDeviceSelected(device);
    turn(0, -2);
    ASSERT_TRUE(guitest::spinUntil([&] { return moduleValues(module)[0] == -2; }, 2s));
    switch (c.meanwhile) {
    case Meanwhile::tripToAnotherPage:
        std::this_thread::sleep_for(1s);  // a look at the other page
        page->onTabHidden();
        page->onTabShown();
        break;
    case Meanwhile::anotherModuleAndThisOneAgain:
        // At once: a reply that comes while the port is closed is lost with the port's input.
        selectPort(otherPort, 2);
        ASSERT_TRUE(manager->selectDevice(device));
        break;
    case Meanwhile::nextPoll:
        std::this_thread::sleep_for(1s);
        page->onDeviceSelected(device);
        break;
    }

    ASSERT_TRUE(guitest::spinUntil(
        [&] { return page->replies >= base + c.repliesToTheLateOne && spin(0)->IsEnabled(); }, 15s));
    guitest::flushEvents(page);
    EXPECT_EQ(spin(0)->GetValue(), -2);
    turn(1, 60);
    ASSERT_TRUE(guitest::spinUntil([&] { return moduleValues(module)[1] == 60; }, 2s));
    EXPECT_EQ(moduleValues(module), (std::vector<int>{-2, 60, 40, 0, 0, 0, 0}));

    // The late replies to the reads sent before the second step change nothing either.
    waitForReplies(base, c.allReplies, 15s);
    EXPECT_EQ(shownValues(), (std::vector<int>{-2, 60, 40, 0, 0, 0, 0}));
    module.clearFaults();
    refresh();
    EXPECT_EQ(shownValues(), (std::vector<int>{-2, 60, 40, 0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(, AnalogLateReadTest,
                         ::testing::Values(LateCase{"TripToAnotherPage", Meanwhile::tripToAnotherPage, 3000, 3, 4},
                                           LateCase{"AnotherModuleAndThisOneAgain",
                                                    Meanwhile::anotherModuleAndThisOneAgain, 3000, 5, 6},
                                           LateCase{"NextPollBeforeTheReply", Meanwhile::nextPoll, 6000, 3, 4}),
                         [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// The tool as it starts: switching to the page asks the module for its settings and its input,
// and a turned control reaches the module.
class AnalogSettingsInTheToolTest : public ToolTest {
protected:
    sim::ModuleSimulator module;
    sim::FakePorts ports;
};

TEST_F(AnalogSettingsInTheToolTest, SwitchingToThePageAsksTheModuleAndAChangeReachesIt)
{
    module.update([](sim::ModuleState& s) {
        setActiveInput(s, 0x0010);
        setAnalog(s, -7, 65, 45, -2, 0, 0, 0);
    });
    ports.plug("ttyUSB0", module.portPath());
    TabHost* host = startTool();
    ASSERT_NE(host, nullptr);
    ASSERT_GE(host->GetPageCount(), 2u);
    EXPECT_EQ(host->GetPageText(1), "Analog Settings");
    auto* page = dynamic_cast<AnalogSettingsTab*>(host->GetPage(1));
    ASSERT_NE(page, nullptr);
    // The start-up selection has reached the first page.
    ASSERT_TRUE(guitest::spinUntil([&] { return framesSent(module, 'T') > 0; }, 4s));
    const int analogRequests = framesSent(module, 'A', 0, 1);
    const int connectionRequests = framesSent(module, 'C');

    host->SetSelection(1);
    EXPECT_TRUE(guitest::spinUntil(
        [&] {
            return framesSent(module, 'A', 0, 1) > analogRequests &&
                   framesSent(module, 'C') > connectionRequests;
        },
        2s));

    wxWindow* panel = page->GetSizer()->GetItem(size_t(0))->GetWindow();
    auto spinAt = [panel](size_t row) {
        return dynamic_cast<wxSpinCtrl*>(panel->GetSizer()->GetItem(2 * row + 1)->GetWindow());
    };
    EXPECT_TRUE(guitest::spinUntil([&] { return spinAt(1)->GetValue() == 65 && spinAt(3)->IsShown(); }, 2s));
    EXPECT_EQ(spinAt(0)->GetValue(), -7);
    EXPECT_EQ(spinAt(2)->GetValue(), 45);
    EXPECT_EQ(spinAt(3)->GetValue(), 2);
    EXPECT_FALSE(spinAt(4)->IsShown());

    spinAt(2)->SetValue(46);
    wxSpinEvent event(wxEVT_SPINCTRL, spinAt(2)->GetId());
    event.SetEventObject(spinAt(2));
    spinAt(2)->ProcessWindowEvent(event);
    EXPECT_TRUE(guitest::spinUntil([&] { return settingsSent(module) == 1; }, 2s));
    EXPECT_EQ(moduleValues(module), (std::vector<int>{-7, 65, 46, -2, 0, 0, 0}));
}

}  // namespace
