// Which read a reply answers, as the pages ask it inside their handler: a reply to a read sent
// before a change of what it reports does not follow the change. The module answers in order;
// against a simulator on a real pseudo-terminal, reached through a port name of the test's own
// (a link), so that no other test's port shares its record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/orvadevice.h"
#include "tests/support/collector.h"
#include "tests/support/fake_ports.h"
#include "tests/support/module_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

struct Reply {
    int kind;
    Bytes payload;
    bool followsChange;
    bool operator==(const Reply& o) const {
        return kind == o.kind && payload == o.payload && followsChange == o.followsChange;
    }
};

std::ostream& operator<<(std::ostream& os, const Reply& r) {
    os << "{kind " << r.kind << (r.followsChange ? ", follows" : ", before") << ":";
    for (uint8_t b : r.payload) os << ' ' << int(b);
    return os << '}';
}

class AskingHandler : public ORVADevice::DataCallbackHandler, public sim::Collector<Reply> {
public:
    void onDataReceived(int kind, bool, const uint8_t* payload) override {
        const size_t size = kind == 0 ? 9 : kind == 3 ? 25 : 0;
        add({kind, Bytes(payload, payload + size), ORVADevice::replyFollowsChange()});
    }
};

template <size_t N>
Bytes bytesOf(const std::array<uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

Bytes analogBytes(int8_t hPhase, int8_t brightness) {
    _OrvaAnalogSettings s{};
    s.hPhase = hPhase;
    s.brightness = brightness;
    Bytes b(sizeof s);
    std::memcpy(b.data(), &s, sizeof s);
    return b;
}

class ReadOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        module.update([](sim::ModuleState& s) { sim::putRecord(s.analogSettings, _OrvaAnalogSettings{}); });
        ASSERT_TRUE(device.open());
        device.setDataCallbackHandler(&handler);
    }
    void TearDown() override { device.setDataCallbackHandler(nullptr); }

    // The change the cases make: H Phase -2, brightness 60.
    void change() { ASSERT_TRUE(device.setAnalogSettings(-2, 60, 0, 0, 0, 0, 0)); }

    sim::FakePorts ports;
    sim::ModuleSimulator module;
    ORVADevice device{strdup(ports.plug("ttyUSB0", module.portPath()).c_str())};
    AskingHandler handler;
};

// A read, the change, something between, then two reads: which replies follow the change.
enum class Between { nothing, reopened, anotherPort, pastTheBound };

struct ReadCase {
    const char* name;
    sim::ReplyFault fault;  // on the analog reads
    Between between;
    std::vector<bool> before;  // per reply: it holds the values from before the change
    std::vector<bool> follows;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadMatchingTest : public ReadOrderTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadMatchingTest, AReplyFollowsTheChangeOnlyWhenItAnswersALaterRead) {
    const ReadCase& c = GetParam();
    const Bytes beforeChange = analogBytes(0, 0);
    const Bytes afterChange = analogBytes(-2, 60);
    module.setFault('A', c.fault);

    ASSERT_TRUE(device.requestAnalogSettings());
    change();
    switch (c.between) {
    case Between::nothing:
        break;
    case Between::reopened:
        device.close();
        ASSERT_TRUE(device.open());
        break;
    case Between::anotherPort: {
        // Another module meanwhile owes nothing of this port's reads and knows of no change.
        sim::ModuleSimulator other;
        other.update([](sim::ModuleState& s) { sim::putRecord(s.analogSettings, _OrvaAnalogSettings{}); });
        ORVADevice otherDevice{strdup(ports.plug("ttyUSB1", other.portPath()).c_str())};
        device.close();
        ASSERT_TRUE(otherDevice.open());
        otherDevice.setDataCallbackHandler(&handler);
        ASSERT_TRUE(otherDevice.requestAnalogSettings());
        ASSERT_TRUE(handler.waitFor(1));
        EXPECT_EQ(handler.snapshot()[0], (Reply{0, beforeChange, true}));
        otherDevice.setDataCallbackHandler(nullptr);
        otherDevice.close();
        ASSERT_TRUE(device.open());
        break;
    }
    case Between::pastTheBound:
        std::this_thread::sleep_for(std::chrono::milliseconds(ORVA_READ_LOST_MS) + 500ms);
        break;
    }
    const size_t first = handler.snapshot().size();
    ASSERT_TRUE(device.requestAnalogSettings());
    ASSERT_TRUE(device.requestAnalogSettings());

    ASSERT_TRUE(handler.waitFor(first + c.follows.size()));
    const std::vector<Reply> got = handler.snapshot();
    ASSERT_EQ(got.size(), first + c.follows.size());
    for (size_t i = 0; i < c.follows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[first + i], (Reply{0, c.before[i] ? beforeChange : afterChange, c.follows[i]}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ReadMatchingTest,
    ::testing::Values(
        // Every read answered 700 ms late: the first reply answers the read from before the change.
        ReadCase{"InOrder", {0, -1, false, 700}, Between::nothing, {true, false, false}, {false, true, true}},
        // The first read's reply lost: the next one cannot be told from it, so it does not follow
        // the change; the one after it does.
        ReadCase{"ReplyLost", {0, 1, true}, Between::nothing, {false, false}, {false, true}},
        // The record stays with the port while it is closed, and while another one is open.
        ReadCase{"SamePortOpenedAgain", {0, -1, false, 1500}, Between::reopened, {true, false, false},
                 {false, true, true}},
        ReadCase{"AnotherPortBetween", {0, -1, false, 1500}, Between::anotherPort, {true, false, false},
                 {false, true, true}},
        // A read not answered within the bound counts as lost: the next reply follows the change.
        ReadCase{"LostReadPastTheBound", {0, 1, true}, Between::pastTheBound, {false, false}, {true, true}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Setting the EDID changes what the timing reply reports, setting the analog values what the
// analog reply does: each marks only its own reads.
TEST_F(ReadOrderTest, AChangeMarksOnlyTheReadsOfWhatItChanges) {
    struct Case {
        const char* name;
        bool edid;  // else the analog values
    };
    for (const Case& c : {Case{"EDID", true}, Case{"analog values", false}}) {
        SCOPED_TRACE(c.name);
        for (char letter : {'A', 'T'}) module.setFault(letter, {0, -1, false, 500});
        const size_t first = handler.snapshot().size();
        ASSERT_TRUE(device.requestAnalogSettings());
        ASSERT_TRUE(device.requestTimingInfo());
        if (c.edid) {
            ASSERT_TRUE(device.setEdid(24));
        } else {
            change();
        }
        ASSERT_TRUE(handler.waitFor(first + 2));
        module.clearFaults();
        // Read after the change: both follow it.
        ASSERT_TRUE(device.requestAnalogSettings());
        ASSERT_TRUE(device.requestTimingInfo());
        ASSERT_TRUE(handler.waitFor(first + 4));
        const std::vector<Reply> got = handler.snapshot();
        ASSERT_EQ(got.size(), first + 4);
        EXPECT_EQ(got[first].kind, 0);
        EXPECT_EQ(got[first].followsChange, c.edid);
        EXPECT_EQ(got[first + 1].kind, 3);
        EXPECT_EQ(got[first + 1].followsChange, !c.edid);
        EXPECT_EQ(got[first + 2].kind, 0);
        EXPECT_TRUE(got[first + 2].followsChange);
        EXPECT_EQ(got[first + 3].kind, 3);
        EXPECT_TRUE(got[first + 3].followsChange);
    }
}

}  // namespace
