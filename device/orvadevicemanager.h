// The attached modules and the one selected module.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <wx/thread.h>

#include "device/orvadevice.h"

class ORVADeviceManager {
public:
    class DeviceListChangeListener {
    public:
        virtual void onDeviceListChanged(std::vector<ORVADevice*>& devices) = 0;
    };

    class DeviceSelectionChangeListener {
    public:
        virtual void onDeviceSelectionChanged(ORVADevice* previous, ORVADevice* current) = 0;
    };

    ORVADeviceManager();
    ~ORVADeviceManager();
    ORVADeviceManager(const ORVADeviceManager&) = delete;
    ORVADeviceManager& operator=(const ORVADeviceManager&) = delete;

    ORVADevice* getSelectedDevice() const { return selectedDevice.load(); }
    // The selected device, kept alive for as long as the caller holds it: a rescan that finds it
    // unplugged deselects and closes it at once, but frees it only when its last holder lets go.
    // Null when nothing is selected.
    std::shared_ptr<ORVADevice> holdSelectedDevice();
    std::vector<ORVADevice*>& lockDevices();
    void unlockDevices();
    void addDeviceListChangeListener(DeviceListChangeListener* listener);
    void addDeviceSelectionChangeListener(DeviceSelectionChangeListener* listener);
    bool selectDevice(ORVADevice* device);
    void refreshDevices();

private:
    std::atomic<ORVADevice*> selectedDevice{nullptr};  // the main window's selection lock keeps writers apart
    wxCriticalSection devicesLock;
    std::vector<ORVADevice*> devices;
    std::vector<std::shared_ptr<ORVADevice>> owners;  // owners[i] owns devices[i]
    std::vector<DeviceSelectionChangeListener*> selectionListeners;
    std::vector<DeviceListChangeListener*> listListeners;
};
