// ORVADeviceManager over fake discovery trees whose ports lead to module simulators.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/orvadevicemanager.h"
#include "device/portlist.h"
#include "tests/support/collector.h"
#include "tests/support/module_sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tty class folder and a device folder in a temporary directory, set as discovery's roots.
class FakeTree {
public:
    // Each FakeTree makes its own folder from the mkdtemp pattern and points discovery at its tty
    // and dev folders. The path is copied into root before the local buffer goes out of scope. The
    // roots are set for the whole process, so whichever tree was built last is the one every later
    // scan reads.
    FakeTree() {
        char dir[] = "/tmp/orva-manager-XXXXXX";
        root = mkdtemp(dir);
        fs::create_directories(root / "sys/class/tty");
        fs::create_directories(root / "dev");
        orvaSetPortRoots((root / "sys/class/tty").c_str(), (root / "dev").c_str());
    }
    // Nulls go back to discovery before the folder is removed. The error_code overload of
    // remove_all keeps a failed removal from throwing out of a destructor.
    ~FakeTree() {
        orvaSetPortRoots(nullptr, nullptr);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A module's port: its tty uses the module driver and its device node leads to the simulator's
    // pty; without a simulator there is no node, so the port lists but does not open.
    void plug(const std::string& name, const sim::ModuleSimulator* module = nullptr) {
        // A port is the class entry ttyN holding device/driver, a link whose last component is
        // ftdi_sio. The portlist tests show ftdi_sio as the driver name that matches. The link is
        // relative and is never followed inside the temporary tree.
        fs::path tty = root / "sys/class/tty" / name;
        fs::create_directories(tty / "device");
        fs::create_symlink("../../../../bus/usb-serial/drivers/ftdi_sio", tty / "device/driver");
        // The dev node is a link to the simulator's pseudo-terminal, so opening <root>/dev/<name>
        // opens that simulator's line.
        if (module) fs::create_symlink(module->portPath(), root / "dev" / name);
    }
    // unplug is also used for names that were never plugged, or were plugged without a module.
    // remove_all and remove report a missing path by returning a count or false, not by throwing.
    void unplug(const std::string& name) {
        // The tty class entry is removed first and the dev node after it.
        fs::remove_all(root / "sys/class/tty" / name);
        fs::remove(root / "dev" / name);
    }
    // Discovery cannot read a tty class folder that is a plain file.
    void breakEnumeration() {
        // The tty folder becomes a one-byte regular file, so opening it as a directory fails
        // rather than listing nothing.
        fs::remove_all(root / "sys/class/tty");
        std::ofstream(root / "sys/class/tty").put('x');
    }

private:
    fs::path root;
};

// A null device prints as "-", as in the log line "L1 ttyUSB1>-". Only the file name is kept, so
// expectations do not depend on the temporary root.
std::string nameOf(const ORVADevice* device) {
    if (device == nullptr) return "-";
    return fs::path(device->getPort()).filename().string();
}

// One name per device, in the list's order, with "-" for a null entry.
std::vector<std::string> namesOf(const std::vector<ORVADevice*>& devices) {
    std::vector<std::string> names;
    for (const ORVADevice* d : devices) names.push_back(nameOf(d));
    return names;
}

// Writes what each listener hears into one log, so the order across listeners shows.
class Log {
public:
    // Listeners may be called from several threads, so every append and take holds the mutex.
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    // take swaps the lines out. Each check sees only what was heard since the previous take, and
    // tests call take() alone to drop the lines of a setup selection.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

class SelectionListener : public ORVADeviceManager::DeviceSelectionChangeListener {
public:
    SelectionListener(const char* name, Log& log) : name(name), log(log) {}
    // then runs after the line is logged. A test can use it to inspect the devices from inside a
    // notification, or to select another device from there.
    void onDeviceSelectionChanged(ORVADevice* previous, ORVADevice* current) override {
        log.add(name + " " + nameOf(previous) + ">" + nameOf(current));
        if (then) then(previous, current);
    }
    // then is empty by default, so a listener only logs until a test sets it.
    std::function<void(ORVADevice*, ORVADevice*)> then;

private:
    std::string name;
    Log& log;
};

class ListListener : public ORVADeviceManager::DeviceListChangeListener {
public:
    explicit ListListener(Log& log) : log(log) {}
    // Each list change becomes one line, "list" followed by the port names in the order the
    // manager passes them.
    void onDeviceListChanged(std::vector<ORVADevice*>& devices) override {
        std::string line = "list";
        for (const std::string& n : namesOf(devices)) line += " " + n;
        log.add(line);
    }

private:
    Log& log;
};

class RecordingHandler : public ORVADevice::DataCallbackHandler, public sim::Collector<int> {
public:
    // Only the kind of each reply is kept; the payload is ignored.
    void onDataReceived(int kind, bool, const uint8_t*) override { add(kind); }
};

class ManagerTest : public ::testing::Test {
protected:
    // Members are built in declaration order and destroyed in reverse. The tree, which sets
    // discovery's roots, therefore exists before the manager and outlives it.
    Log log;
    FakeTree tree;
    ORVADeviceManager manager;
    ListListener listListener{log};

    std::vector<std::string> listed() {
        // The names are copied while the list is locked, before unlockDevices, because lockDevices
        // hands out a reference to the manager's own vector.
        std::vector<std::string> names = namesOf(manager.lockDevices());
        manager.unlockDevices();
        return names;
    }
    ORVADevice* device(const std::string& name) {
        ORVADevice* found = nullptr;
        // On a duplicate name the last match wins. A returned pointer stays usable only while the
        // manager keeps that device.
        for (ORVADevice* d : manager.lockDevices())
            if (nameOf(d) == name) found = d;
        manager.unlockDevices();
        return found;
    }
};

// Each case builds a new tree and manager and scans the before ports, then scans again after
// replugging. The expected orders match appending new ports and then filling each gap, from the
// back, with the last entry. For example, 1,2,3 to 1,3,4 appends 4 to get 1,2,3,4, then moves 4
// into the gap left by 2, giving 1,4,3.
TEST(ManagerRescan, KeepsTheListInStepWithThePorts) {
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::vector<std::string> after;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"first scan", {}, {"ttyUSB0", "ttyUSB1"}, {"ttyUSB0", "ttyUSB1"}},
        {"same ports", {"ttyUSB1", "ttyUSB2"}, {"ttyUSB1", "ttyUSB2"}, {"ttyUSB1", "ttyUSB2"}},
        {"B gone, D new", {"ttyUSB1", "ttyUSB2", "ttyUSB3"}, {"ttyUSB1", "ttyUSB3", "ttyUSB4"},
         {"ttyUSB1", "ttyUSB4", "ttyUSB3"}},
        {"only C stays, F new", {"ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB5"}, {"ttyUSB3", "ttyUSB6"},
         {"ttyUSB3", "ttyUSB6"}},
        {"letter case", {"ttyUSB0"}, {"ttyusb0"}, {"ttyusb0"}},
        {"all gone", {"ttyUSB1", "ttyUSB2"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A FakeTree per case also resets the roots at the end of the iteration, before the next
        // case's tree sets new ones.
        FakeTree tree;
        ORVADeviceManager manager;
        Log log;
        ListListener listener(log);
        // No simulator is given, so these ports list but never open; this test only looks at the
        // list.
        for (const std::string& n : c.before) tree.plug(n);
        manager.refreshDevices();
        // The listener is added after the first scan, so only the second scan's notification is
        // heard.
        manager.addDeviceListChangeListener(&listener);
        std::map<std::string, ORVADevice*> kept;
        for (ORVADevice* d : manager.lockDevices()) kept[nameOf(d)] = d;
        manager.unlockDevices();

        // Every before port is unplugged, even the ones in after. A port in both is plugged again
        // under the same name, and the scan must treat it as the same port.
        for (const std::string& n : c.before) tree.unplug(n);
        for (const std::string& n : c.after) tree.plug(n);
        manager.refreshDevices();

        std::vector<ORVADevice*> now = manager.lockDevices();
        manager.unlockDevices();
        EXPECT_EQ(namesOf(now), c.expected);
        // A port present in both scans must still be the same ORVADevice object, not a new one
        // made under that name.
        for (ORVADevice* d : now) {
            auto it = kept.find(nameOf(d));
            if (it != kept.end()) {
                EXPECT_EQ(it->second, d) << "a kept port keeps its device";
            }
        }
        // "letter case" counts as a change: ttyUSB0 and ttyusb0 differ, so the expected result is
        // one list line with the new name.
        bool changed = c.before != c.after;
        std::vector<std::string> heard = log.take();
        // A changed port set must give exactly one list notification, carrying the final list; an
        // unchanged set gives none.
        if (changed) {
            std::string line = "list";
            for (const std::string& n : c.expected) line += " " + n;
            EXPECT_EQ(heard, std::vector<std::string>{line});
        } else {
            EXPECT_TRUE(heard.empty());
        }
    }
}

// When the tty folder cannot be read, the rescan must keep the same device pointers in the same
// order and notify no listener.
TEST_F(ManagerTest, AFailedEnumerationChangesNothing) {
    tree.plug("ttyUSB1");
    tree.plug("ttyUSB2");
    manager.refreshDevices();
    manager.addDeviceListChangeListener(&listListener);
    std::vector<ORVADevice*> before = manager.lockDevices();
    manager.unlockDevices();

    tree.breakEnumeration();
    manager.refreshDevices();
    std::vector<ORVADevice*> after = manager.lockDevices();
    manager.unlockDevices();
    EXPECT_EQ(after, before);
    EXPECT_TRUE(log.take().empty());
}

// Three modules on ttyUSB1..3 and a port that does not open on ttyUSB9; listeners L1, L2, L3.
class SelectionTest : public ManagerTest {
protected:
    // One simulator each for ttyUSB1 to ttyUSB3. ttyUSB9 is plugged with no simulator, so it has
    // no dev node and its open fails.
    sim::ModuleSimulator modules[3];
    SelectionListener l1{"L1", log}, l2{"L2", log}, l3{"L3", log};

    void SetUp() override {
        // The three modules are plugged before the first scan, and the listeners are added after
        // it, so no test starts with setup lines in the log.
        for (int i = 0; i < 3; ++i) tree.plug("ttyUSB" + std::to_string(i + 1), &modules[i]);
        tree.plug("ttyUSB9");
        manager.refreshDevices();
        manager.addDeviceListChangeListener(&listListener);
        manager.addDeviceSelectionChangeListener(&l1);
        manager.addDeviceSelectionChangeListener(&l2);
        manager.addDeviceSelectionChangeListener(&l3);
        // The first scan lists the ports in natural name order.
        ASSERT_EQ(listed(), (std::vector<std::string>{"ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB9"}));
    }
};

// Selecting null with nothing selected, and selecting the device already selected, both return
// true. Neither notifies anyone, and neither closes the open device.
TEST_F(SelectionTest, SelectingTheSelectedDeviceOrNoneAgainDoesNothing) {
    EXPECT_TRUE(manager.selectDevice(nullptr));
    EXPECT_TRUE(log.take().empty());

    ASSERT_TRUE(manager.selectDevice(device("ttyUSB1")));
    // Drops the three lines of the first selection so that the next check sees only what
    // reselection adds.
    log.take();
    EXPECT_TRUE(manager.selectDevice(device("ttyUSB1")));
    EXPECT_TRUE(log.take().empty());
    EXPECT_TRUE(device("ttyUSB1")->requestStatus(false));  // still open
}

TEST_F(SelectionTest, ADeviceNotInTheListIsRefused) {
    ASSERT_TRUE(manager.selectDevice(device("ttyUSB1")));
    log.take();
    // stranger opens the same pseudo-terminal path as ttyUSB2 but is not an object from the list.
    // It is refused, and the selection and log stay unchanged.
    ORVADevice stranger(strdup(modules[1].portPath().c_str()));
    EXPECT_FALSE(manager.selectDevice(&stranger));
    EXPECT_EQ(manager.getSelectedDevice(), device("ttyUSB1"));
    EXPECT_TRUE(log.take().empty());
    EXPECT_TRUE(device("ttyUSB1")->requestStatus(false));
}

TEST_F(SelectionTest, SwitchingClosesThePreviousThenOpensTheNext) {
    ORVADevice* a = device("ttyUSB1");
    ORVADevice* b = device("ttyUSB2");
    ASSERT_TRUE(manager.selectDevice(a));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"L1 ->ttyUSB1", "L2 ->ttyUSB1", "L3 ->ttyUSB1"}));

    bool aWasClosed = false;
    // L1 runs during the notification of the switch. A failing request on a at that moment shows
    // that a was closed before any listener heard of the change.
    l1.then = [&](ORVADevice*, ORVADevice*) { aWasClosed = !a->requestTimingInfo(); };
    RecordingHandler handler;
    // The handler is attached before the selection, and the status reply after the switch must
    // still reach it.
    b->setDataCallbackHandler(&handler);
    EXPECT_TRUE(manager.selectDevice(b));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"L1 ttyUSB1>ttyUSB2", "L2 ttyUSB1>ttyUSB2", "L3 ttyUSB1>ttyUSB2"}));
    EXPECT_TRUE(aWasClosed);
    EXPECT_EQ(manager.getSelectedDevice(), b);

    // B speaks on the one connection of the process: replies and exchanges work.
    EXPECT_TRUE(b->requestStatus(true));
    EXPECT_TRUE(handler.waitFor(1));
    EXPECT_TRUE(b->removeCustomTiming(1));
    // No timing frame may reach module A, which shows that the request made from the listener was
    // refused before it reached the line.
    for (const auto& f : modules[0].frames()) EXPECT_NE(f.letter(), 'T') << "A was closed before the listeners";
}

TEST_F(SelectionTest, SelectingNoneClosesTheSelectedDevice) {
    ORVADevice* a = device("ttyUSB1");
    ASSERT_TRUE(manager.selectDevice(a));
    log.take();
    EXPECT_TRUE(manager.selectDevice(nullptr));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"L1 ttyUSB1>-", "L2 ttyUSB1>-", "L3 ttyUSB1>-"}));
    EXPECT_EQ(manager.getSelectedDevice(), nullptr);
    // After deselection the previous device is closed, so its requests fail.
    EXPECT_FALSE(a->requestStatus(false));
}

TEST_F(SelectionTest, AFailedOpenLeavesNothingSelected) {
    ORVADevice* a = device("ttyUSB1");
    ASSERT_TRUE(manager.selectDevice(a));
    log.take();
    // The open of ttyUSB9 fails after ttyUSB1 was already closed. Listeners hear ttyUSB1>-, the
    // call returns false and nothing is selected.
    EXPECT_FALSE(manager.selectDevice(device("ttyUSB9")));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"L1 ttyUSB1>-", "L2 ttyUSB1>-", "L3 ttyUSB1>-"}));
    EXPECT_EQ(manager.getSelectedDevice(), nullptr);
    EXPECT_FALSE(a->requestStatus(false));

    // With nothing selected before, a failed open tells nobody.
    EXPECT_FALSE(manager.selectDevice(device("ttyUSB9")));
    EXPECT_TRUE(log.take().empty());
    // The failed opens left the connection free, so ttyUSB2 still opens.
    EXPECT_TRUE(manager.selectDevice(device("ttyUSB2")));
}

TEST_F(SelectionTest, AListenerThatSelectsAnotherDeviceCutsTheFirstNotificationShort) {
    ORVADevice* a = device("ttyUSB1");
    ORVADevice* b = device("ttyUSB2");
    ORVADevice* c = device("ttyUSB3");
    ASSERT_TRUE(manager.selectDevice(a));
    log.take();
    // L2 selects c while the b notification is still in progress. L3 then never hears
    // ttyUSB1>ttyUSB2, only the nested change ttyUSB2>ttyUSB3, and the outer call returns false
    // because its choice was replaced.
    l2.then = [&](ORVADevice*, ORVADevice* current) {
        if (current == b) {
            EXPECT_TRUE(manager.selectDevice(c));
        }
    };
    EXPECT_FALSE(manager.selectDevice(b));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"L1 ttyUSB1>ttyUSB2", "L2 ttyUSB1>ttyUSB2", "L1 ttyUSB2>ttyUSB3",
                                                    "L2 ttyUSB2>ttyUSB3", "L3 ttyUSB2>ttyUSB3"}));
    EXPECT_EQ(manager.getSelectedDevice(), c);
    // b was closed by the nested switch, and c is the one talking.
    EXPECT_FALSE(b->requestStatus(false));
    EXPECT_TRUE(c->removeCustomTiming(0));
}

TEST_F(SelectionTest, UnpluggingTheSelectedDeviceDeselectsItBeforeItGoes) {
    ORVADevice* a = device("ttyUSB1");
    ASSERT_TRUE(manager.selectDevice(a));
    log.take();
    // During the deselection notification the device has already left the list, which now reads
    // 9,2,3 with ttyUSB9 moved into its slot. The pointer is still valid, and its requests fail.
    l1.then = [&](ORVADevice* previous, ORVADevice*) {
        // Still alive but out of the list while the listeners hear of it.
        EXPECT_EQ(nameOf(previous), "ttyUSB1");
        EXPECT_FALSE(previous->requestStatus(false));
        EXPECT_EQ(listed(), (std::vector<std::string>{"ttyUSB9", "ttyUSB2", "ttyUSB3"}));
    };
    // The module hangs up before its port disappears from discovery, as on a real unplug.
    modules[0].hangUp();
    tree.unplug("ttyUSB1");
    manager.refreshDevices();
    // All selection notifications come before the list notification.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"L1 ttyUSB1>-", "L2 ttyUSB1>-", "L3 ttyUSB1>-",
                                                    "list ttyUSB9 ttyUSB2 ttyUSB3"}));
    EXPECT_EQ(manager.getSelectedDevice(), nullptr);
    l1.then = nullptr;
    EXPECT_TRUE(manager.selectDevice(device("ttyUSB2")));
    EXPECT_TRUE(device("ttyUSB2")->removeCustomTiming(3));
}

// A user of the selected device (a page on the GUI thread, a worker) sends request after request
// while a rescan on another thread finds the module gone: the device leaves the list and the
// selection at once, its requests fail without reaching the line, and it is freed only when its
// user lets go.
TEST_F(SelectionTest, AHeldDeviceOutlivesTheRescanThatRemovesIt) {
    ASSERT_TRUE(manager.selectDevice(device("ttyUSB1")));
    log.take();
    // The shared_ptr keeps ttyUSB1 alive past the rescan, as a page or worker holding it would.
    std::shared_ptr<ORVADevice> held = manager.holdSelectedDevice();
    ASSERT_EQ(nameOf(held.get()), "ttyUSB1");

    std::atomic<bool> rescanned{false};
    std::thread poll([&] {
        // Unplugged as far as discovery goes; the module itself still listens.
        EXPECT_TRUE(modules[0].waitForFrames(1, 5s));
        tree.unplug("ttyUSB1");
        manager.refreshDevices();
        rescanned = true;
    });
    // Stderr is captured and thrown away to hide whatever the failing requests print once the
    // device is removed.
    testing::internal::CaptureStderr();
    int sent = 0;
    while (!rescanned) sent += held->requestStatus(sent % 2 == 0) ? 1 : 0;
    poll.join();
    // The frame count is taken after the rescan. The two requests below must fail and leave it
    // unchanged.
    const size_t framesBefore = modules[0].frames().size();
    EXPECT_FALSE(held->requestStatus(false));
    EXPECT_FALSE(held->removeCustomTiming(1));
    testing::internal::GetCapturedStderr();

    EXPECT_GE(sent, 1);
    EXPECT_EQ(modules[0].frames().size(), framesBefore);
    EXPECT_EQ(manager.getSelectedDevice(), nullptr);
    EXPECT_EQ(manager.holdSelectedDevice(), nullptr);
    EXPECT_EQ(listed(), (std::vector<std::string>{"ttyUSB9", "ttyUSB2", "ttyUSB3"}));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"L1 ttyUSB1>-", "L2 ttyUSB1>-", "L3 ttyUSB1>-",
                                                    "list ttyUSB9 ttyUSB2 ttyUSB3"}));
    // A use count of 1 means the manager dropped every reference of its own, so only held keeps
    // the device alive.
    EXPECT_EQ(held.use_count(), 1) << "freed when its user lets go";
    held.reset();

    // The connection is free for the next selection.
    ASSERT_TRUE(manager.selectDevice(device("ttyUSB2")));
    EXPECT_TRUE(device("ttyUSB2")->removeCustomTiming(3));
}

TEST_F(SelectionTest, DestroyingTheManagerClosesTheSelectedDeviceAndTellsNobody) {
    // A second manager over the same tree selects ttyUSB2, which opens the same pseudo-terminal
    // the first manager's ttyUSB2 will later open.
    auto other = std::make_unique<ORVADeviceManager>();
    SelectionListener listener("M", log);
    other->refreshDevices();
    other->addDeviceSelectionChangeListener(&listener);
    ORVADevice* b = nullptr;
    for (ORVADevice* d : other->lockDevices())
        if (nameOf(d) == "ttyUSB2") b = d;
    other->unlockDevices();
    ASSERT_TRUE(other->selectDevice(b));
    log.take();
    // Destroying it with ttyUSB2 selected must notify no listener. The first manager opening
    // ttyUSB2 afterwards shows that the connection was closed.
    other.reset();
    EXPECT_TRUE(log.take().empty());
    // The connection is free again: another device opens and talks.
    ASSERT_TRUE(manager.selectDevice(device("ttyUSB2")));
    EXPECT_TRUE(device("ttyUSB2")->removeCustomTiming(2));
}

// Rescans with modules coming and going, selections, unsolicited replies and handler changes on
// several threads at once. As in the main window, a recursive selection lock keeps rescans and
// selections apart; the poll thread's requests run outside it.
TEST(ManagerConcurrency, RescansSelectionsRepliesAndHandlerChanges) {
    struct CountingHandler : ORVADevice::DataCallbackHandler {
        std::atomic<int> calls{0};
        void onDataReceived(int, bool, const uint8_t*) override { ++calls; }
    } handlers[2];
    sim::ModuleSimulator modules[3];
    FakeTree tree;
    ORVADeviceManager manager;
    struct CountingListeners : ORVADeviceManager::DeviceListChangeListener,
                               ORVADeviceManager::DeviceSelectionChangeListener {
        std::atomic<int> lists{0}, selections{0};
        void onDeviceListChanged(std::vector<ORVADevice*>&) override { ++lists; }
        void onDeviceSelectionChanged(ORVADevice*, ORVADevice*) override { ++selections; }
    } listeners;
    manager.addDeviceListChangeListener(&listeners);
    manager.addDeviceSelectionChangeListener(&listeners);
    // The lock is recursive, so a thread that holds it can take it again.
    std::recursive_mutex selectionLock;
    for (int i = 0; i < 3; ++i) tree.plug("ttyUSB" + std::to_string(i + 1), &modules[i]);
    manager.refreshDevices();

    std::atomic<bool> stop{false};
    std::atomic<int> pollCycles{0}, picks{0}, handlerChanges{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the poll thread
        for (int cycle = 0; !stop; ++cycle) {
            // The poll thread alternates between unplugging and plugging ttyUSB3, so every other
            // scan removes or adds a port. The selected device may vanish in any cycle.
            if (cycle % 2 == 0)
                tree.unplug("ttyUSB3");
            else
                tree.plug("ttyUSB3", &modules[2]);
            ORVADevice* before;
            ORVADevice* after;
            {
                std::lock_guard<std::recursive_mutex> lock(selectionLock);
                before = manager.getSelectedDevice();
                manager.refreshDevices();
                after = manager.getSelectedDevice();
            }
            // A status request is sent only when the refresh left the same device selected. It
            // runs outside the lock, so it can overlap picks and handler changes.
            if (after != nullptr && after == before) after->requestStatus(cycle % 3 == 0);
            ++pollCycles;
            std::this_thread::sleep_for(5ms);
        }
    });
    threads.emplace_back([&] {  // the user picking devices
        std::mt19937 random(1);
        while (!stop) {
            {
                std::lock_guard<std::recursive_mutex> lock(selectionLock);
                std::vector<ORVADevice*>& devices = manager.lockDevices();
                // The pick ranges over the list plus one extra slot. With four devices, values 0
                // to 3 pick a device and 4 picks none, so deselection happens too.
                size_t pick = random() % (devices.size() + 1);
                ORVADevice* device = pick < devices.size() ? devices[pick] : nullptr;
                manager.unlockDevices();
                manager.selectDevice(device);
            }
            ++picks;
            std::this_thread::sleep_for(2ms);
        }
    });
    threads.emplace_back([&] {  // pages attaching and detaching themselves
        std::mt19937 random(2);
        while (!stop) {
            {
                std::lock_guard<std::recursive_mutex> lock(selectionLock);
                ORVADevice* device = manager.getSelectedDevice();
                unsigned pick = random() % 3;
                // pick 0 or 1 attaches that handler and pick 2 detaches, so about a third of the
                // changes leave no handler.
                if (device) device->setDataCallbackHandler(pick < 2 ? &handlers[pick] : nullptr);
            }
            ++handlerChanges;
            std::this_thread::sleep_for(1ms);
        }
    });
    threads.emplace_back([&] {  // the modules talking
        // Each module keeps sending an unsolicited 33-byte message of kind 5 every millisecond, so
        // replies arrive while handlers and selections change.
        std::vector<uint8_t> status(33, 0);
        status[0] = 's';
        while (!stop) {
            for (auto& m : modules) m.sendMessage(5, status);
            std::this_thread::sleep_for(1ms);
        }
    });
    // Enough rounds of each to overlap many times, however slow the machine.
    auto start = std::chrono::steady_clock::now();
    // The threads stop once every counter has reached its minimum, or after 60 s. The 60 s bound
    // keeps a slow machine from hanging the test, and the EXPECT below then reports the shortfall.
    while ((pollCycles < 30 || picks < 100 || handlerChanges < 100) && std::chrono::steady_clock::now() - start < 60s)
        std::this_thread::sleep_for(10ms);
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_GE(pollCycles.load(), 30);
    EXPECT_GT(listeners.lists.load(), 1);
    EXPECT_GT(listeners.selections.load(), 1);

    // Still sound afterwards: a selected module answers its handler.
    tree.unplug("ttyUSB3");
    tree.plug("ttyUSB3", &modules[2]);
    manager.refreshDevices();
    // All three modules are plugged, so the list is not empty and front() is defined.
    ORVADevice* first = manager.lockDevices().front();
    manager.unlockDevices();
    ASSERT_TRUE(manager.selectDevice(first));
    int before = handlers[0].calls;
    first->setDataCallbackHandler(&handlers[0]);
    EXPECT_TRUE(first->removeCustomTiming(4));
    EXPECT_TRUE(first->requestStatus(false));
    // Waits at most 500 × 10 ms = 5 s for at least one more handler call.
    for (int i = 0; i < 500 && handlers[0].calls == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(handlers[0].calls.load(), before);
}

}  // namespace
