/*
 * Converts between a connection's one-hot bit, its ConnectionType index and its name, using two
 * tables that share the same index order. A single bit is looked up by a linear search, and a mask
 * is split into the indexes of the known bits it sets.
 */
#include "device/connectiontypeutil.h"

#include <cstdio>
#include <stdexcept>

namespace {

constexpr uint32_t kConnectionCount = 10;

// Bit of each connection index 0..9.
constexpr uint16_t kConnectionBits[kConnectionCount] = {
    0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040, 0x0080, 0x0100, 0x0200, 0x1000,
};

// Same order as kConnectionBits, so one index gives a connection's bit and its name.
constexpr const char* kConnectionNames[kConnectionCount] = {
    "DP", "HDMI", "DVI", "VGA", "SVIDEO", "CVBS", "COMP", "SDI", "HDMI14", "USB",
};

}  // namespace

ConnectionType ConnectionTypeUtil::getConnectionIndex(uint16_t connectionBit) {
    if (connectionBit == 0) return CONNECTION_NONE;
    for (uint32_t i = 0; i < kConnectionCount; ++i) {
        // For example, 0x1000 matches entry 9 and gives CONNECTION_USB; 0x0006 or 0x0001 match no
        // entry and fall through to the throw.
        if (kConnectionBits[i] == connectionBit) return static_cast<ConnectionType>(i);
    }
    static const char kMessage[] = "Invalid argument to ConnectionTypeUtil::getConnectionIndex!";
    fputs(kMessage, stdout);
    throw std::invalid_argument(kMessage);
}

const char* const* ConnectionTypeUtil::getConnectionNames(uint32_t* count) {
    *count = kConnectionCount;
    return kConnectionNames;
}

const char* ConnectionTypeUtil::getConnectionName(ConnectionType type) {
    if (type == CONNECTION_NONE) throw std::invalid_argument("None connection does not have a name!");
    return kConnectionNames[type];
}

std::vector<ConnectionType>* ConnectionTypeUtil::getConnectionsFromMask(uint16_t connectionMask) {
    auto* connections = new std::vector<ConnectionType>();
    for (uint32_t i = 0; i < kConnectionCount; ++i) {
        // Bits outside the table are skipped, so a mask of 0x0007 gives {DP, HDMI}.
        if (connectionMask & kConnectionBits[i]) connections->push_back(static_cast<ConnectionType>(i));
    }
    return connections;
}
