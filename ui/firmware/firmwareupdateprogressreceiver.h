// The "Firmware Update" page's view of a running flash: the device's reports become the two
// gauges and a remaining-time estimate over all images, a block that keeps failing becomes a
// Retry/Abort question, and the page's stop request goes back to the device.
#pragma once

#include <cstdint>

#include "device/orvadevice.h"

class FirmwareUpdateTab;

class FirmwareUpdateProgressReceiver : public ORVADevice::FlashProgressReceiver {
public:
    // totalBytes: the sizes of all images of the flash added up.
    FirmwareUpdateProgressReceiver(FirmwareUpdateTab* tab, uint32_t totalBytes);

    // Flash thread. The display goes to the GUI thread without waiting for it; true asks the
    // device to stop.
    bool onProgress(uint32_t imageSize, uint32_t written, double seconds) override;
    // Flash thread: asks on the GUI thread and waits for the answer; true retries.
    bool onWriteFailed() override;
    // Flash thread: the page is ending the flash.
    bool stopRequested() override;

private:
    FirmwareUpdateTab* tab;
    double elapsedSeconds = 0.0;  // writing time reported so far in this flash
    uint32_t totalBytes;
    uint32_t finishedBytes = 0;  // sizes of the images completed so far
};
