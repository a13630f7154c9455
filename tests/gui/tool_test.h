// GUI tests that start the whole tool: its application object and the main window it opens.
#pragma once

#include <wx/app.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include "tests/gui/gui_test.h"
#include "ui/app.h"
#include "ui/widgets/tabhost.h"

namespace guitest {

// The tool's main window while it is open.
inline wxTopLevelWindow* findMainWindow()
{
    for (wxWindow* window : wxTopLevelWindows) {
        if (window->GetLabel() == "ORVA Service-Tool 3.2" && !window->IsBeingDeleted()) {
            return dynamic_cast<wxTopLevelWindow*>(window);
        }
    }
    return nullptr;
}

}  // namespace guitest

// The tool's application object is made beside the test binary's own, which stays the toolkit's.
// A main window still open at the end is closed before the application object goes.
class ToolTest : public GuiTest {
protected:
    void SetUp() override
    {
        testApp = wxApp::GetInstance();
        app = new ORVAControllerApp;
        wxApp::SetInstance(testApp);
    }

    void TearDown() override
    {
        if (wxTopLevelWindow* window = guitest::findMainWindow()) {
            wxWeakRef<wxTopLevelWindow> ref(window);
            window->Close(true);
            guitest::spinUntil([&] { return !ref; });
        }
        delete app;
        app = nullptr;
        wxApp::SetInstance(testApp);
        GuiTest::TearDown();
    }

    // Starts the tool as its entry point does; returns the main window's page host, or null.
    TabHost* startTool()
    {
        if (!app->OnInit()) {
            return nullptr;
        }
        wxTopLevelWindow* mainWindow = guitest::findMainWindow();
        return mainWindow ? dynamic_cast<TabHost*>(wxWindow::FindWindowByName("notebook", mainWindow)) : nullptr;
    }

    wxAppConsole* testApp = nullptr;
    ORVAControllerApp* app = nullptr;
};
