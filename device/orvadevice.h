// One module on one serial port, with one operation per request the pages send.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "device/orva.h"

class wxInputStream;
class wxOutputStream;

class ORVADevice {
public:
    class DataCallbackHandler {
    public:
        // Serial reader thread. kind: 0 analog, 1 status, 2 connection, 3 timing, 4 custom timing.
        virtual void onDataReceived(int kind, bool fromRx, const uint8_t* payload) = 0;
    };

    class FlashProgressReceiver {
    public:
        // True asks flash to stop.
        virtual bool onProgress(uint32_t imageSize, uint32_t written, double seconds) = 0;
        // True retries the failed block, false gives up.
        virtual bool onWriteFailed() = 0;
        // Asked before a failed block is tried again; true ends the flash there. Without it a
        // stop that comes while a silent module lets each attempt time out would wait for up to
        // two more attempts before onWriteFailed is asked.
        virtual bool stopRequested() { return false; }
    };

    explicit ORVADevice(char* port);  // takes over the heap port name
    ~ORVADevice();
    ORVADevice(const ORVADevice&) = delete;
    ORVADevice& operator=(const ORVADevice&) = delete;

    bool open();
    // Returns promptly even while a request waits on a line that takes no output: that request
    // fails first.
    void close();
    // Any thread: a request waiting on a line that takes no output fails at once, and so does every
    // later request until the device is closed. For whoever must not wait behind a stuck line.
    void abortWrites();
    const char* getPort() const { return port; }
    // Returns only when the handler it replaced is no longer inside onDataReceived, so the caller
    // may destroy that handler right after. Never call it from inside onDataReceived.
    void setDataCallbackHandler(DataCallbackHandler* handler);

    // Serial reader thread, inside DataCallbackHandler::onDataReceived only: false when the reply
    // being handled may answer a read sent before the last change of what it reports
    // (setAnalogSettings for kind 0, setEdid for the EDID of kind 3), on this port whichever
    // connection of it sent them; such a reply shows the module as it was before the change.
    static bool replyFollowsChange();

    static void messageThunk(void* context, int kind, int source, const uint8_t* payload);
    void onMessage(int kind, int source, const uint8_t* payload);

    bool setEdid(uint16_t edidIndex);
    bool setAnalogSettings(int hPhase, int brightness, int contrast, int hPosition, int vPosition, int hSize,
                           int vSize);
    bool requestConnectionInfo();
    bool requestStatus(bool rx);
    bool requestTimingInfo();
    bool requestCurrentTiming();
    bool requestCustomTiming(int slot);
    bool requestAnalogSettings();
    bool storeCustomTiming(int slot, const _OrvaCustomTiming* timing);
    bool removeCustomTiming(int slot);
    bool readProm(wxOutputStream& stream);
    bool writeProm(wxInputStream& stream);
    bool flash(wxInputStream* stream, FlashProgressReceiver* receiver, bool rx);

private:
    std::atomic<DataCallbackHandler*> dataCallbackHandler{nullptr};
    char* port;
    OrvaHandle id = INVALID_HANDLE_VALUE;
    bool everOpened = false;  // under connectionLock, as id
    // Requests share it, open and close take it alone: a close never pulls the connection from
    // under a request that another thread is sending (their check of id and use of it are one step).
    std::shared_mutex connectionLock;
    // Held around every handler call on the reader thread and by setDataCallbackHandler.
    std::mutex handlerLock;
};
