// Opening and closing a connection: a module that hangs up, a close while the reader waits,
// and a connection opened after either.
#include <dirent.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <set>
#include <thread>

#include "tests/device/orva_fixture.h"
#include "tests/support/thread_state.h"

namespace orvatest {
namespace {

std::set<std::string> threadIds() {
    std::set<std::string> ids;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(dir);
    return ids;
}

bool threadGone(const std::string& tid, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    struct stat st;
    while (stat(("/proc/self/task/" + tid).c_str(), &st) == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs `work` on its own thread; false when it has not finished within the time-out (then the
// thread is left behind, so that the test fails instead of hanging).
bool finishes(std::function<void()> work, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([work, done] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(timeout) == std::future_status::ready;
}

int readChunk(OrvaHandle h, uint8_t* rsp, uint32_t timeoutMs = 5000) {
    const uint8_t req[] = {'E', 48, 0, 0};
    return orvaTransact(h, ORVA_ADDR_TX, ORVA_CHANNEL_PROM, ORVA_FLAG_ACK, req, sizeof(req), rsp, 52, timeoutMs);
}

// A new connection works: its reader's start hook found the previous reader's stop hook run
// (the hooks stop the program when they do not come in pairs).
void expectWorkingConnection(const sim::ModuleSimulator& module) {
    const OrvaHandle h = orvaInit(module.portPath().c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t rsp[52];
    EXPECT_EQ(readChunk(h, rsp), 52);
    orvaClose(h);
}

TEST(OrvaConnectionLife, HangUpEndsTheReaderAndNothingHangs) {
    auto module = std::make_unique<sim::ModuleSimulator>();
    const auto before = threadIds();
    const OrvaHandle h = orvaInit(module->portPath().c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::string> started;
    for (const auto& id : threadIds())
        if (!before.count(id)) started.push_back(id);
    ASSERT_EQ(started.size(), 1u) << "the reader thread";
    uint8_t rsp[52];
    ASSERT_EQ(readChunk(h, rsp), 52);

    module->hangUp();
    EXPECT_TRUE(threadGone(started[0], 5s)) << "the reader thread still runs";

    int exchange = 0;
    int send = 0;
    ASSERT_TRUE(finishes(
        [&] {
            exchange = readChunk(h, rsp, 200);
            const uint8_t status[] = {'S'};
            send = orvaSendMessage(h, ORVA_ADDR_TX, ORVA_CHANNEL_CONTROL, ORVA_FLAG_ACK, status, 1, 0);
            orvaClose(h);
        },
        10s));
    EXPECT_EQ(exchange, -1);  // the write fails: no wait
    EXPECT_EQ(send, -1);

    module.reset();
    sim::ModuleSimulator replugged;
    expectWorkingConnection(replugged);
}

TEST(OrvaConnectionLife, CloseWhileTheReaderWaitsReturnsPromptly) {
    sim::ModuleSimulator module;
    const std::set<pid_t> before = sim::threadIds();
    const OrvaHandle h = orvaInit(module.portPath().c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const pid_t reader = sim::threadStartedSince(before);
    uint8_t rsp[52];
    ASSERT_EQ(readChunk(h, rsp), 52);
    EXPECT_TRUE(sim::waitUntilBlockedInPoll(reader)) << "the reader is back in its wait";

    ASSERT_TRUE(finishes([h] { orvaClose(h); }, 5s));
    expectWorkingConnection(module);  // the same port again
}

}  // namespace
}  // namespace orvatest
