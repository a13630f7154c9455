// The EDID table: ids, display names, the link lists and the lookup by id.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "device/edidutil.h"

namespace {

std::vector<uint16_t> toVector(const uint16_t* list, uint32_t count) { return {list, list + count}; }

// Every id from first to last, both ends included.
std::vector<uint16_t> range(uint16_t first, uint16_t last) {
    std::vector<uint16_t> v;
    for (uint16_t i = first; i <= last; ++i) v.push_back(i);
    return v;
}

std::vector<uint16_t> operator+(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Id 24, "automatic", is in both link lists; single-link covers 0 to 16 and dual-link covers 0 to
// 15 and 17 to 23, so 16 is single-link only and 17 to 23 are dual-link only.
TEST(EDIDUtil, Lists) {
    uint32_t count = 0;
    const uint16_t* all = EDIDUtil::getAllEdids(&count);
    EXPECT_EQ(toVector(all, count), range(0, 24));
    const uint16_t* single = EDIDUtil::getSingleLinkEdids(&count);
    EXPECT_EQ(toVector(single, count), range(0, 16) + std::vector<uint16_t>{24});
    const uint16_t* dual = EDIDUtil::getDualLinkEdids(&count);
    EXPECT_EQ(toVector(dual, count), range(0, 15) + range(17, 24));
}

// Every id reads "<w>x<h>,<rate>" and its name "<w>x<h> <rate>Hz"; both lookups agree.
TEST(EDIDUtil, IdsAndNamesAgree) {
    uint32_t count = 0;
    const char* const* names = EDIDUtil::getNames(&count);
    ASSERT_EQ(count, 25u);
    // Index 24 is "automatic" with no comma, so the loop stops at 23 and 24 is checked separately
    // below.
    for (uint16_t i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        std::string id = EDIDUtil::getId(i);
        size_t comma = id.find(',');
        ASSERT_NE(comma, std::string::npos);
        // For example id "1920x1080,60" must be named "1920x1080 60Hz": the comma becomes a space
        // and "Hz" is appended.
        EXPECT_EQ(std::string(names[i]), id.substr(0, comma) + " " + id.substr(comma + 1) + "Hz");
        EXPECT_STREQ(EDIDUtil::getName(i), names[i]);
        EXPECT_EQ(EDIDUtil::getFromId(id.c_str()), i);
    }
    EXPECT_STREQ(EDIDUtil::getId(24), "automatic");
    EXPECT_STREQ(EDIDUtil::getName(24), "automatic");
    EXPECT_STREQ(names[24], "automatic");
    // An index of -1 gives "unknown" instead of throwing.
    EXPECT_STREQ(EDIDUtil::getName(-1), "unknown");
    EXPECT_STREQ(EDIDUtil::getId(8), "1920x1080,60");
    EXPECT_STREQ(EDIDUtil::getName(16), "1680x1050 60Hz");
}

TEST(EDIDUtil, FromId) {
    // Longer than the 256-character message buffer, so the echoed id gets cut.
    const std::string longId(300, '7');
    const struct {
        std::string id;
        int index;  // -1: rejected
    } cases[] = {
        {"1920x1080,60", 8},
        {"automatic", 24},
        {"640x480,60", 0},
        {"3840x2160,30", 23},
        {"1920x1080 60Hz", -1},  // a display name, not an id
        {"", -1},
        {"Automatic", -1},
        {"1920x1080,60 ", -1},
        {"%s%n%x", -1},  // module text must not act as a format
        {longId, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        testing::internal::CaptureStdout();
        // Accepted ids must print nothing; the remaining cases expect a throw.
        if (c.index >= 0) {
            EXPECT_EQ(EDIDUtil::getFromId(c.id.c_str()), c.index);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            continue;
        }
        std::string what;
        try {
            EDIDUtil::getFromId(c.id.c_str());
        } catch (const std::invalid_argument& e) {
            what = e.what();
        }
        std::string expected = "Invalid argument passed to EDIDUtil::getFromId: '" + c.id + "'\n";
        // With the 300-character id the cut drops the closing quote and the newline; stdout and
        // the exception text must both equal the same cut string.
        expected.resize(std::min<size_t>(expected.size(), 255));  // cut to the 256-character buffer
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
        EXPECT_EQ(what, expected);
    }
}

}  // namespace
