#include "device/orvadevicemanager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "device/portlist.h"

ORVADeviceManager::ORVADeviceManager() = default;

ORVADeviceManager::~ORVADeviceManager() {
    selectedDevice.store(nullptr);
    wxCriticalSectionLocker lock(devicesLock);
    devices.clear();
    owners.clear();  // deletes the devices no one holds any more, which closes the open one
}

std::vector<ORVADevice*>& ORVADeviceManager::lockDevices() {
    devicesLock.Enter();
    return devices;
}

void ORVADeviceManager::unlockDevices() {
    devicesLock.Leave();
}

std::shared_ptr<ORVADevice> ORVADeviceManager::holdSelectedDevice() {
    wxCriticalSectionLocker lock(devicesLock);
    ORVADevice* selected = selectedDevice.load();
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i] == selected) return owners[i];
    }
    return nullptr;  // none, or one that a rescan is removing
}

void ORVADeviceManager::addDeviceListChangeListener(DeviceListChangeListener* listener) {
    listListeners.push_back(listener);
}

void ORVADeviceManager::addDeviceSelectionChangeListener(DeviceSelectionChangeListener* listener) {
    selectionListeners.push_back(listener);
}

bool ORVADeviceManager::selectDevice(ORVADevice* device) {
    ORVADevice* previous = selectedDevice.load();
    if (device == previous) return true;

    if (device != nullptr) {
        wxCriticalSectionLocker lock(devicesLock);
        if (std::find(devices.begin(), devices.end(), device) == devices.end()) return false;
    }

    // The protocol library holds one connection per process: close before the next open.
    if (previous != nullptr) previous->close();

    if (device != nullptr && !device->open()) {
        selectedDevice.store(nullptr);
        if (previous != nullptr) {
            for (DeviceSelectionChangeListener* listener : selectionListeners)
                listener->onDeviceSelectionChanged(previous, nullptr);
        }
        return false;
    }

    selectedDevice.store(device);
    for (DeviceSelectionChangeListener* listener : selectionListeners) {
        listener->onDeviceSelectionChanged(previous, device);
        // A listener that selected another device has told the rest about that change already.
        if (selectedDevice.load() != device) return false;
    }
    return true;
}

void ORVADeviceManager::refreshDevices() {
    char** ports = orvaListPorts();
    if (ports == nullptr) return;

    bool changed = false;
    // Devices taken off the list; each is freed when its last holder lets go.
    std::vector<std::shared_ptr<ORVADevice>> removed;
    std::shared_ptr<ORVADevice> setAside;
    {
        wxCriticalSectionLocker lock(devicesLock);
        const size_t known = devices.size();
        std::vector<bool> seen(known, false);

        for (char** name = ports; *name != nullptr; ++name) {
            size_t i = 0;
            while (i < known && std::strcmp(devices[i]->getPort(), *name) != 0) ++i;
            if (i < known) {
                seen[i] = true;
                std::free(*name);
            } else {
                owners.push_back(std::make_shared<ORVADevice>(*name));  // takes the name over
                devices.push_back(owners.back().get());
                changed = true;
            }
        }

        for (size_t i = known; i-- > 0;) {
            if (seen[i]) continue;
            changed = true;
            // The selected device is open and its listeners must hear of it first: let it go later.
            if (devices[i] == selectedDevice.load())
                setAside = std::move(owners[i]);
            else
                removed.push_back(std::move(owners[i]));
            devices[i] = devices.back();
            devices.pop_back();
            owners[i] = std::move(owners.back());
            owners.pop_back();
        }
    }
    std::free(ports);
    removed.clear();

    if (setAside != nullptr) {
        selectDevice(nullptr);
        setAside.reset();
    }
    if (changed) {
        for (DeviceListChangeListener* listener : listListeners) listener->onDeviceListChanged(devices);
    }
}
