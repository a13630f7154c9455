// The flash progress display on a real "Firmware Update" page: the reports the device makes
// during a flash, and what the gauges and the remaining-time text show for them.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/testing.h>

#include "device/orvadevicemanager.h"
#include "tests/gui/dialog_answers.h"
#include "tests/gui/firmware_page_view.h"
#include "tests/gui/gui_test.h"
#include "ui/firmware/firmwareupdateprogressreceiver.h"
#include "ui/pages/firmwareupdatetab.h"
#include "ui/widgets/tabhost.h"

namespace {

using guitest::AnswerMessage;
using guitest::MessageSeen;
using guitest::RefuseUnexpectedDialogs;

// Before a flash's first written block the gauges pulse; these stand for "as the page left them".
const int FILE_BEFORE = 7;
const int TOTAL_BEFORE = 8;

class ProgressReceiverTest : public GuiTest, protected guitest::FirmwarePageView {
protected:
    void SetUp() override
    {
        host = new TabHost(frame(), wxID_ANY);
        // The same tab serves as both `page` and `tab`, so the view helpers used below find its
        // gauges and time label.
        page = tab = new FirmwareUpdateTab(host, manager.get());
        host->addTab(tab);
    }

    void TearDown() override
    {
        // The base teardown runs first and the manager is released last; the tab was given only
        // `manager.get()`, so the fixture keeps ownership of the manager.
        GuiTest::TearDown();
        manager.reset();
    }

    // The gauges get 7 and 8 rather than 0 or 1000, so a report that leaves the view alone is told
    // apart from one that sets either end.
    void resetView()
    {
        fileGauge()->SetValue(FILE_BEFORE);
        totalGauge()->SetValue(TOTAL_BEFORE);
        timeLabel()->SetLabel("");
    }

    RefuseUnexpectedDialogs refuse;
    std::unique_ptr<ORVADeviceManager> manager = std::make_unique<ORVADeviceManager>();
    TabHost* host = nullptr;
    FirmwareUpdateTab* tab = nullptr;
};

// One `onProgress` call (image size, bytes written of that image, seconds) and the view expected
// right after it.
struct Report {
    uint32_t imageSize;
    uint32_t written;
    double seconds;
    int file;  // what the gauges and the text show afterwards
    int total;
    const char* text;
};

// One receiver's life: `totalBytes` counts every image, and the reports come in order.
struct Flash {
    const char* name;
    uint32_t totalBytes;
    std::vector<Report> reports;
};

TEST_F(ProgressReceiverTest, GaugesAndRemainingTimeFollowTheReports)
{
    // Gauges run to 1000 and truncate: 4096 of 10000 is 409.6, shown as 409. The expected texts
    // fit seconds summed over the reports. After 100000 bytes in 10+10 s, 300000 remain at 5000
    // B/s, which is 60 s. After 250000 bytes in 40 s, 150000 remain at 6250 B/s, which is 24 s. A
    // written 0 on a flash's first report leaves the view as it was.
    const Flash flashes[] = {
        {"gauges truncate",
         10000,
         {{10000, 0, 0, FILE_BEFORE, TOTAL_BEFORE, ""},
          {10000, 4096, 1, 409, 409, "Approximately 1 seconds remaining\n"},
          {10000, 8192, 1, 819, 819, "Approximately 0 seconds remaining\n"},
          {10000, 10000, 0, 1000, 1000, "Approximately 0 seconds remaining\n"}}},
        {"30 s at a quarter: the minutes format, plural for 1",
         40000,
         {{40000, 0, 0, FILE_BEFORE, TOTAL_BEFORE, ""},
          {40000, 10000, 30, 250, 250, "Approximately 1 minutes and 30 seconds remaining\n"}}},
        {"3725 s: the hours format", 8192, {{8192, 4096, 3725, 500, 500,
                                            "Approximately 1 hours, 2 minutes and 5 seconds remaining\n"}}},
        {"59 s: the seconds format", 8192, {{8192, 4096, 59, 500, 500, "Approximately 59 seconds remaining\n"}}},
        {"60 s: the minutes format", 8192,
         {{8192, 4096, 60, 500, 500, "Approximately 1 minutes and 0 seconds remaining\n"}}},
        {"blocks within one clock second add nothing", 8192,
         {{8192, 4096, 0, 500, 500, "Approximately 0 seconds remaining\n"}}},
        // The estimate is over the whole flash: the overall fraction, and the time of both images.
        {"two images of 100000 and 300000 bytes",
         400000,
         {{100000, 0, 0, FILE_BEFORE, TOTAL_BEFORE, ""},
          {100000, 50000, 10, 500, 125, "Approximately 1 minutes and 10 seconds remaining\n"},
          {100000, 100000, 10, 1000, 250, "Approximately 1 minutes and 0 seconds remaining\n"},
          {300000, 0, 0, 0, 250, "Approximately 1 minutes and 0 seconds remaining\n"},
          {300000, 150000, 20, 500, 625, "Approximately 24 seconds remaining\n"},
          {300000, 300000, 20, 1000, 1000, "Approximately 0 seconds remaining\n"}}},
        // Nothing to write is complete: no 0 / 0.
        {"an empty second image",
         4096,
         {{4096, 0, 0, FILE_BEFORE, TOTAL_BEFORE, ""},
          {4096, 4096, 2, 1000, 1000, "Approximately 0 seconds remaining\n"},
          {0, 0, 0, 1000, 1000, "Approximately 0 seconds remaining\n"}}},
        // An empty first image leaves the next one's first report a first report.
        {"an empty first image",
         4096,
         {{0, 0, 0, FILE_BEFORE, TOTAL_BEFORE, ""},
          {4096, 0, 0, FILE_BEFORE, TOTAL_BEFORE, ""},
          {4096, 4096, 3, 1000, 1000, "Approximately 0 seconds remaining\n"}}},
    };

    for (const Flash& flash : flashes) {
        SCOPED_TRACE(flash.name);
        resetView();
        // A fresh receiver for each flash, after `resetView`, so no first-report state or elapsed
        // time carries over from the previous flash.
        FirmwareUpdateProgressReceiver receiver(tab, flash.totalBytes);
        for (const Report& r : flash.reports) {
            // Names the report in any failure, next to the flash's name.
            SCOPED_TRACE(testing::Message() << r.written << " of " << r.imageSize << " after " << r.seconds << " s");
            // With no stop request the flash always goes on.
            EXPECT_FALSE(receiver.onProgress(r.imageSize, r.written, r.seconds));
            // Read straight after the call: made on the GUI thread, the update is already shown,
            // unlike the flash-thread case below.
            EXPECT_EQ(fileGauge()->GetValue(), r.file);
            EXPECT_EQ(totalGauge()->GetValue(), r.total);
            EXPECT_EQ(timeText(), r.text);
        }
    }
}

TEST_F(ProgressReceiverTest, ReportsFromTheFlashThreadAreShownLaterInTheirOrder)
{
    resetView();
    // Ten 4096-byte blocks make the 40960 bytes, each reported after 1 s.
    FirmwareUpdateProgressReceiver receiver(tab, 40960);
    std::thread flashThread([&receiver] {
        receiver.onProgress(40960, 0, 0);
        for (uint32_t written = 4096; written <= 40960; written += 4096) {
            receiver.onProgress(40960, written, 1);
        }
    });
    // Joined before any event is processed, so every report has been handed over while the window
    // still shows the reset values.
    flashThread.join();
    // Handed over: the flash thread did not touch the window, nor wait for it.
    EXPECT_EQ(fileGauge()->GetValue(), FILE_BEFORE);
    EXPECT_EQ(timeText(), "");

    // Processing the queued events applies the reports; the last, 40960 of 40960, sets both gauges
    // to 1000 and the estimate to 0 seconds.
    guitest::flushEvents(frame());
    EXPECT_EQ(fileGauge()->GetValue(), 1000);
    EXPECT_EQ(totalGauge()->GetValue(), 1000);
    EXPECT_EQ(timeText(), "Approximately 0 seconds remaining\n") << "the last report is shown last";
}

TEST_F(ProgressReceiverTest, WriteFailedAsksRetryOrAbortOnTheGuiThreadWhileTheFlashThreadWaits)
{
    struct Case {
        int answer;  // Abort gives wxID_CANCEL, and so does closing the question
        bool retry;
    };
    for (const Case& c : {Case{wxID_OK, true}, Case{wxID_CANCEL, false}}) {
        SCOPED_TRACE(c.retry ? "Retry" : "Abort");
        FirmwareUpdateProgressReceiver receiver(tab, 4096);
        // Atomic because the flash thread writes it while the GUI thread polls it in `spinUntil`.
        std::atomic<bool> answered{false};
        // Starts as the opposite of the expected answer, so the check below proves `onWriteFailed`
        // assigned it.
        bool retry = !c.retry;
        MessageSeen seen;
        std::thread flashThread([&] {
            retry = receiver.onWriteFailed();
            answered = true;
        });
        // `spinUntil` runs the GUI loop, where the question is shown and answered; the callback
        // runs while the box is up and checks the flash thread is still blocked.
        wxTEST_DIALOG(EXPECT_TRUE(guitest::spinUntil([&] { return answered.load(); })),
                      AnswerMessage(seen, c.answer, [&] {
                          EXPECT_FALSE(answered) << "the flash thread waits for the answer";
                      }));
        flashThread.join();

        EXPECT_EQ(retry, c.retry);
        EXPECT_EQ(seen.message, "A write to the device failed!");
        EXPECT_EQ(seen.caption, "Write failed");
        // Masking keeps just the button and icon bits, so other style flags do not matter.
        EXPECT_EQ(seen.style & (wxOK | wxCANCEL | wxICON_ERROR), wxOK | wxCANCEL | wxICON_ERROR);
        EXPECT_EQ(seen.okLabel, "Retry");
        EXPECT_EQ(seen.cancelLabel, "Abort");
    }
}

}  // namespace
