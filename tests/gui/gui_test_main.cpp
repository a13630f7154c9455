// The GUI test binary's own main: gtest's flags first (listing needs no display), then wx, and
// the tests run from inside the real event loop.
#include <thread>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include "tests/gui/gui_test.h"

namespace {

wxFrame* testFrame = nullptr;

void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wx assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
        << msg.utf8_str().data();
}

class GuiTestApp : public wxApp {
public:
    bool OnInit() override
    {
        wxSetAssertHandler(failOnAssert);
        testFrame = new wxFrame(nullptr, wxID_ANY, "GUI tests", wxDefaultPosition, wxSize(900, 600));
        testFrame->Show();
        CallAfter([this] {
            result = RUN_ALL_TESTS();
            testFrame->Destroy();
            testFrame = nullptr;
            ExitMainLoop();
        });
        return true;
    }

    int OnRun() override
    {
        wxApp::OnRun();
        return result;
    }

private:
    int result = 1;
};

}  // namespace

namespace guitest {

wxFrame* frame()
{
    return testFrame;
}

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void flushEvents(wxEvtHandler* handler)
{
    bool reached = false;
    handler->CallAfter([&reached] { reached = true; });
    EXPECT_TRUE(spinUntil([&reached] { return reached; })) << "the event queue did not drain";
}

}  // namespace guitest

void GuiTest::TearDown()
{
    frame()->DestroyChildren();
    wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    wxApp::SetInstance(new GuiTestApp);
    return wxEntry(argc, argv);
}
