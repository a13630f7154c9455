/*
 * Turns the device's per-image flash reports into the page's file and total gauges and a
 * remaining-time text, handed to the GUI thread without waiting. Overall progress is the sizes of
 * finished images plus the current image's written bytes. The estimate scales the summed writing
 * time by the fraction still left. A failed write becomes a Retry/Abort question whose wait also
 * ends on the page's stop flag.
 */
#include "ui/firmware/firmwareupdateprogressreceiver.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include <wx/msgdlg.h>

#include "ui/guithread.h"
#include "ui/pages/firmwareupdatetab.h"
#include "ui/widgets/label.h"

namespace {

// Gauges run from 0 to GAUGE_RANGE, so a fraction of 0.4567 shows as 456.
const int GAUGE_RANGE = 1000;

// Truncated toward zero; a value outside int's range (or none) would make the conversion undefined.
int truncated(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (value <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

int gaugeValue(double fraction)
{
    const int value = truncated(fraction * GAUGE_RANGE);
    // Clamped so that an overshoot past a whole image or flash still stays within the gauge's
    // range.
    return value < 0 ? 0 : value > GAUGE_RANGE ? GAUGE_RANGE : value;
}

wxString remainingText(int remaining)
{
    // For example, 3725 seconds gives 62 minutes and 1 hour, then 5 seconds and 2 minutes.
    int minutes = truncated(remaining / 60.0);
    const int hours = truncated(minutes / 60.0);
    const int seconds = remaining % 60;
    minutes %= 60;
    char text[256];
    if (hours > 0) {
        snprintf(text, sizeof text, "Approximately %d hours, %d minutes and %d seconds remaining\n", hours, minutes,
                 seconds);
    } else if (minutes > 0) {
        snprintf(text, sizeof text, "Approximately %d minutes and %d seconds remaining\n", minutes, seconds);
    } else {
        snprintf(text, sizeof text, "Approximately %d seconds remaining\n", seconds);
    }
    return wxString(text);
}

}  // namespace

FirmwareUpdateProgressReceiver::FirmwareUpdateProgressReceiver(FirmwareUpdateTab* tab, uint32_t totalBytes)
    : tab(tab), totalBytes(totalBytes)
{
}

bool FirmwareUpdateProgressReceiver::onProgress(uint32_t imageSize, uint32_t written, double seconds)
{
    if (finishedBytes == 0 && written == 0) {
        // The first report of the flash: the gauges keep pulsing until a block is written.
        elapsedSeconds = 0.0;
    } else {
        // An empty image is complete as soon as it starts.
        const double fileFraction = imageSize == 0 ? 1.0 : static_cast<double>(written) / imageSize;
        const uint32_t done = finishedBytes + written;
        const double overallFraction = static_cast<double>(done) / totalBytes;
        elapsedSeconds += seconds;
        // After 30 seconds with a quarter done, 30 / 0.25 - 30 leaves 90 seconds.
        const int remaining = truncated(elapsedSeconds / overallFraction - elapsedSeconds);

        const int fileValue = gaugeValue(fileFraction);
        const int totalValue = gaugeValue(overallFraction);
        const wxString text = remainingText(remaining);
        // The work captures the page, not this receiver, so it does not use the receiver when it
        // runs later.
        FirmwareUpdateTab* page = tab;
        page->handOver([page, fileValue, totalValue, text] {
            page->fileGauge->SetValue(fileValue);
            page->totalGauge->SetValue(totalValue);
            page->timeLabel->SetLabel(text);
            page->Layout();
        });
    }
    // Counted after the display: an image's last report still shows the images before it.
    if (written == imageSize) {
        finishedBytes += imageSize;
    }
    return stopRequested();
}

bool FirmwareUpdateProgressReceiver::stopRequested()
{
    return tab->stopRequested;
}

bool FirmwareUpdateProgressReceiver::onWriteFailed()
{
    FirmwareUpdateTab* page = tab;
    // An answer that never comes, because the page stops the flash or the dialog is dropped,
    // counts as Abort.
    const int answer = askOnGuiThread(
        page->handOverWindow,
        [page] {
            wxMessageDialog dialog(page, "A write to the device failed!", "Write failed",
                                   wxOK | wxCANCEL | wxICON_ERROR);
            dialog.SetOKCancelLabels("Retry", "Abort");
            return dialog.ShowModal();
        },
        wxID_CANCEL, tab->stopRequested);
    // Retry is the OK button.
    return answer != wxID_CANCEL;
}
