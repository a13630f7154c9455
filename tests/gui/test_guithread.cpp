#include <atomic>
#include <thread>
#include <vector>

#include <wx/panel.h>

#include "tests/gui/gui_test.h"
#include "ui/guithread.h"

namespace {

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

}  // namespace
