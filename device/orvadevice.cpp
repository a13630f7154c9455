#include "device/orvadevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <wx/stream.h>

#include "device/edidutil.h"

namespace {

const uint32_t PROM_SIZE = 1024;
const uint32_t FLASH_BLOCK = 4096;
const uint32_t FLASH_BASE = 0x800000;
const int FLASH_ATTEMPTS = 3;

void reportFailedCheck(const char* file, int line, const char* function, const char* condition) {
    const char* name = std::strrchr(file, '/');
    std::fprintf(stderr, "%s(%d): assert \"%s\" failed in %s().\n", name ? name + 1 : file, line, condition,
                 function);
    std::fflush(stderr);
}

}  // namespace

// A request on a device that was never opened is a caller error: it is reported in every build
// type, but the tool goes on and the request fails without touching the line. One on a device
// closed since it was opened lost a race with that close (a poll cycle or a page holding the
// device while another thread selects another one or finds it unplugged): it fails quietly.
#define ORVA_DEVICE_CHECK(condition)                                         \
    do {                                                                     \
        if (!(condition)) {                                                  \
            if (!this->everOpened)                                           \
                reportFailedCheck(__FILE__, __LINE__, __func__, #condition); \
            return false;                                                    \
        }                                                                    \
    } while (0)

ORVADevice::ORVADevice(char* port) : port(port) {}

ORVADevice::~ORVADevice() {
    close();
    std::free(port);
}

bool ORVADevice::open() {
    std::unique_lock<std::shared_mutex> lock(connectionLock);
    id = orvaInit(port);
    if (id == INVALID_HANDLE_VALUE) return false;
    everOpened = true;
    orvaSetCallback(&ORVADevice::messageThunk, this);
    return true;
}

void ORVADevice::abortWrites() {
    // Shared: the connection cannot go meanwhile, and a request that holds the lock is no obstacle.
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    if (id != INVALID_HANDLE_VALUE) orvaAbortWrites(id);
}

void ORVADevice::close() {
    // A request stuck on the line holds the lock shared: let it fail before waiting for it.
    abortWrites();
    std::unique_lock<std::shared_mutex> lock(connectionLock);
    if (id == INVALID_HANDLE_VALUE) return;
    orvaClose(id);  // returns once the reader thread has ended: no handler call runs after it
    orvaSetCallback(nullptr, nullptr);
    id = INVALID_HANDLE_VALUE;
}

void ORVADevice::setDataCallbackHandler(DataCallbackHandler* handler) {
    // onMessage holds the lock for the whole handler call, so taking it waits for a call under way.
    std::lock_guard<std::mutex> lock(handlerLock);
    dataCallbackHandler.store(handler);
}

bool ORVADevice::replyFollowsChange() { return orvaReplyFollowsChange() != 0; }

void ORVADevice::messageThunk(void* context, int kind, int source, const uint8_t* payload) {
    static_cast<ORVADevice*>(context)->onMessage(kind, source, payload);
}

void ORVADevice::onMessage(int kind, int source, const uint8_t* payload) {
    if (source != ORVA_ADDR_RX && source != ORVA_ADDR_TX) return;
    std::lock_guard<std::mutex> lock(handlerLock);
    DataCallbackHandler* handler = dataCallbackHandler.load();
    if (handler == nullptr) return;
    handler->onDataReceived(kind, source == ORVA_ADDR_RX, payload);
}

bool ORVADevice::setEdid(uint16_t edidIndex) {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    return orvaSetEdid(id, ORVA_ADDR_TX, EDIDUtil::getId(edidIndex)) > 0;
}

bool ORVADevice::setAnalogSettings(int hPhase, int brightness, int contrast, int hPosition, int vPosition, int hSize,
                                   int vSize) {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    // The low 8 bits of each value's two's complement; the page keeps them in range.
    _OrvaAnalogSettings settings{};
    settings.hPosition = static_cast<int8_t>(hPosition);
    settings.vPosition = static_cast<int8_t>(vPosition);
    settings.hPhase = static_cast<int8_t>(hPhase);
    settings.hSize = static_cast<int8_t>(hSize);
    settings.brightness = static_cast<int8_t>(brightness);
    settings.contrast = static_cast<int8_t>(contrast);
    settings.vSize = static_cast<int8_t>(vSize);
    return orvaSetAnalogSettings(id, ORVA_ADDR_TX, &settings) > 0;
}

bool ORVADevice::requestConnectionInfo() {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    return orvaRequestConnectionInfo(id, ORVA_ADDR_TX) > 0;
}

bool ORVADevice::requestStatus(bool rx) {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    return orvaRequestStatus(id, rx ? ORVA_ADDR_RX : ORVA_ADDR_TX) > 0;
}

bool ORVADevice::requestTimingInfo() {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    return orvaRequestTimingInfo(id, ORVA_ADDR_TX) > 0;
}

bool ORVADevice::requestCurrentTiming() {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    return orvaRequestCurrentTiming(id, ORVA_ADDR_TX) > 0;
}

bool ORVADevice::requestCustomTiming(int slot) {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    return orvaRequestCustomTiming(id, ORVA_ADDR_TX, static_cast<uint8_t>(slot)) > 0;
}

bool ORVADevice::requestAnalogSettings() {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    return orvaRequestAnalogSettings(id, ORVA_ADDR_TX) > 0;
}

bool ORVADevice::storeCustomTiming(int slot, const _OrvaCustomTiming* timing) {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    return orvaStoreCustomTiming(id, ORVA_ADDR_TX, static_cast<uint8_t>(slot), timing) == 0;
}

bool ORVADevice::removeCustomTiming(int slot) {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    return orvaRemoveCustomTiming(id, ORVA_ADDR_TX, static_cast<uint8_t>(slot)) == 0;
}

bool ORVADevice::readProm(wxOutputStream& stream) {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    if (!stream.IsOk()) return false;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[PROM_SIZE]);
    if (!buffer) return false;

    std::printf("readProm\n");
    int n = orvaPromRead(id, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, buffer.get(), PROM_SIZE);
    std::printf("readProm returned %d\n", n);
    if (n <= 0) return false;
    std::printf("readProm writing buffer\n");
    stream.Write(buffer.get(), static_cast<size_t>(n));
    // A backup that took only part of the image is no backup.
    return stream.LastWrite() == static_cast<size_t>(n);
}

bool ORVADevice::writeProm(wxInputStream& stream) {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    if (!stream.IsOk()) return false;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[PROM_SIZE]);
    if (!buffer) return false;

    stream.Read(buffer.get(), PROM_SIZE);
    size_t n = stream.LastRead();
    // A file that cannot be read must not pass for an empty one.
    if (stream.GetLastError() == wxSTREAM_READ_ERROR) return false;
    int written = orvaPromWrite(id, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, buffer.get(), static_cast<uint32_t>(n));
    return written == static_cast<int>(n);
}

bool ORVADevice::flash(wxInputStream* stream, FlashProgressReceiver* receiver, bool rx) {
    std::shared_lock<std::shared_mutex> lock(connectionLock);
    ORVA_DEVICE_CHECK(this->id != INVALID_HANDLE_VALUE);
    const uint8_t target = rx ? ORVA_ADDR_RX : ORVA_ADDR_TX;
    if (!stream->IsOk()) return false;

    const uint32_t imageSize = static_cast<uint32_t>(stream->GetSize());
    if (receiver->onProgress(imageSize, 0, 0.0)) return false;

    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[FLASH_BLOCK]);
    if (!buffer) return false;

    uint32_t written = 0;
    int failedAttempts = 0;
    while (!stream->Eof()) {
        stream->Read(buffer.get(), FLASH_BLOCK);
        const uint32_t n = static_cast<uint32_t>(stream->LastRead());
        // A read error is not the end of the image: a partly flashed board must not pass for done.
        if (stream->GetLastError() == wxSTREAM_READ_ERROR) return false;
        if (n == 0) break;

        time_t start;
        for (;;) {
            start = std::time(nullptr);
            if (orvaFlashWrite(id, target, ORVA_CHANNEL_CONTROL, FLASH_BASE + written, buffer.get(), n) != 0) break;
            if (++failedAttempts >= FLASH_ATTEMPTS) {
                if (!receiver->onWriteFailed()) return false;
                failedAttempts = 0;
            }
            if (receiver->stopRequested()) return false;
        }
        const time_t end = std::time(nullptr);
        written += n;
        failedAttempts = 0;
        if (receiver->onProgress(imageSize, written, static_cast<double>(end - start))) return false;
    }
    return true;
}
