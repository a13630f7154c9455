// Port discovery over small fake sysfs trees built in a temporary folder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device/portlist.h"

namespace fs = std::filesystem;

namespace {

// linked puts the real folder under sys/devices/virtual and makes the class entry a link to it. A
// driver of nullptr makes no device folder at all.
struct Tty {
    std::string name;
    const char* driver;  // null: no device; "": a device bound to no driver
    bool linked = false; // the class entry is a link into a devices folder, as in sysfs
};

struct Listing {
    // failed is set only when orvaListPorts returns null, not for an empty list.
    bool failed = false;  // null result
    std::vector<std::string> ports;
    std::string printed;
};

// One tree: <root>/sys/class/tty and <root>/dev.
class FakeTree {
public:
    // Makes <root>/sys/class/tty and <root>/dev. Different roots keep cases apart.
    explicit FakeTree(const fs::path& root) : root(root) {
        fs::create_directories(ttyDir());
        fs::create_directories(devDir());
    }

    fs::path ttyDir() const { return root / "sys/class/tty"; }
    fs::path devDir() const { return root / "dev"; }

    void add(const Tty& tty) {
        fs::path dir = ttyDir() / tty.name;
        if (tty.linked) {
            // For a linked tty the device folder and driver link are built inside the real folder,
            // reached through the class link.
            fs::path real = root / "sys/devices/virtual" / tty.name;
            fs::create_directories(real);
            fs::create_symlink(real, dir);
            dir = real;
        } else {
            fs::create_directories(dir);
        }
        if (tty.driver) {
            fs::create_directories(dir / "device");
            // The relative link ends in the driver's name. An empty driver leaves device/ with no
            // driver link.
            if (*tty.driver) fs::create_symlink(std::string("../../../bus/usb-serial/drivers/") + tty.driver, dir / "device/driver");
        }
        // Every tty gets a dev node, even one without a device folder. Any port left out of the
        // listing is therefore left out because of its class entry, not a missing node.
        std::ofstream(devDir() / tty.name).put('\n');
    }

    // Sets the roots for the whole process; the last use() wins.
    void use() const { orvaSetPortRoots(ttyDir().c_str(), devDir().c_str()); }

private:
    fs::path root;
};

// The listing's stdout is captured so its printed lines can be checked. The array is
// null-terminated, and each string and the array are released with free.
Listing listPorts() {
    Listing listing;
    testing::internal::CaptureStdout();
    char** ports = orvaListPorts();
    listing.printed = testing::internal::GetCapturedStdout();
    listing.failed = ports == nullptr;
    if (ports) {
        for (char** p = ports; *p; ++p) {
            listing.ports.push_back(*p);
            free(*p);
        }
        free(ports);
    }
    return listing;
}

class PortList : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, and the result is copied into tmp before the
        // buffer goes out of scope.
        char pattern[] = "/tmp/orva-ports-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
    }
    void TearDown() override {
        // The default roots are restored before the folder goes, so no later test scans a deleted
        // tree.
        orvaSetPortRoots(nullptr, nullptr);
        fs::remove_all(tmp);
    }

    fs::path tmp;
};

// Splits "Found device <driver>: <port> <result>" lines; the result is 0 for a match.
struct Line {
    std::string driver;
    std::string port;
    bool match;
    bool operator==(const Line& o) const { return driver == o.driver && port == o.port && match == o.match; }
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "{" << l.driver << ", " << l.port << ", " << (l.match ? "match" : "no match") << "}";
}

// Each line must end in a newline. The driver lies between the prefix and the first ": ", the port
// runs from there to the last blank, and the number follows. For example, "Found device ftdi_sio:
// /t/dev/ttyUSB0 0" gives {ftdi_sio, /t/dev/ttyUSB0, match}.
std::vector<Line> parseLines(const std::string& printed) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < printed.size()) {
        size_t end = printed.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "unterminated line";
        if (end == std::string::npos) break;
        std::string line = printed.substr(start, end - start);
        start = end + 1;
        const std::string prefix = "Found device ";
        size_t colon = line.find(": ");
        size_t lastBlank = line.rfind(' ');
        // lastBlank <= colon rejects a line with no blank after the colon, which would leave no
        // result number.
        if (line.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos || lastBlank <= colon) {
            ADD_FAILURE() << "unexpected line: " << line;
            continue;
        }
        std::string number = line.substr(lastBlank + 1);
        char* rest = nullptr;
        long result = strtol(number.c_str(), &rest, 10);
        // strtol must use up the whole field, so a result like "0x" or an empty field fails.
        EXPECT_TRUE(!number.empty() && *rest == 0) << line;
        lines.push_back({line.substr(prefix.size(), colon - prefix.size()),
                         line.substr(colon + 2, lastBlank - colon - 2), result == 0});
    }
    return lines;
}

TEST_F(PortList, FakeTrees) {
    const struct {
        const char* title;
        std::vector<Tty> ttys;
        std::vector<std::string> ports;  // tty names, in the expected order
        std::vector<Line> printed;       // ports as tty names
    } cases[] = {
        {"a module beside another driver",
         {{"ttyUSB0", "ftdi_sio"}, {"ttyS0", "serial8250"}},
         {"ttyUSB0"},
         {{"serial8250", "ttyS0", false}, {"ftdi_sio", "ttyUSB0", true}}},
        {"ttys without a device are not printed",
         {{"tty0", nullptr}, {"ptmx", nullptr}, {"ttyUSB0", "ftdi_sio"}},
         {"ttyUSB0"},
         {{"ftdi_sio", "ttyUSB0", true}}},
        {"only the module driver's exact name matches",
         {{"ttyUSB0", "FTDI_SIO"}, {"ttyUSB1", "ftdi_sio2"}, {"ttyACM0", "cdc_acm"}, {"ttyUSB2", ""}},
         {},
         {{"cdc_acm", "ttyACM0", false}, {"FTDI_SIO", "ttyUSB0", false}, {"ftdi_sio2", "ttyUSB1", false},
          {"", "ttyUSB2", false}}},
        {"modules in natural name order",
         {{"ttyUSB10", "ftdi_sio"}, {"ttyUSB2", "ftdi_sio"}, {"ttyUSB1", "ftdi_sio"}},
         {"ttyUSB1", "ttyUSB2", "ttyUSB10"},
         {{"ftdi_sio", "ttyUSB1", true}, {"ftdi_sio", "ttyUSB2", true}, {"ftdi_sio", "ttyUSB10", true}}},
        {"class entries that are links, as in sysfs",
         {{"ttyUSB3", "ftdi_sio", true}, {"tty1", nullptr, true}},
         {"ttyUSB3"},
         {{"ftdi_sio", "ttyUSB3", true}}},
        {"no ttys", {}, {}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case gets its own subfolder, tmp/0, tmp/1 and so on, so entries from earlier cases
        // never show up.
        FakeTree tree(tmp / std::to_string(n++));
        for (const Tty& tty : c.ttys) tree.add(tty);
        tree.use();
        // Ports are expected as dev-root paths. The tables hold bare tty names and get this prefix
        // added below.
        const std::string dev = tree.devDir().string() + "/";

        Listing listing = listPorts();
        ASSERT_FALSE(listing.failed);
        std::vector<std::string> expectedPorts;
        // Only ftdi_sio ports are returned, in natural name order, so ttyUSB10 comes after
        // ttyUSB2. Other drivers, an empty driver included, are only printed, with result not 0.
        for (const auto& name : c.ports) expectedPorts.push_back(dev + name);
        EXPECT_EQ(listing.ports, expectedPorts);
        std::vector<Line> expectedLines = c.printed;
        for (auto& line : expectedLines) line.port = dev + line.port;
        EXPECT_EQ(parseLines(listing.printed), expectedLines);
    }
}

TEST_F(PortList, MissingRootGivesEmptyList) {
    // Neither root exists. The listing is empty rather than null, and nothing is printed.
    orvaSetPortRoots((tmp / "sys/class/tty").c_str(), (tmp / "dev").c_str());
    Listing listing = listPorts();
    EXPECT_FALSE(listing.failed);
    EXPECT_TRUE(listing.ports.empty());
    EXPECT_EQ(listing.printed, "");
}

// Tests run as root, where permissions do not stop opendir; a root that is a regular file does.
TEST_F(PortList, UnreadableRootFails) {
    fs::path file = tmp / "tty";
    std::ofstream(file).put('\n');
    // A tty root that is a regular file must give null and print one error line.
    orvaSetPortRoots(file.c_str(), (tmp / "dev").c_str());
    Listing listing = listPorts();
    EXPECT_TRUE(listing.failed);
    EXPECT_EQ(listing.printed, "Error opening key.\n");
}

TEST_F(PortList, NullRootsRestoreTheRealOnes) {
    FakeTree tree(tmp);
    tree.add({"ttyUSB0", "ftdi_sio"});
    const std::string fakePort = tree.devDir().string() + "/ttyUSB0";

    // With only the tty root set and a null dev root, the port keeps its fake tty name but is
    // placed under /dev.
    orvaSetPortRoots(tree.ttyDir().c_str(), nullptr);
    EXPECT_EQ(listPorts().ports, std::vector<std::string>{"/dev/ttyUSB0"});

    tree.use();
    EXPECT_EQ(listPorts().ports, std::vector<std::string>{fakePort});

    orvaSetPortRoots(nullptr, nullptr);
    Listing real = listPorts();  // whatever this machine has attached
    ASSERT_FALSE(real.failed);
    // The real tree may hold anything, so only the /dev/ prefix is checked.
    for (const auto& port : real.ports) EXPECT_EQ(port.rfind("/dev/", 0), 0u) << port;
}

// A rescan on one thread while another moves the roots sees one whole tree or the other.
TEST_F(PortList, RescansWhileRootsMove) {
    FakeTree a(tmp / "a"), b(tmp / "b");
    a.add({"ttyUSB0", "ftdi_sio"});
    b.add({"ttyUSB1", "ftdi_sio"});
    b.add({"ttyUSB2", "ftdi_sio"});
    const std::vector<std::string> fromA = {a.devDir().string() + "/ttyUSB0"};
    const std::vector<std::string> fromB = {b.devDir().string() + "/ttyUSB1", b.devDir().string() + "/ttyUSB2"};
    a.use();

    testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    // The mover keeps swapping the roots between trees a and b until the scans are done.
    std::thread mover([&] {
        for (int i = 0; !done; ++i) (i % 2 ? a : b).use();
    });
    std::vector<std::vector<std::string>> seen;
    bool failed = false;
    for (int i = 0; i < 200; ++i) {
        char** ports = orvaListPorts();
        if (!ports) {
            failed = true;
            continue;
        }
        std::vector<std::string> names;
        for (char** p = ports; *p; ++p) {
            names.push_back(*p);
            free(*p);
        }
        free(ports);
        seen.push_back(names);
    }
    done = true;
    mover.join();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(failed);
    // Each of the 200 scans must equal exactly one tree's list; a mix such as a's dev folder with
    // b's names fails.
    for (const auto& names : seen) EXPECT_TRUE(names == fromA || names == fromB);
}

}  // namespace
