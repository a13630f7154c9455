// What every GUI test shares: the test frame that parents each window under test, and a way to
// let the real event loop run until something has happened.
#pragma once

#include <chrono>
#include <functional>

#include <sys/types.h>

#include <gtest/gtest.h>
#include <wx/frame.h>

namespace guitest {

// Shown for the whole run; its children are destroyed after each test.
wxFrame* frame();

// The process's own window manager; 0 when it has none.
pid_t windowManagerPid();

// Runs the event loop until the condition holds or the timeout has passed; returns the condition.
bool spinUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Returns once every event queued to the handler before this call has been handled or dropped.
void flushEvents(wxEvtHandler* handler);

}  // namespace guitest

class GuiTest : public ::testing::Test {
protected:
    wxFrame* frame() const { return guitest::frame(); }
    void TearDown() override;
};
