#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <wx/panel.h>

#include "tests/gui/gui_test.h"
#include "ui/guithread.h"

namespace {

// Tells when work has been queued to it: from then on the worker that queued it no longer
// touches the window.
class QueueWatch : public wxPanel {
public:
    explicit QueueWatch(wxWindow* parent) : wxPanel(parent) {}
    void QueueEvent(wxEvent* event) override
    {
        wxPanel::QueueEvent(event);
        queued = true;
    }
    // Without running the event loop, so that nothing queued runs meanwhile.
    bool waitUntilQueued() const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!queued.load()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::atomic<bool> queued{false};
};

TEST_F(GuiTest, WorkFromAnotherThreadRunsOnTheGuiThreadInCallOrder)
{
    wxPanel* window = new wxPanel(frame());
    std::vector<int> order;
    std::atomic<bool> offGuiThread{false};
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            runOnGuiThread(window, [&order, &offGuiThread, i] {
                offGuiThread = offGuiThread || !wxThread::IsMain();
                order.push_back(i);
            });
        }
    });
    worker.join();
    // Handed over, not run on the calling thread.
    EXPECT_TRUE(order.empty());

    ASSERT_TRUE(guitest::spinUntil([&] { return order.size() == 50; }));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_FALSE(offGuiThread);
}

TEST_F(GuiTest, WorkOnTheGuiThreadRunsAtOnce)
{
    wxPanel* window = new wxPanel(frame());
    bool ran = false;
    runOnGuiThread(window, [&ran] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(GuiTest, WorkHandedToAWindowThatIsGoneIsDropped)
{
    wxPanel* child = new wxPanel(frame());
    wxFrame* topLevel = new wxFrame(nullptr, wxID_ANY, "closing");
    topLevel->Show();
    std::atomic<int> ranOnGoneWindow{0};
    bool markerRan = false;
    std::thread worker([&] {
        runOnGuiThread(child, [&] { ++ranOnGoneWindow; });
        runOnGuiThread(topLevel, [&] { ++ranOnGoneWindow; });
        runOnGuiThread(frame(), [&] { markerRan = true; });
    });
    worker.join();

    delete child;
    topLevel->Destroy();  // a top-level window goes at the next idle time, after queued work
    ASSERT_TRUE(guitest::spinUntil([&] { return markerRan; }));
    EXPECT_EQ(ranOnGoneWindow, 0);
}

TEST_F(GuiTest, AWorkerWaitsForTheAnswerAskedOnTheGuiThread)
{
    wxPanel* window = new wxPanel(frame());
    std::atomic<bool> cancel{false};
    std::atomic<bool> askedOnGuiThread{false};
    std::atomic<int> answer{-1};
    std::thread worker([&] {
        answer = askOnGuiThread(window, [&] {
            askedOnGuiThread = wxThread::IsMain();
            return 7;
        }, 0, cancel);
    });
    ASSERT_TRUE(guitest::spinUntil([&] { return answer != -1; }));
    worker.join();
    EXPECT_EQ(answer, 7);
    EXPECT_TRUE(askedOnGuiThread);
}

// The wait never outlives the window or the page that ends its worker.
TEST_F(GuiTest, AQuestionThatCanNeverBeAnsweredEndsWithTheFallback)
{
    struct Case {
        const char* name;
        bool destroyWindow;
        bool cancel;
    } cases[] = {{"window destroyed before the question came up", true, false},
                 {"worker cancelled while the question waits", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueWatch* window = new QueueWatch(frame());
        std::atomic<bool> cancel{false};
        std::atomic<bool> asked{false};
        std::atomic<int> answer{-1};
        std::thread worker([&] {
            answer = askOnGuiThread(window, [&] {
                asked = true;
                return 1;
            }, 2, cancel);
        });
        // The question is queued but the event loop has not run it yet.
        EXPECT_TRUE(window->waitUntilQueued());
        if (c.destroyWindow) {
            delete window;
        }
        if (c.cancel) {
            cancel = true;
        }
        worker.join();  // returns without the GUI thread's help
        EXPECT_EQ(answer, 2);
        if (c.destroyWindow) {
            guitest::flushEvents(frame());
            EXPECT_FALSE(asked);
        } else {
            guitest::flushEvents(window);  // the late question runs, and its answer goes nowhere
        }
    }
}

}  // namespace
