// The kinds of video input connector that a module reports as one-hot bits.
#pragma once

#include <cstdint>
#include <vector>

// The connection index; each value but CONNECTION_NONE stands for one connection bit.
enum ConnectionType : uint8_t {
    CONNECTION_DP = 0,
    CONNECTION_HDMI = 1,
    CONNECTION_DVI = 2,
    CONNECTION_VGA = 3,
    CONNECTION_SVIDEO = 4,
    CONNECTION_CVBS = 5,
    CONNECTION_COMP = 6,
    CONNECTION_SDI = 7,
    CONNECTION_HDMI14 = 8,
    CONNECTION_USB = 9,
    CONNECTION_NONE = 10,
};

class ConnectionTypeUtil {
public:
    ConnectionTypeUtil() = delete;

    // 0 gives CONNECTION_NONE; a bit outside the table (or several bits) is printed and thrown
    // as std::invalid_argument.
    static ConnectionType getConnectionIndex(uint16_t connectionBit);
    // The ten names by connection index.
    static const char* const* getConnectionNames(uint32_t* count);
    // Throws std::invalid_argument for CONNECTION_NONE, which has no name.
    static const char* getConnectionName(ConnectionType type);
    // One entry per known set bit, in connection-index order; the caller deletes the vector.
    static std::vector<ConnectionType>* getConnectionsFromMask(uint16_t connectionMask);
};
