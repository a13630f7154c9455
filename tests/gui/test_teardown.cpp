// The test process's own teardown: once its tests have run, it ends with their result at once, even
// when its window manager would never take a SIGTERM (openbox can miss one).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>

#include "tests/gui/gui_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Set in the run that this test starts of itself: the test stops its window manager, so that no
// SIGTERM reaches it, and passes or fails as the value says.
const char* const INNER = "ORVA_TEST_STOPPED_WINDOW_MANAGER";

struct InnerRun {
    int status;
    std::chrono::seconds took;
    std::string output;
};

InnerRun runInner(const std::string& outcome)
{
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    const std::string command = INNER + ("=" + outcome) + " " + self +
                                " --gtest_filter=TeardownTest.AWindowManagerThatIgnoresSigtermCannotHoldTheResult 2>&1";
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    InnerRun run{-1, {}, {}};
    if (!pipe) {
        return run;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    return run;
}

TEST(TeardownTest, AWindowManagerThatIgnoresSigtermCannotHoldTheResult)
{
    if (const char* outcome = std::getenv(INNER)) {
        ASSERT_GT(guitest::windowManagerPid(), 0);
        kill(guitest::windowManagerPid(), SIGSTOP);
        EXPECT_STREQ(outcome, "pass");
        return;
    }
    for (const auto& [outcome, status] : {std::pair("pass", 0), std::pair("fail", 1)}) {
        SCOPED_TRACE(outcome);
        const InnerRun run = runInner(outcome);
        EXPECT_EQ(run.status, status) << run.output;
        EXPECT_THAT(run.output, HasSubstr(status == 0 ? "[  PASSED  ] 1 test." : "[  FAILED  ] 1 test"));
        EXPECT_THAT(run.output, Not(HasSubstr("did not end")));
        EXPECT_LT(run.took.count(), 30);
    }
}

}  // namespace
