// The connection-type table: bits to indexes, names and masks.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/connectiontypeutil.h"

namespace {

// The exact text a rejected bit both prints to standard output, with no newline, and carries in
// the std::invalid_argument it throws.
const char kIndexMessage[] = "Invalid argument to ConnectionTypeUtil::getConnectionIndex!";

struct IndexCase {
    uint16_t bit;
    int index;  // -1: rejected
};

// Zero maps to 10, one past the ten named types; single bits 0x0002 through 0x0200 map to 0
// through 8 in order and 0x1000 maps to 9, while 0x0001, 0x0400, 0x0800, 0x2000, 0x8000 and values
// with two or more bits are rejected.
TEST(ConnectionTypeUtil, ConnectionIndexOfEachBit) {
    const IndexCase cases[] = {
        {0x0000, 10}, {0x0002, 0},  {0x0004, 1},  {0x0008, 2},  {0x0010, 3},  {0x0020, 4},
        {0x0040, 5},  {0x0080, 6},  {0x0100, 7},  {0x0200, 8},  {0x1000, 9},
        // bits that stand for no connection type, and values with several bits
        {0x0001, -1}, {0x0400, -1}, {0x0800, -1}, {0x2000, -1}, {0x8000, -1}, {0x0006, -1},
        {0xFFFF, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bit 0x" << std::hex << c.bit);
        // Capture starts for every case and each branch ends it, so an accepted bit must print
        // nothing.
        testing::internal::CaptureStdout();
        if (c.index >= 0) {
            EXPECT_EQ(ConnectionTypeUtil::getConnectionIndex(c.bit), c.index);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        } else {
            std::string what;
            // If nothing is thrown, what stays empty and the check below fails.
            try {
                ConnectionTypeUtil::getConnectionIndex(c.bit);
            } catch (const std::invalid_argument& e) {
                what = e.what();
            }
            EXPECT_EQ(testing::internal::GetCapturedStdout(), kIndexMessage);
            EXPECT_EQ(what, kIndexMessage);
        }
    }
}

TEST(ConnectionTypeUtil, NamesByIndexAndNoneHasNoName) {
    const std::vector<std::string> expected = {"DP",   "HDMI", "DVI", "VGA",    "SVIDEO",
                                               "CVBS", "COMP", "SDI", "HDMI14", "USB"};
    uint32_t count = 0;
    const char* const* names = ConnectionTypeUtil::getConnectionNames(&count);
    ASSERT_EQ(count, expected.size());
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(names[i], expected[i]);
        EXPECT_EQ(ConnectionTypeUtil::getConnectionName(static_cast<ConnectionType>(i)), expected[i]);
    }

    // Unlike getConnectionIndex, rejecting CONNECTION_NONE throws without printing anything.
    testing::internal::CaptureStdout();
    std::string what;
    try {
        ConnectionTypeUtil::getConnectionName(CONNECTION_NONE);
    } catch (const std::invalid_argument& e) {
        what = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(what, "None connection does not have a name!");
}

// A mask yields the types of its known bits in bit order, e.g. 0x1206 holds bits 1, 2, 9 and 12,
// giving DP, HDMI, HDMI14 and USB; unknown bits are skipped rather than rejected, so 0x0C01 gives
// an empty list and 0xFFFF gives all ten.
TEST(ConnectionTypeUtil, ConnectionsFromMask) {
    const struct {
        uint16_t mask;
        std::vector<ConnectionType> connections;
    } cases[] = {
        {0x1206, {CONNECTION_DP, CONNECTION_HDMI, CONNECTION_HDMI14, CONNECTION_USB}},
        {0x0088, {CONNECTION_DVI, CONNECTION_COMP}},
        {0x0C01, {}},
        {0x0000, {}},
        {0xFFFF,
         {CONNECTION_DP, CONNECTION_HDMI, CONNECTION_DVI, CONNECTION_VGA, CONNECTION_SVIDEO, CONNECTION_CVBS,
          CONNECTION_COMP, CONNECTION_SDI, CONNECTION_HDMI14, CONNECTION_USB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
        // The test takes ownership of the returned vector and frees it through unique_ptr.
        std::unique_ptr<std::vector<ConnectionType>> connections(ConnectionTypeUtil::getConnectionsFromMask(c.mask));
        ASSERT_NE(connections, nullptr);
        EXPECT_EQ(*connections, c.connections);
    }
}

}  // namespace
