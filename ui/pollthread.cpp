#include "ui/pollthread.h"

#include <cstdio>

#include "ui/mainframe.h"

namespace {

const int POLL_PERIOD_MS = 5000;
// Short sleeps, so that an end request is noticed within one of them.
const int SLEEP_MS = 100;

}  // namespace

PollThread::PollThread(MainFrame* mainFrame, PollThreadExitHandler* exitHandler)
    : wxThread(wxTHREAD_DETACHED), exitHandler(exitHandler), mainFrame(mainFrame)
{
}

PollThread::~PollThread()
{
    exitHandler->onPollThreadExit();
}

void PollThread::setPollingEnabled(bool enabled)
{
    pollingEnabled = enabled;
}

wxThread::ExitCode PollThread::Entry()
{
    while (!TestDestroy()) {
        // Counts sleeps, not wall-clock time: a pause longer than the period makes the next poll
        // come right after it ends.
        int waited = 0;
        while (!TestDestroy() && (waited < POLL_PERIOD_MS || !pollingEnabled)) {
            Sleep(SLEEP_MS);
            if (waited < POLL_PERIOD_MS) {
                waited += SLEEP_MS;  // past the period only the pause matters
            }
        }
        if (TestDestroy()) {
            break;
        }
        printf("Polling...\n");
        fflush(stdout);
        mainFrame->pollDevice();
    }
    return 0;
}
