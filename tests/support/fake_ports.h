// A fake port discovery tree in a temporary folder: <root>/sys/class/tty/<tty>/device/driver names
// the modules' USB serial driver and <root>/dev/<tty> leads to wherever the test wants, usually a
// simulator's end of a pseudo-terminal. Discovery looks only here while the object lives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "device/portlist.h"

namespace sim {

class FakePorts {
public:
    FakePorts()
    {
        char name[] = "/tmp/orva-ports-XXXXXX";
        if (!mkdtemp(name)) {
            throw std::runtime_error("mkdtemp failed");
        }
        root = name;
        std::filesystem::create_directories(ttyDir());
        std::filesystem::create_directories(devDir());
        orvaSetPortRoots(ttyDir().c_str(), devDir().c_str());
    }

    ~FakePorts()
    {
        orvaSetPortRoots(nullptr, nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    FakePorts(const FakePorts&) = delete;
    FakePorts& operator=(const FakePorts&) = delete;

    // Lists the tty as a module's port leading to target (which need not exist); returns the
    // port name discovery reports for it.
    std::string plug(const std::string& tty, const std::string& target)
    {
        const std::filesystem::path device = ttyDir() / tty / "device";
        std::filesystem::create_directories(device);
        std::filesystem::create_symlink("../../../bus/usb-serial/drivers/ftdi_sio", device / "driver");
        std::filesystem::create_symlink(target, devDir() / tty);
        return port(tty);
    }

    void unplug(const std::string& tty)
    {
        std::filesystem::remove_all(ttyDir() / tty);
        std::filesystem::remove(devDir() / tty);
    }

    std::string port(const std::string& tty) const { return (devDir() / tty).string(); }

private:
    std::filesystem::path ttyDir() const { return root / "sys/class/tty"; }
    std::filesystem::path devDir() const { return root / "dev"; }

    std::filesystem::path root;
};

}  // namespace sim
