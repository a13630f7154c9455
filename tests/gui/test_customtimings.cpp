// The custom-timing half of the "Analog Settings" page against a simulated module that holds eight
// slots and a current timing: what the page keeps of the replies, the grid, the slot it chooses
// for a timing, the "Custom timings" dialog and the editor. Modal dialogs are answered through
// wxTEST_DIALOG; the one real modal loop is the busy box that a reply closes.
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "tests/gui/analog_page_test.h"
#include "tests/gui/dialog_answers.h"
#include "tests/gui/first_frame.h"
#include "tests/gui/window_fit.h"

namespace {

using namespace analogtest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Answers a modal dialog of the given type with whatever the function does and returns.
template <typename Dialog>
class Answer : public wxExpectModalBase<Dialog, Answer<Dialog>> {
public:
    explicit Answer(std::function<int(Dialog*)> answer) : answer(std::move(answer)) {}

protected:
    int OnInvoked(Dialog* dialog) const override { return answer(dialog); }

private:
    std::function<int(Dialog*)> answer;
};

struct SlotSetup {
    int32_t pixelClock;  // 0: empty
    int16_t hTotal;
    int16_t vTotal;
};

const SlotSetup EMPTY{0, 0, 0};

const wxColour CURRENT_GREY(240, 240, 240);

class CustomTimingsTest : public AnalogPageTest {
protected:
    void setSlots(const std::vector<SlotSetup>& slots)
    {
        module.update([&slots](sim::ModuleState& s) {
            for (size_t j = 0; j < 8; ++j) {
                s.slots[j] = j < slots.size() && slots[j].pixelClock
                                 ? timingBytes(slots[j].pixelClock, slots[j].hTotal, slots[j].vTotal)
                                 : std::array<uint8_t, 35>{};
            }
        });
    }

    void setCurrent(int32_t pixelClock)
    {
        module.update([pixelClock](sim::ModuleState& s) {
            _OrvaCustomTiming current = sim::getRecord<_OrvaCustomTiming>(s.currentTiming);
            current.pixelClock = pixelClock;
            sim::putRecord(s.currentTiming, current);
        });
    }

    // Unsolicited kind-4 messages from the TX board; waits until the page has taken them in.
    void receive(const std::vector<std::vector<uint8_t>>& messages)
    {
        const int before = page->replies;
        for (const std::vector<uint8_t>& message : messages) {
            module.sendMessage(5, message);
        }
        waitForReplies(before, static_cast<int>(messages.size()));
    }

    ORVADevice* device() const { return manager->getSelectedDevice(); }

    // Stores the editor's timing as "Apply" does; returns what the page printed.
    std::string store()
    {
        const int before = page->replies;
        testing::internal::CaptureStdout();
        page->storeCustomTiming(device());
        waitForReplies(before, 1);  // the stored slot, asked for again
        return testing::internal::GetCapturedStdout();
    }

    int storesSent() const { return framesSent(module, 'Q', 'A'); }

    // Runs `open`, which shows the dialog titled `title` in a real modal loop, on the screen and
    // laid out as the user sees it. `look` is called with the dialog every 100 ms until it returns
    // true: it has done what ends the dialog. Returns false when the dialog was still open 3 s
    // after that, or 20 s after it opened; it is ended then.
    bool whileShown(const wxString& title, const std::function<void()>& open,
                    const std::function<bool(GenericDialog*)>& look)
    {
        bool done = false;
        bool forced = false;
        int looks = 0;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            for (GenericDialog* dialog : descendants<GenericDialog>(page)) {
                if (dialog->GetTitle() != title || !dialog->IsModal()) {
                    continue;
                }
                if (!done && ++looks <= 200) {
                    done = look(dialog);
                    timer.StartOnce(done ? 3000 : 100);
                } else {
                    forced = true;
                    dialog->EndModal(wxID_CANCEL);
                }
                return;
            }
            timer.StartOnce(100);
        });
        timer.StartOnce(100);
        open();
        timer.Stop();
        return done && !forced;
    }

    wxCommandEvent event;
};

TEST_F(CustomTimingsTest, RepliesFillTheSlotsTheCurrentTimingAndTheGrid)
{
    selectModule();
    EXPECT_FALSE(page->allCustomTimingsReceived());
    EXPECT_EQ(gridRows(), (std::vector<std::string>{"Current||||||||||"}));

    // Slots 2 and 5 hold timings; the slot sub-command comes in either case.
    std::vector<std::vector<uint8_t>> slots;
    for (uint8_t j = 0; j < 7; ++j) {
        const int32_t clock = j == 2 ? 65000000 : j == 5 ? 108000000 : 0;
        slots.push_back(timingMessage(timingBytes(clock, j == 2 ? 1344 : 1688, j == 2 ? 806 : 1066,
                                                  j == 2 ? 1024 : 1280, j == 2 ? 768 : 1024, j == 2 ? '-' : '+'),
                                      j % 2 ? 'q' : 'Q', j));
    }
    testing::internal::CaptureStdout();
    receive(slots);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("custom timing Q 2 - pixclk 65000000 hdisplay 1024 vdisplay 768\n"));
    EXPECT_THAT(out, HasSubstr("custom timing q 5 - pixclk 108000000 hdisplay 1280 vdisplay 1024\n"));
    EXPECT_FALSE(page->allCustomTimingsReceived()) << "slot 7 is still pending";
    receive({timingMessage(timingBytes(0, 0, 0), 'Q', 7)});
    EXPECT_TRUE(page->allCustomTimingsReceived()) << "empty slots count as reported";

    const std::vector<std::string> twoSlots = {
        "1|1024|1344|24|136|768|806|29|6|-|65 MHz",
        "2|1280|1688|24|136|1024|1066|29|6|+|108 MHz",
        "Current||||||||||",
    };
    EXPECT_EQ(gridRows(), twoSlots);
    EXPECT_EQ(page->slotIndexForRow(0), 2u);
    EXPECT_EQ(page->slotIndexForRow(1), 5u);
    EXPECT_EQ(grid()->GetCellBackgroundColour(2, 0), CURRENT_GREY) << "the grey row moved down with its label";
    EXPECT_NE(grid()->GetCellBackgroundColour(0, 0), CURRENT_GREY);

    // The current timing, sub-command in lower case, then gone again.
    receive({timingMessage(timingBytes(148500000, 2200, 1125, 1920, 1080, '+'), 'c')});
    EXPECT_EQ(gridRows().back(), "Current|1920|2200|24|136|1080|1125|29|6|+|148 MHz");
    receive({timingMessage(timingBytes(0, 2200, 1125), 'C')});
    EXPECT_EQ(gridRows().back(), "Current||||||||||");

    // A slot byte beyond the eight, and a sub-command of neither kind, change nothing.
    testing::internal::CaptureStdout();
    receive({timingMessage(timingBytes(40000000, 1056, 628), 'Q', 8),
             timingMessage(timingBytes(0, 0, 0), 'Q', 200),
             timingMessage(timingBytes(40000000, 1056, 628), 'A', 1)});
    const std::string ignored = testing::internal::GetCapturedStdout();
    EXPECT_THAT(ignored, HasSubstr("custom timing Q 8 - pixclk 40000000 hdisplay 1024 vdisplay 768\n"));
    EXPECT_THAT(ignored, HasSubstr("WARNING: Got invalid custom timing sub command 'A'"));
    EXPECT_EQ(gridRows(), twoSlots);
    EXPECT_EQ(page->slotIndexForRow(1), 5u);

    // A slot reported empty leaves the grid; a slot reported again is overwritten in place.
    receive({timingMessage(timingBytes(0, 0, 0), 'Q', 2),
             timingMessage(timingBytes(40000000, 1056, 628, 800, 600, '+'), 'Q', 5)});
    EXPECT_EQ(gridRows(), (std::vector<std::string>{"1|800|1056|24|136|600|628|29|6|+|40 MHz", "Current||||||||||"}));
    EXPECT_EQ(page->slotIndexForRow(0), 5u);
    EXPECT_EQ(grid()->GetCellBackgroundColour(1, 0), CURRENT_GREY);
    EXPECT_NE(grid()->GetCellBackgroundColour(0, 0), CURRENT_GREY);
}

TEST_F(CustomTimingsTest, TheSlotChoice)
{
    struct Case {
        const char* name;
        std::vector<SlotSetup> slots;  // by slot; missing or clock 0: empty
        double mhz;
        int hTotal, vTotal;
        int chosen;
        int32_t storedClock;
    };
    const std::vector<SlotSetup> far = {{60000000, 1344, 806}, {62000000, 1344, 806}, {40000000, 1344, 806},
                                       {64000000, 1344, 806}, {63000000, 1344, 806}, {61000000, 1344, 806},
                                       {66000000, 1344, 806}, {67000000, 1344, 806}};
    std::vector<SlotSetup> tie = far;
    tie[2] = {64000000, 1344, 806};
    tie[3] = {40000000, 1344, 806};
    tie[5] = {40000000, 1344, 806};
    std::vector<SlotSetup> vTotalFar(8, {60000000, 1344, 806});
    vTotalFar[6].vTotal = 1806;
    // Line rates within a hertz of the new one, all different from it: every distance is 0.
    std::vector<SlotSetup> near(8, {967260000, 20000, 806});
    near[3].pixelClock = near[6].pixelClock = 967270000;
    std::vector<SlotSetup> noLineRate = far;
    noLineRate[5] = {25000000, 0, 806};
    std::vector<SlotSetup> beyond32Bits = far;
    beyond32Bits[4] = {INT32_MIN, 1, 806};  // a line rate of about -2^31 Hz

    const Case cases[] = {
        // 48363.09375 both, in single precision: the slot is overwritten although others are free.
        {"same line rate and V total", {EMPTY, EMPTY, EMPTY, EMPTY, {65003000, 1344, 806}}, 65.00, 1344, 806, 4, 65000000},
        {"the first match ends the pass",
         {EMPTY, {65003000, 1344, 806}, EMPTY, EMPTY, {65003000, 1344, 806}},
         65.00, 1344, 806, 1, 65000000},
        {"same line rate, other V total: the highest free slot",
         {{65003000, 1344, 807}, EMPTY, {50000000, 1344, 806}, EMPTY, {65003000, 1344, 805}, {40000000, 1056, 628},
          EMPTY, {25175000, 800, 525}},
         65.00, 1344, 806, 6, 65000000},
        {"all full, none alike: the farthest", far, 65.00, 1344, 806, 2, 65000000},
        {"two equally far: the lower", tie, 65.00, 1344, 806, 3, 65000000},
        {"the V total adds to the distance", vTotalFar, 65.00, 1344, 806, 6, 65000000},
        {"every distance 0: slot 0", near, 65.00, 1344, 806, 0, 65000000},
        {"4.10 MHz is truncated, not rounded", {}, 4.10, 1344, 806, 7, 4099999},
        // A slot the board holds with no H total has no line rate: it counts as 0 Hz.
        {"a slot with no H total is far from any rate", noLineRate, 65.00, 1344, 806, 5, 65000000},
        {"distances beyond 32 bits", beyond32Bits, 65.00, 1344, 806, 4, 65000000},
    };

    selectModule();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setSlots(c.slots);
        learnSlots();
        enterTiming(1024, c.hTotal, 24, 136, 768, c.vTotal, 29, 6, 1, c.mhz);
        const std::array<std::array<uint8_t, 35>, 8> slotsBefore = module.state().slots;

        const int stores = storesSent();
        const std::string out = store();

        EXPECT_THAT(out, HasSubstr("Choose index " + std::to_string(c.chosen) + "\n"));
        EXPECT_EQ(storesSent(), stores + 1);
        const _OrvaCustomTiming stored = slotOf(module, c.chosen);
        EXPECT_EQ(stored.pixelClock.get(), c.storedClock);
        EXPECT_EQ(stored.hTotal.get(), c.hTotal);
        EXPECT_EQ(stored.vTotal.get(), c.vTotal);
        for (int j = 0; j < 8; ++j) {
            if (j != c.chosen) {
                EXPECT_EQ(module.state().slots[j], slotsBefore[j]) << "slot " << j << " untouched";
            }
        }
    }
}

// A timing no monitor can use is never stored, also not over the farthest of eight full slots:
// nothing is sent and no slot changes.
TEST_F(CustomTimingsTest, ATimingWithAZeroClockOrTotalIsNeverStored)
{
    struct Case {
        const char* name;
        double mhz;
        int hTotal, vTotal;
    };
    const Case cases[] = {
        {"pixel clock 0", 0.0, 1344, 806},
        {"H total 0", 65.0, 0, 806},
        {"V total 0", 65.0, 1344, 0},
    };
    const std::vector<SlotSetup> full = {{60000000, 1344, 806}, {62000000, 1344, 806}, {40000000, 1344, 806},
                                         {64000000, 1344, 806}, {63000000, 1344, 806}, {61000000, 1344, 806},
                                         {66000000, 1344, 806}, {67000000, 1344, 806}};
    const std::vector<SlotSetup> someFree = {{65000000, 1344, 806}, EMPTY, {108000000, 1688, 1066}};

    selectModule();
    const std::pair<const char*, std::vector<SlotSetup>> setups[] = {{"all slots full", full}, {"free slots", someFree}};
    for (const auto& [slotsName, slots] : setups) {
        setSlots(slots);
        learnSlots();
        const std::array<std::array<uint8_t, 35>, 8> slotsBefore = module.state().slots;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + slotsName);
            enterTiming(1024, c.hTotal, 24, 136, 768, c.vTotal, 29, 6, 0, c.mhz);
            testing::internal::CaptureStdout();
            page->storeCustomTiming(device());
            // A later request has been answered: a store sent before it would have reached the module.
            learnCurrentTiming();
            const std::string out = testing::internal::GetCapturedStdout();

            EXPECT_THAT(out, HasSubstr("Timing not stored"));
            EXPECT_THAT(out, Not(HasSubstr("Choose index")));
            EXPECT_EQ(storesSent(), 0);
            EXPECT_EQ(module.state().slots, slotsBefore);
        }
    }

    // As the user meets it: "New timing", then "Apply" on the zeros the editor starts with.
    const Answer<GenericDialog> applyZeros([](GenericDialog*) { return wxID_OK; });
    setSlots(full);
    const int before = page->replies;
    testing::internal::CaptureStdout();
    wxTEST_DIALOG(page->onNewTiming(event), applyZeros);
    waitForReplies(before, 9);  // the eight slots of its query, then the current timing it asks for last
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("Timing not stored: pixel clock 0 Hz, H total 0, V total 0\n"));
    EXPECT_EQ(storesSent(), 0);
    EXPECT_EQ(slotOf(module, 2).pixelClock.get(), 40000000) << "the farthest slot keeps its timing";
}

TEST_F(CustomTimingsTest, TheStoredRecordCarriesTheDerivedPorches)
{
    struct Case {
        int hDisplay, hTotal, hFrontPorch, hSyncWidth, vDisplay, vTotal, vBackPorch, vSyncWidth, polarity;
        int16_t hBackPorch, vFrontPorch;
        char vSyncPolarity;
    };
    const Case cases[] = {
        {1024, 1344, 24, 136, 768, 806, 29, 6, 1, 160, 3, '-'},
        {1920, 2200, 88, 44, 1080, 1125, 36, 5, 0, 148, 4, '+'},
        // Nothing is checked: porches come out negative as computed, and a missing polarity is '-'.
        {1400, 1344, 24, 136, 900, 806, 29, 6, -1, -216, -129, '-'},
        // Kept in 16 bits.
        {32767, 32767, 32767, 256, 32767, 32767, 32767, 100, 0, int16_t(32513), int16_t(32669), '+'},
    };

    selectModule();
    setSlots({});
    learnSlots();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hDisplay);
        enterTiming(c.hDisplay, c.hTotal, c.hFrontPorch, c.hSyncWidth, c.vDisplay, c.vTotal, c.vBackPorch,
                    c.vSyncWidth, c.polarity, 148.5);
        const std::string out = store();
        ASSERT_THAT(out, HasSubstr("Choose index 7\n"));  // it matches itself from then on

        const std::array<uint8_t, 35> bytes = module.state().slots[7];
        const _OrvaCustomTiming stored = sim::getRecord<_OrvaCustomTiming>(bytes);
        EXPECT_EQ(stored.subCommand, 'A');
        EXPECT_EQ(stored.slot, 7);
        EXPECT_EQ(stored.pixelClock.get(), 148500000);
        EXPECT_EQ(stored.hDisplay.get(), c.hDisplay);
        EXPECT_EQ(stored.hFrontPorch.get(), c.hFrontPorch);
        EXPECT_EQ(stored.hSyncWidth.get(), c.hSyncWidth);
        EXPECT_EQ(stored.hBackPorch.get(), c.hBackPorch);
        EXPECT_EQ(stored.hTotal.get(), c.hTotal);
        EXPECT_EQ(stored.vDisplay.get(), c.vDisplay);
        EXPECT_EQ(stored.vFrontPorch.get(), c.vFrontPorch);
        EXPECT_EQ(stored.vSyncWidth.get(), c.vSyncWidth);
        EXPECT_EQ(stored.vBackPorch.get(), c.vBackPorch);
        EXPECT_EQ(stored.vTotal.get(), c.vTotal);
        EXPECT_EQ(stored.vSyncPolarity, c.vSyncPolarity);
        for (size_t i : {size_t(0), size_t(27), size_t(29), size_t(30), size_t(31), size_t(32), size_t(33),
                         size_t(34)}) {
            EXPECT_EQ(bytes[i], 0) << "byte " << i;
        }
        // The slot's new reply puts it into the grid.
        EXPECT_EQ(gridRows().size(), 2u);
        setSlots({});
        learnSlots();
    }
}

TEST_F(CustomTimingsTest, EditorRangesHoldOnlyWhatTheRecordCan)
{
    const int maxima[] = {32767, 32767, 32767, 256, 32767, 32767, 32767, 100};
    const char* const labels[] = {"H-Display:", "H-Total:",     "H-Front-Porch:", "H-Sync-Width:", "V-Display:",
                                  "V-Total:",   "V-Back-Porch:", "V-Sync-Width:", "V-Sync-Polarity:", "Pixel-Clock:"};
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(editor()->GetSize(), wxSize(300, 380));
    for (size_t row = 0; row < 10; ++row) {
        EXPECT_EQ(editorCell(row, 0)->GetLabel(), labels[row]);
        EXPECT_EQ(editorCell(row, 2)->GetLabel(), row == 8 ? "" : row == 9 ? "MHz" : "pixel");
    }
    for (size_t row = 0; row < 8; ++row) {
        SCOPED_TRACE(labels[row]);
        EXPECT_EQ(editorSpin(row)->GetMin(), 0);
        EXPECT_EQ(editorSpin(row)->GetMax(), maxima[row]);
        editorSpin(row)->SetValue(100000);
        EXPECT_EQ(editorSpin(row)->GetValue(), maxima[row]);
    }
    EXPECT_EQ(polarityChoice()->GetStrings(), (wxArrayString{2, std::array<const char*, 2>{"+", "-"}.data()}));
    EXPECT_EQ(polarityChoice()->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(pixelClockSpin()->GetMax(), 999.99);
    EXPECT_EQ(pixelClockSpin()->GetDigits(), 2u);
    EXPECT_EQ(pixelClockSpin()->GetIncrement(), 0.01);
    EXPECT_EQ(buttonLabelled(editor(), "Apply")->GetId(), wxID_OK);
}

// The busy box: a store waits for slots that have not been reported.
TEST_F(CustomTimingsTest, AStoreWhoseSlotsNeverArriveStoresNothingAfterOk)
{
    selectModule();
    setSlots({{65000000, 1344, 806}});
    module.setFault('Q', sim::ReplyFault{6, 2, true});  // slots 6 and 7 are never answered
    const int before = page->replies;
    for (int slot = 0; slot < 8; ++slot) {
        device()->requestCustomTiming(slot);
    }
    ASSERT_TRUE(guitest::spinUntil([&] { return page->replies == before + 6; }, 2s));
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(page->allCustomTimingsReceived());
    enterTiming(1024, 1344, 24, 136, 768, 806, 29, 6, 0, 65.0);

    int shown = 0;
    const Answer<wxGenericMessageDialog> pressOk([&shown](wxGenericMessageDialog* box) {
        ++shown;
        EXPECT_EQ(box->GetCaption(), "Requesting data");
        EXPECT_EQ(box->GetMessage(), "Communicating with the device");
        EXPECT_TRUE(box->GetMessageDialogStyle() & wxICON_INFORMATION);
        return wxID_OK;
    });
    testing::internal::CaptureStdout();
    wxTEST_DIALOG(page->storeCustomTiming(device()), pressOk);
    std::this_thread::sleep_for(200ms);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(shown, 1);
    EXPECT_THAT(out, Not(HasSubstr("Choose index")));
    EXPECT_EQ(storesSent(), 0);
    EXPECT_EQ(slotOf(module, 7).pixelClock.get(), 0);
}

TEST_F(CustomTimingsTest, TheLastSlotToArriveClosesTheBusyBoxAndTheStoreGoesOn)
{
    selectModule();
    setSlots({{65000000, 1344, 806}});
    module.setFault('Q', sim::ReplyFault{7, 1, true});  // the first request for slot 7 goes unanswered
    int before = page->replies;
    for (int slot = 0; slot < 8; ++slot) {
        device()->requestCustomTiming(slot);
    }
    ASSERT_TRUE(guitest::spinUntil([&] { return page->replies == before + 7; }, 2s));
    ASSERT_FALSE(page->allCustomTimingsReceived());
    enterTiming(1024, 1344, 24, 136, 768, 806, 29, 6, 0, 65.0);

    // While the box is up, slot 7 is asked for again from another thread, and this time answered.
    std::mutex boxLock;
    std::condition_variable boxChanged;
    bool boxUp = false;
    std::thread late([&] {
        {
            std::unique_lock<std::mutex> lock(boxLock);
            if (!boxChanged.wait_for(lock, 5s, [&] { return boxUp; })) {
                return;  // no box: the checks below fail
            }
        }
        if (std::shared_ptr<ORVADevice> held = manager->holdSelectedDevice()) {
            held->requestCustomTiming(7);
        }
    });
    // Among the top-level windows: the box is not one of the page's children.
    auto modalBox = []() -> wxGenericMessageDialog* {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* box = dynamic_cast<wxGenericMessageDialog*>(window);
            if (box && box->IsModal()) {
                return box;
            }
        }
        return nullptr;
    };
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (modalBox()) {
            std::lock_guard<std::mutex> lock(boxLock);
            boxUp = true;
            boxChanged.notify_all();
        } else {
            watch.StartOnce(10);
        }
    });
    watch.StartOnce(10);
    // A box that no reply closes would wait for the user: the test ends it after a while, and fails.
    bool forced = false;
    wxTimer fallback;
    fallback.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (wxGenericMessageDialog* box = modalBox()) {
            forced = true;
            box->EndModal(wxID_OK);
        }
    });
    fallback.StartOnce(4000);

    before = page->replies;
    testing::internal::CaptureStdout();
    page->storeCustomTiming(device());
    late.join();
    watch.Stop();
    fallback.Stop();
    EXPECT_TRUE(boxUp) << "the store did not wait for the missing slot";
    waitForReplies(before, 2);  // slot 7 at last, then the stored slot asked for again
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(forced) << "the last slot's reply did not close the busy box";
    EXPECT_TRUE(page->allCustomTimingsReceived());
    EXPECT_THAT(out, HasSubstr("Choose index 0\n"));
    EXPECT_EQ(storesSent(), 1);
}

// Parts of the "Custom timings" dialog as the user sees them.
struct TimingsDialog {
    GenericDialog* dialog;
    wxButton* newButton() const { return buttonLabelled(dialog, "New timing"); }
    wxButton* modifyButton() const { return buttonLabelled(dialog, "Modify selected timing"); }
    wxButton* removeButton() const { return buttonLabelled(dialog, "Remove selected timing"); }
    // Enabled state of Modify and Remove, as "MR", "M-", "--".
    std::string buttons() const
    {
        return std::string(modifyButton()->IsEnabled() ? "M" : "-") + (removeButton()->IsEnabled() ? "R" : "-");
    }
};

TEST_F(CustomTimingsTest, TheDialogListsSlotsWithGapsAndRemovingRowTwoRemovesSlotFive)
{
    setSlots({EMPTY, EMPTY, {65000000, 1344, 806}, EMPTY, EMPTY, {108000000, 1688, 1066}});
    setCurrent(0);
    selectModule();
    int removals = 0;
    int questions = 0;

    const Answer<GenericDialog> dialogShown([&](GenericDialog* dialog) {
        TimingsDialog d{dialog};
        EXPECT_EQ(dialog->GetTitle(), "Custom timings");
        EXPECT_GE(dialog->GetSize().x, 800);
        EXPECT_GE(dialog->GetSize().y, 300);
        EXPECT_EQ(buttonLabelled(dialog, "OK")->IsShown(), false);
        EXPECT_EQ(buttonLabelled(dialog, "Cancel")->IsShown(), false);
        EXPECT_TRUE(d.newButton()->IsEnabled());
        EXPECT_EQ(d.buttons(), "--");
        EXPECT_EQ(grid()->GetParent(), dialog->getContentPanel());
        EXPECT_TRUE(grid()->IsShown());

        // The query's replies reach the grid once the dialog's loop runs.
        guitest::flushEvents(page);
        EXPECT_EQ(gridRows(), (std::vector<std::string>{"1|1024|1344|24|136|768|806|29|6|-|65 MHz",
                                                        "2|1024|1688|24|136|768|1066|29|6|-|108 MHz",
                                                        "Current||||||||||"}));
        EXPECT_EQ(grid()->GetCellBackgroundColour(2, 5), CURRENT_GREY);

        grid()->SelectRow(1);
        EXPECT_EQ(d.buttons(), "MR");
        click(d.removeButton());  // answered "Cancel"
        EXPECT_EQ(framesSent(module, 'Q', 'R'), 0);
        EXPECT_EQ(gridRows().size(), 3u);

        click(d.removeButton());  // answered "Delete"
        removals = framesSent(module, 'Q', 'R');
        guitest::flushEvents(page);
        EXPECT_EQ(gridRows(), (std::vector<std::string>{"1|1024|1344|24|136|768|806|29|6|-|65 MHz",
                                                        "Current||||||||||"}));
        EXPECT_EQ(grid()->GetSelectedRows().size(), 0u);
        EXPECT_EQ(d.buttons(), "--");
        return wxID_CANCEL;  // the close box
    });
    auto question = [&questions](int answer) {
        return [&questions, answer](wxMessageDialog* box) {
            ++questions;
            EXPECT_EQ(box->GetMessage(), "Do you really want to remove the selected custom timing?");
            EXPECT_EQ(box->GetCaption(), "Confirm delete");
            EXPECT_TRUE(box->GetMessageDialogStyle() & wxICON_QUESTION);
            EXPECT_EQ(box->GetOKLabel(), "Delete");
            EXPECT_EQ(box->GetCancelLabel(), "Cancel");
            return answer;
        };
    };
    const Answer<wxMessageDialog> cancel(question(wxID_CANCEL));
    const Answer<wxMessageDialog> remove(question(wxID_OK));

    wxTEST_DIALOG(page->onShowTimings(event), dialogShown, cancel, remove);

    EXPECT_EQ(questions, 2);
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(slotOf(module, 5).pixelClock.get(), 0) << "row 2 showed slot 5";
    EXPECT_EQ(slotOf(module, 2).pixelClock.get(), 65000000);
    // Back on the page, hidden.
    EXPECT_EQ(grid()->GetParent(), page);
    EXPECT_FALSE(grid()->IsShown());
}

TEST_F(CustomTimingsTest, TheSelectionRule)
{
    setSlots({{65000000, 1344, 806}, {108000000, 1688, 1066}});
    selectModule();
    learnSlots();
    learnCurrentTiming();
    ASSERT_EQ(gridRows().size(), 3u);
    // A selection kept from before: the buttons still start disabled.
    grid()->SelectRow(0);

    const Answer<GenericDialog> dialogShown([&](GenericDialog* dialog) {
        TimingsDialog d{dialog};
        guitest::flushEvents(page);
        EXPECT_EQ(grid()->GetSelectedRows(), wxArrayInt(1, 0));
        EXPECT_EQ(d.buttons(), "--");

        // A range keeps its top row alone.
        grid()->SelectBlock(0, 0, 2, 9);
        EXPECT_EQ(grid()->GetSelectedRows(), wxArrayInt(1, 0));
        EXPECT_EQ(d.buttons(), "MR");
        grid()->SelectRow(1, true);
        EXPECT_EQ(grid()->GetSelectedRows(), wxArrayInt(1, 1));
        EXPECT_EQ(d.buttons(), "MR");

        // The "Current" row: Modify only, while there is a current timing.
        grid()->SelectRow(2);
        EXPECT_EQ(d.buttons(), "M-");
        grid()->ClearSelection();
        EXPECT_EQ(d.buttons(), "--");
        setCurrent(0);
        learnCurrentTiming();
        grid()->SelectRow(2);
        EXPECT_EQ(d.buttons(), "--");
        grid()->SelectRow(0);
        EXPECT_EQ(d.buttons(), "MR");

        // Remove never acts on the "Current" row.
        grid()->SelectRow(2);
        page->onRemoveTiming(event);
        return wxID_CANCEL;
    });
    wxTEST_DIALOG(page->onShowTimings(event), dialogShown);
    EXPECT_EQ(framesSent(module, 'Q', 'R'), 0);
    EXPECT_EQ(slotOf(module, 0).pixelClock.get(), 65000000);
}

// Modify keeps the line rate of the record: a new H total changes the pixel clock with it.
class ModifyTest : public CustomTimingsTest {
protected:
    // Modifies the timing in a grid row, with the H total the user enters (0: unchanged).
    std::string modifyFirstRow(int hTotal, int row = 0)
    {
        learnSlots();
        grid()->SelectRow(row);
        const Answer<GenericDialog> editorShown([&](GenericDialog* dialog) {
            EXPECT_EQ(dialog, editor());
            EXPECT_FALSE(editorSpin(5)->IsEnabled()) << "V-Total";
            EXPECT_FALSE(pixelClockSpin()->IsEnabled());
            EXPECT_TRUE(editorSpin(1)->IsEnabled());
            if (hTotal) {
                editorSpin(1)->SetValue(hTotal);
            }
            return wxID_OK;  // "Apply"
        });
        const int before = page->replies;
        testing::internal::CaptureStdout();
        wxTEST_DIALOG(page->onModifyTiming(event), editorShown);
        // The current timing and the eight slots of the query; the stored slot and the current timing again.
        waitForReplies(before, 11, 10s);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(ModifyTest, AnUnchangedHTotalGoesBackIntoItsOwnSlot)
{
    setSlots({EMPTY, EMPTY, EMPTY, {65000000, 1344, 806}});
    selectModule();
    const std::string out = modifyFirstRow(0);

    // 1344 * 48363 = 64,999,872 Hz, held as 65.00 MHz.
    EXPECT_DOUBLE_EQ(pixelClockSpin()->GetValue(), 65.0);
    EXPECT_THAT(out, HasSubstr("Choose index 3\n"));
    EXPECT_EQ(slotOf(module, 3).pixelClock.get(), 65000000);
    EXPECT_EQ(slotOf(module, 3).subCommand, 'A') << "stored anew";
    EXPECT_EQ(slotOf(module, 7).pixelClock.get(), 0);
}

TEST_F(ModifyTest, ANewHTotalChangesThePixelClockInItsOwnSlot)
{
    setSlots({EMPTY, EMPTY, EMPTY, {65000000, 1344, 806}});
    selectModule();
    const std::string out = modifyFirstRow(1400);

    // 1400 * 48363 = 67,708,200 Hz, held as 67.71 MHz: a line rate of 48364.28515625, which
    // matches no slot, yet the timing stays in its own.
    EXPECT_DOUBLE_EQ(pixelClockSpin()->GetValue(), 67.71);
    EXPECT_THAT(out, HasSubstr("Choose index 3\n"));
    const _OrvaCustomTiming stored = slotOf(module, 3);
    EXPECT_EQ(stored.pixelClock.get(), 67710000);
    EXPECT_EQ(stored.hTotal.get(), 1400);
    EXPECT_EQ(stored.vTotal.get(), 806);
    EXPECT_EQ(slotOf(module, 7).pixelClock.get(), 0);
    EXPECT_EQ(gridRows().size(), 2u);
}

TEST_F(ModifyTest, ATimingWithoutHTotalKeepsItsPixelClock)
{
    setSlots({EMPTY, {25000000, 0, 806}});
    selectModule();
    const std::string out = modifyFirstRow(800);

    EXPECT_DOUBLE_EQ(pixelClockSpin()->GetValue(), 25.0);
    EXPECT_THAT(out, HasSubstr("Choose index 1\n"));
    EXPECT_EQ(slotOf(module, 1).pixelClock.get(), 25000000);
    EXPECT_EQ(slotOf(module, 1).hTotal.get(), 800);
    EXPECT_EQ(slotOf(module, 7).pixelClock.get(), 0);
}

// A whole timing as a monitor knows it, its porches adding up to its totals.
struct FullTiming {
    const char* name;
    int32_t pixelClock;
    int16_t hDisplay, hFrontPorch, hSyncWidth, hTotal;
    int16_t vDisplay, vFrontPorch, vSyncWidth, vTotal;
    char polarity;

    std::array<uint8_t, 35> bytes() const
    {
        std::array<uint8_t, 35> record = timingBytes(pixelClock, hTotal, vTotal, hDisplay, vDisplay, polarity);
        _OrvaCustomTiming timing = sim::getRecord<_OrvaCustomTiming>(record);
        timing.hFrontPorch = hFrontPorch;
        timing.hSyncWidth = hSyncWidth;
        timing.hBackPorch = static_cast<int16_t>(hTotal - hDisplay - hFrontPorch - hSyncWidth);
        timing.vFrontPorch = vFrontPorch;
        timing.vSyncWidth = vSyncWidth;
        timing.vBackPorch = static_cast<int16_t>(vTotal - vDisplay - vFrontPorch - vSyncWidth);
        sim::putRecord(record, timing);
        return record;
    }
};

void PrintTo(const FullTiming& timing, std::ostream* out) { *out << timing.name; }

const FullTiming COMMON_TIMINGS[] = {
    {"640x480", 25175000, 640, 16, 96, 800, 480, 10, 2, 525, '-'},
    {"720x400", 28322000, 720, 18, 108, 900, 400, 12, 2, 449, '+'},
    {"1024x768", 65000000, 1024, 24, 136, 1344, 768, 3, 6, 806, '-'},
    {"1280x1024", 108000000, 1280, 48, 112, 1688, 1024, 1, 3, 1066, '+'},
    {"1920x1080", 148500000, 1920, 88, 44, 2200, 1080, 4, 5, 1125, '+'},
    {"1680x1050", 146250000, 1680, 104, 176, 2240, 1050, 3, 6, 1089, '+'},
};
const FullTiming SVGA{"800x600", 40000000, 800, 40, 128, 1056, 600, 1, 4, 628, '+'};
const FullTiming UXGA{"1600x1200", 162000000, 1600, 64, 192, 2160, 1200, 1, 3, 1250, '+'};

// The record from its pixel clock on: the sub-command and slot bytes are the last message's.
std::vector<uint8_t> recordFromClock(const std::array<uint8_t, 35>& record)
{
    return std::vector<uint8_t>(record.begin() + offsetof(_OrvaCustomTiming, pixelClock), record.end());
}

// Modify of a slot row stores into that row's slot, whatever rounding does to the pixel clock:
// the slot choice never sees the modified timing.
class ModifyOwnSlotTest : public ModifyTest, public ::testing::WithParamInterface<FullTiming> {
protected:
    // The slots set up, the timing in slot 1 (grid row 1) modified; checks that slot 1 alone was
    // stored and every other slot is as it was.
    void modifySlotOne(const std::array<std::array<uint8_t, 35>, 8>& slots, int hTotal)
    {
        module.update([&slots](sim::ModuleState& s) { s.slots = slots; });
        module.clearFrames();
        const std::string out = modifyFirstRow(hTotal, 1);
        EXPECT_THAT(out, HasSubstr("Choose index 1\n"));
        EXPECT_EQ(storesSent(), 1);
        EXPECT_EQ(slotOf(module, 1).subCommand, 'A') << "stored anew";
        for (int j = 0; j < 8; ++j) {
            if (j != 1) {
                EXPECT_EQ(module.state().slots[j], slots[j]) << "slot " << j;
            }
        }
    }
};

TEST_P(ModifyOwnSlotTest, ApplyStoresIntoTheSelectedSlot)
{
    const FullTiming& timing = GetParam();
    std::array<std::array<uint8_t, 35>, 8> freeSlots{};
    freeSlots[0] = UXGA.bytes();
    freeSlots[1] = timing.bytes();
    // Every slot full, the others with timings of other line rates.
    std::array<std::array<uint8_t, 35>, 8> fullSlots{};
    fullSlots[0] = UXGA.bytes();
    fullSlots[1] = timing.bytes();
    int next = 2;
    for (const FullTiming& other : COMMON_TIMINGS) {
        if (other.pixelClock != timing.pixelClock) {
            fullSlots[next++] = other.bytes();
        }
    }
    fullSlots[next] = SVGA.bytes();
    selectModule();

    for (const auto& [name, slots] : {std::pair("free slots", freeSlots), std::pair("all eight full", fullSlots)}) {
        SCOPED_TRACE(name);
        modifySlotOne(slots, 0);
        EXPECT_EQ(recordFromClock(module.state().slots[1]), recordFromClock(timing.bytes()))
            << "the timing as it was, its pixel clock to the Hz";
    }

    SCOPED_TRACE("H-Total changed");
    const int16_t hTotal = static_cast<int16_t>(timing.hTotal + 8);
    modifySlotOne(freeSlots, hTotal);
    const _OrvaCustomTiming stored = slotOf(module, 1);
    EXPECT_EQ(stored.hTotal.get(), hTotal);
    EXPECT_EQ(stored.hBackPorch.get(), hTotal - timing.hDisplay - timing.hFrontPorch - timing.hSyncWidth);
    EXPECT_EQ(stored.vTotal.get(), timing.vTotal);
    // The line rate kept, within the field's two decimals.
    const double sameLineRate = static_cast<double>(timing.pixelClock) * hTotal / timing.hTotal;
    EXPECT_NEAR(stored.pixelClock.get(), sameLineRate, 10000.0);
}

INSTANTIATE_TEST_SUITE_P(, ModifyOwnSlotTest, ::testing::ValuesIn(COMMON_TIMINGS),
                         [](const ::testing::TestParamInfo<FullTiming>& info) { return std::string("Timing") + info.param.name; });

// Slots 2 and 5 hold timings of the same line rate and V total that differ only in the front
// porch: Modify of slot 5 stays in slot 5.
TEST_F(ModifyTest, ATimingWithTheLineRateOfAnEarlierSlotStaysInItsOwn)
{
    FullTiming wide = COMMON_TIMINGS[2];
    wide.hFrontPorch = 40;
    std::array<std::array<uint8_t, 35>, 8> slots{};
    slots[2] = COMMON_TIMINGS[2].bytes();
    slots[5] = wide.bytes();
    module.update([&slots](sim::ModuleState& s) { s.slots = slots; });
    selectModule();

    const std::string out = modifyFirstRow(0, 1);

    EXPECT_THAT(out, HasSubstr("Choose index 5\n"));
    EXPECT_EQ(module.state().slots[2], slots[2]);
    EXPECT_EQ(recordFromClock(module.state().slots[5]), recordFromClock(slots[5]));
    EXPECT_EQ(slotOf(module, 5).subCommand, 'A') << "stored anew";
}

// The editor as "Modify selected timing" opens it, in a real modal loop: whole from its first frame.
TEST_F(ModifyTest, TheEditorShowsEveryRowAndItsButtons)
{
    setSlots({{65000000, 1344, 806}});
    selectModule();
    learnSlots();
    grid()->SelectRow(0);
    const bool looked = whileShown(
        "Timings", [&] { page->onModifyTiming(event); },
        [&](GenericDialog* dialog) {
            EXPECT_THAT(guitest::cutOffOnceSettled(dialog), IsEmpty());
            EXPECT_TRUE(buttonLabelled(dialog, "Apply")->IsShownOnScreen());
            EXPECT_TRUE(buttonLabelled(dialog, "Cancel")->IsShownOnScreen());
            dialog->EndModal(wxID_CANCEL);
            return true;
        });
    EXPECT_TRUE(looked);
    EXPECT_EQ(storesSent(), 0);
}

TEST_F(CustomTimingsTest, NewTimingFromTheDialogAndCancelSendsNothing)
{
    setSlots({{65000000, 1344, 806}});
    selectModule();
    int editorShown = 0;

    const Answer<GenericDialog> dialogShown([&](GenericDialog* dialog) {
        TimingsDialog d{dialog};
        click(d.newButton());  // "Apply"
        guitest::flushEvents(page);
        EXPECT_EQ(gridRows().size(), 3u) << "the new timing is listed";
        EXPECT_EQ(gridRows()[1], "2|800|1056|40|128|600|628|23|4|+|40 MHz");
        const int stores = storesSent();
        click(d.newButton());  // "Cancel"
        EXPECT_EQ(storesSent(), stores);
        return wxID_CANCEL;
    });
    const Answer<GenericDialog> apply([&](GenericDialog* dialog) {
        ++editorShown;
        EXPECT_EQ(dialog->GetTitle(), "Timings");
        // A new timing starts from zeros and "+", with everything editable.
        for (size_t row = 0; row < 8; ++row) {
            EXPECT_EQ(editorSpin(row)->GetValue(), 0) << row;
            EXPECT_TRUE(editorSpin(row)->IsEnabled()) << row;
        }
        EXPECT_EQ(polarityChoice()->GetSelection(), 0);
        EXPECT_EQ(pixelClockSpin()->GetValue(), 0.0);
        EXPECT_TRUE(pixelClockSpin()->IsEnabled());
        enterTiming(800, 1056, 40, 128, 600, 628, 23, 4, 0, 40.0);
        return wxID_OK;
    });
    const Answer<GenericDialog> cancel([&](GenericDialog*) {
        ++editorShown;
        enterTiming(640, 800, 16, 96, 480, 525, 33, 2, 1, 25.18);
        return wxID_CANCEL;
    });
    wxTEST_DIALOG(page->onShowTimings(event), dialogShown, apply, cancel);

    EXPECT_EQ(editorShown, 2);
    EXPECT_EQ(storesSent(), 1);
    const _OrvaCustomTiming stored = slotOf(module, 7);
    EXPECT_EQ(stored.pixelClock.get(), 40000000);
    EXPECT_EQ(stored.hBackPorch.get(), 88);
    EXPECT_EQ(stored.vFrontPorch.get(), 1);
    EXPECT_EQ(stored.vSyncPolarity, '+');
}

// Module A on ttyUSB0 holds 800x600 in slot 2, module B on ttyUSB1 holds 1600x1200 there and
// answers no timing query. Once B is selected the dialog lists nothing of A's, and Modify, Remove
// and New change nothing in B: a store waits for B's own slots, which never come.
TEST_F(CustomTimingsTest, SlotsTheModuleNeverReportedAreNotListedAndNothingIsStoredInIt)
{
    sim::ModuleSimulator other;
    const std::string otherPort = ports.plug("ttyUSB1", other.portPath());
    setSlots({EMPTY, EMPTY, {40000000, 1056, 628}});
    other.update([](sim::ModuleState& s) { s.slots[2] = timingBytes(162000000, 2160, 1250, 1600, 1200); });
    other.setFault('Q', sim::ReplyFault{0, -1, true});
    selectModule();
    learnSlots();
    learnCurrentTiming();
    ASSERT_EQ(gridRows().size(), 2u) << "A's slot and its current timing";
    selectPort(otherPort);

    guitest::RefuseUnexpectedDialogs refuse;
    int editorShown = 0;
    int busyShown = 0;
    const Answer<GenericDialog> dialogShown([&](GenericDialog* dialog) {
        TimingsDialog d{dialog};
        guitest::flushEvents(page);
        EXPECT_EQ(gridRows(), std::vector<std::string>{"Current||||||||||"});
        grid()->SelectRow(0);
        click(d.modifyButton());
        click(d.removeButton());
        click(d.newButton());
        return wxID_CANCEL;
    });
    const Answer<GenericDialog> apply([&](GenericDialog*) {
        ++editorShown;
        enterTiming(800, 1056, 40, 128, 600, 628, 23, 4, 0, 40.0);
        return wxID_OK;
    });
    const Answer<wxGenericMessageDialog> pressOk([&](wxGenericMessageDialog*) {
        ++busyShown;
        return wxID_OK;
    });
    testing::internal::CaptureStdout();
    wxTEST_DIALOG(page->onShowTimings(event), dialogShown, apply, pressOk);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(editorShown, 1) << "New only: Modify found no timing of B's to edit";
    EXPECT_EQ(busyShown, 1);
    EXPECT_THAT(out, Not(HasSubstr("Choose index")));
    EXPECT_EQ(framesSent(other, 'Q', 'A') + framesSent(other, 'Q', 'R'), 0);
    EXPECT_EQ(slotOf(other, 2).pixelClock.get(), 162000000);
}

// The selected module unplugged while the GUI thread asks for the slots: the page holds the
// device until the query is over (the sanitizer run would see a freed one).
TEST_F(CustomTimingsTest, AModuleUnpluggedDuringTheQueryIsHeldUntilItEnds)
{
    selectModule();
    const size_t before = module.frames().size();
    std::thread poll([this, before] {
        // The query is under way: the current timing and two slots have been asked for.
        EXPECT_TRUE(module.waitForFrames(before + 3, 5s));
        module.hangUp();
        ports.unplug("ttyUSB0");
        manager->refreshDevices();  // as the poll thread's scan
    });
    bool shown = false;
    const Answer<GenericDialog> dialogShown([&](GenericDialog*) {
        shown = true;
        return wxID_CANCEL;
    });
    wxTEST_DIALOG(page->onShowTimings(event), dialogShown);
    poll.join();
    EXPECT_TRUE(shown);
    EXPECT_EQ(manager->getSelectedDevice(), nullptr);
    guitest::flushEvents(page);
    EXPECT_FALSE(timingsButton()->IsShown());
}

// Real modal loops, the windows on the screen as the user sees them.

// With eight slots and the current timing, every column and row of the grid is in sight and
// nothing is cut off; the close box ends the dialog.
TEST_F(CustomTimingsTest, TheDialogShowsEverySlotAndColumnAndItsCloseBoxEndsIt)
{
    std::vector<SlotSetup> slots;
    for (int j = 0; j < 8; ++j) {
        slots.push_back({100000000 + j * 20000000, int16_t(1344 + j), int16_t(806 + j)});
    }
    setSlots(slots);
    selectModule();
    guitest::FirstFrames firstFrames;
    std::vector<std::string> rows;
    const bool ended = whileShown(
        "Custom timings", [&] { page->onShowTimings(event); },
        [&](GenericDialog* dialog) {
            rows = gridRows();
            const std::optional<wxSize> first = firstFrames.withFrame(dialog);
            if (rows.size() < 9 || !first) {
                return false;  // the query's replies reach the grid as the dialog's loop runs
            }
            EXPECT_GE(first->x, 800) << "at its first frame";
            EXPECT_GE(first->y, 300) << "at its first frame";
            EXPECT_TRUE(grid()->IsShownOnScreen());
            EXPECT_GE(dialog->GetSize().x, 800);
            EXPECT_GE(dialog->GetSize().y, 300);
            EXPECT_THAT(guitest::cutOffOnceSettled(dialog), IsEmpty());
            dialog->Close();  // as the close box does
            return true;
        });

    EXPECT_TRUE(ended) << "the close box did not end the dialog";
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[7], "8|1024|1351|24|136|768|813|29|6|-|240 MHz");
    EXPECT_EQ(rows[8], "Current|1920|2200|88|44|1080|1125|36|5|+|148 MHz");
    EXPECT_EQ(grid()->GetParent(), page);
    EXPECT_FALSE(grid()->IsShown());
}

// "New timing": the editor shows every row and its "Apply" and "Cancel"; Return applies it.
TEST_F(CustomTimingsTest, TheEditorShowsEveryRowAndItsButtonsAndReturnApplies)
{
    setSlots({{65000000, 1344, 806}});
    selectModule();
    guitest::FirstFrames firstFrames;
    const bool ended = whileShown(
        "Timings", [&] { page->onNewTiming(event); },
        [&](GenericDialog* dialog) {
            const std::optional<wxSize> first = firstFrames.withFrame(dialog);
            if (!first) {
                return false;  // not shown yet
            }
            EXPECT_GE(first->x, 300) << "at its first frame";
            EXPECT_GE(first->y, 380) << "at its first frame";
            EXPECT_GE(dialog->GetSize().x, 300);
            EXPECT_GE(dialog->GetSize().y, 380);
            EXPECT_THAT(guitest::cutOffOnceSettled(dialog), IsEmpty());
            EXPECT_TRUE(buttonLabelled(dialog, "Apply")->IsShownOnScreen());
            EXPECT_TRUE(buttonLabelled(dialog, "Cancel")->IsShownOnScreen());

            enterTiming(800, 1056, 40, 128, 600, 628, 23, 4, 0, 40.0);
            // Without a window manager keys go to the window under the pointer.
            wxUIActionSimulator keys;
            keys.MouseMove(editorSpin(0)->GetScreenRect().GetPosition() + wxPoint(5, 5));
            editorSpin(0)->SetFocus();
            guitest::flushEvents(dialog);
            keys.Char(WXK_RETURN);
            return true;
        });

    EXPECT_TRUE(ended) << "Return did not end the editor";
    EXPECT_EQ(storesSent(), 1);
    EXPECT_EQ(slotOf(module, 7).pixelClock.get(), 40000000);
    EXPECT_EQ(slotOf(module, 7).hTotal.get(), 1056);
}

// Slot 0 holds 640x480, slot 1 1600x1200 and slot 2 1024x768, but the reply for slot 0 was lost:
// the grid lists 1600x1200 first. A late or repeated reply then brings slot 0 while a row is
// selected: what the user selected is what Remove and Modify act on.
class LateSlotTest : public CustomTimingsTest {
protected:
    const std::array<uint8_t, 35> vga640 = timingBytes(25175000, 800, 525, 640, 480);
    const std::array<uint8_t, 35> uxga1600 = timingBytes(162000000, 2160, 1250, 1600, 1200);
    const std::array<uint8_t, 35> xga1024 = timingBytes(65000000, 1344, 806, 1024, 768);
    const std::array<uint8_t, 35> svga800 = timingBytes(40000000, 1056, 628, 800, 600);

    // The module freshly selected, the page told of every slot but slot 0.
    void slotZeroLost()
    {
        ASSERT_TRUE(manager->selectDevice(nullptr));
        module.clearFaults();
        module.update([this](sim::ModuleState& s) {
            s.slots = {};
            s.slots[0] = vga640;
            s.slots[1] = uxga1600;
            s.slots[2] = xga1024;
        });
        selectModule();
        module.setFault('Q', sim::ReplyFault{0, 1, true});
        const int before = page->replies;
        for (int slot = 0; slot < 8; ++slot) {
            device()->requestCustomTiming(slot);
        }
        waitForReplies(before, 7);
        ASSERT_EQ(gridRows().size(), 3u);
        ASSERT_EQ(grid()->GetCellValue(0, 0), "1600");
    }

    // A slot reported as the module would, with its state changed to match.
    void slotReported(int slot, const std::array<uint8_t, 35>& record)
    {
        module.update([&](sim::ModuleState& s) { s.slots[slot] = record; });
        receive({timingMessage(record, 'Q', static_cast<uint8_t>(slot))});
    }

    // The H display of each grid row, "Current" as 0.
    std::vector<int> listedWidths() const
    {
        std::vector<int> widths;
        for (int row = 0; row < grid()->GetNumberRows(); ++row) {
            long width = 0;
            grid()->GetCellValue(row, 0).ToLong(&width);
            widths.push_back(static_cast<int>(width));
        }
        return widths;
    }
};

TEST_F(LateSlotTest, TheSelectionStaysOnItsTimingWhenTheGridIsRebuilt)
{
    struct Case {
        const char* name;
        int selectedRow;
        int slot;  // reported next
        bool empty;  // else with the module's timing, or 800x600 when the slot is 1
        std::vector<int> widths;  // the grid after it
        int selectedAfter;  // -1: none
    };
    const Case cases[] = {
        {"a slot before the selected row arrives", 0, 0, false, {640, 1600, 1024, 0}, 1},
        {"it arrives before the row after it", 1, 0, false, {640, 1600, 1024, 0}, 2},
        {"\"Current\" stays \"Current\"", 2, 0, false, {640, 1600, 1024, 0}, 3},
        {"a slot before the selected row empties", 1, 1, true, {1024, 0}, 0},
        {"the selected slot empties", 0, 1, true, {1024, 0}, -1},
        {"the selected slot holds another timing", 0, 1, false, {800, 1024, 0}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slotZeroLost();
        grid()->SelectRow(c.selectedRow);

        slotReported(c.slot, c.empty ? std::array<uint8_t, 35>{} : c.slot == 1 ? svga800 : vga640);

        EXPECT_EQ(listedWidths(), c.widths);
        EXPECT_EQ(grid()->GetSelectedRows(), c.selectedAfter < 0 ? wxArrayInt() : wxArrayInt(1, c.selectedAfter));
    }
}

// A slot reply while "Confirm delete" is open: Delete removes the timing the user selected, or
// nothing when its slot no longer holds it.
TEST_F(LateSlotTest, RemoveRemovesTheTimingSelectedWhenTheUserClicked)
{
    struct Case {
        const char* name;
        int slot;  // reported during the question
        std::array<uint8_t, 35> record;
        int removed;  // -1: none
    };
    const Case cases[] = {
        {"slot 0 arrives", 0, vga640, 1},
        {"the selected slot is reported empty", 1, {}, -1},
        {"the selected slot holds another timing", 1, svga800, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slotZeroLost();
        module.clearFrames();
        grid()->SelectRow(0);  // 1600x1200
        const std::array<std::array<uint8_t, 35>, 8> slotsBefore = module.state().slots;

        guitest::MessageSeen seen;
        const guitest::AnswerMessage answerDelete(seen, wxID_OK, [&] { slotReported(c.slot, c.record); });
        wxTEST_DIALOG(page->onRemoveTiming(event), answerDelete);

        EXPECT_EQ(seen.caption, "Confirm delete");
        EXPECT_EQ(framesSent(module, 'Q', 'R'), c.removed < 0 ? 0 : 1);
        for (int j = 0; j < 8; ++j) {
            const std::array<uint8_t, 35> expected = j == c.removed ? std::array<uint8_t, 35>{}
                                                     : j == c.slot    ? c.record
                                                                      : slotsBefore[j];
            EXPECT_EQ(module.state().slots[j], expected) << "slot " << j;
        }
    }
}

// Modify asks for the slots again before it opens the editor; this time slot 0 answers. The
// editor holds the timing the user selected and Apply stores it back into its own slot, or
// nothing opens when the slot holds another timing by then.
TEST_F(LateSlotTest, ModifyEditsTheTimingSelectedWhenTheUserClicked)
{
    struct Case {
        const char* name;
        bool slotOneChanges;  // to 800x600 before the query
    };
    for (const Case& c : {Case{"slot 0 answers now", false}, Case{"the selected slot holds another timing", true}}) {
        SCOPED_TRACE(c.name);
        slotZeroLost();
        module.clearFrames();
        grid()->SelectRow(0);  // 1600x1200
        if (c.slotOneChanges) {
            module.update([this](sim::ModuleState& s) { s.slots[1] = svga800; });
        }

        int editorShown = 0;
        const Answer<GenericDialog> apply([&](GenericDialog*) {
            ++editorShown;
            EXPECT_EQ(editorSpin(0)->GetValue(), 1600);
            EXPECT_EQ(editorSpin(1)->GetValue(), 2160);
            EXPECT_EQ(editorSpin(4)->GetValue(), 1200);
            EXPECT_EQ(editorSpin(5)->GetValue(), 1250);
            return wxID_OK;
        });
        guitest::RefuseUnexpectedDialogs refuse;
        const int before = page->replies;
        testing::internal::CaptureStdout();
        if (c.slotOneChanges) {
            page->onModifyTiming(event);  // no editor: the refusal fails the test on one
        } else {
            wxTEST_DIALOG(page->onModifyTiming(event), apply);
        }
        // The current timing and the eight slots of the query; then the stored slot and the current timing.
        waitForReplies(before, c.slotOneChanges ? 9 : 11, 10s);
        const std::string out = testing::internal::GetCapturedStdout();

        if (c.slotOneChanges) {
            EXPECT_EQ(editorShown, 0);
            EXPECT_EQ(storesSent(), 0);
            EXPECT_EQ(module.state().slots[1], svga800);
        } else {
            EXPECT_EQ(editorShown, 1);
            EXPECT_THAT(out, HasSubstr("Choose index 1\n"));
            EXPECT_EQ(storesSent(), 1);
            const _OrvaCustomTiming stored = slotOf(module, 1);
            EXPECT_EQ(stored.subCommand, 'A') << "stored anew";
            EXPECT_EQ(stored.hDisplay.get(), 1600);
            EXPECT_EQ(stored.pixelClock.get(), 162000000);
        }
        EXPECT_EQ(module.state().slots[0], vga640);
    }
}

}  // namespace
