// Rescans the ports every 5 s and lets the current page ask for fresh data.
#pragma once

#include <atomic>

#include <wx/thread.h>

class MainFrame;

class PollThread : public wxThread {
public:
    class PollThreadExitHandler {
    public:
        // Runs on the thread that destroys the poll thread object.
        virtual void onPollThreadExit() = 0;
    };

    // Detached: the thread object deletes itself once Entry has returned.
    PollThread(MainFrame* mainFrame, PollThreadExitHandler* exitHandler);
    ~PollThread() override;

    // Busy mode pauses polling; a cycle under way completes.
    void setPollingEnabled(bool enabled);

protected:
    ExitCode Entry() override;

private:
    PollThreadExitHandler* exitHandler;
    MainFrame* mainFrame;
    std::atomic<bool> pollingEnabled{true};
};
