// The attached modules and the one selected module.
#pragma once

#include <atomic>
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
    std::vector<DeviceSelectionChangeListener*> selectionListeners;
    std::vector<DeviceListChangeListener*> listListeners;
};
