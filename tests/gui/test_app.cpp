// The application object: start-up as the toolkit runs it, and the end of the run.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <wx/choice.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include "tests/gui/tool_test.h"
#include "tests/support/fake_ports.h"
#include "tests/support/module_sim.h"

namespace {

using guitest::findMainWindow;
using guitest::spinUntil;

// How many of this process's descriptors lead to the file (the simulator may hold one itself).
int openCount(const std::string& path)
{
    const std::filesystem::path target = std::filesystem::canonical(path);
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == target) {
            ++count;
        }
    }
    return count;
}

using AppTest = ToolTest;

TEST_F(AppTest, StartsWithoutModules)
{
    sim::FakePorts ports;
    ASSERT_TRUE(app->OnInit());
    wxTopLevelWindow* window = findMainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->IsShown());
    EXPECT_EQ(window->GetSize(), wxSize(650, 300));
    EXPECT_TRUE(wxWindow::FindWindowByLabel("No devices found", window)->IsShown());
}

TEST_F(AppTest, SelectsTheFirstModuleAtStartAndClosesItsPortWhenTheRunEnds)
{
    sim::FakePorts ports;
    sim::ModuleSimulator module;
    const std::string port = ports.plug("ttyUSB0", module.portPath());
    const int heldBySimulator = openCount(module.portPath());

    ASSERT_TRUE(app->OnInit());
    wxTopLevelWindow* window = findMainWindow();
    ASSERT_NE(window, nullptr);
    auto* choice = dynamic_cast<wxChoice*>(wxWindow::FindWindowByName("choice", window));
    ASSERT_NE(choice, nullptr);
    EXPECT_TRUE(choice->IsShown());
    EXPECT_EQ(choice->GetStringSelection(), port);
    EXPECT_EQ(openCount(module.portPath()), heldBySimulator + 1);
    // The first page shows the module's values.
    EXPECT_TRUE(spinUntil([&] {
        return wxWindow::FindWindowByLabel("PCB: 3 HW: 2 Firmware: 270 SN: TX-1001", window) != nullptr;
    }, std::chrono::seconds(5)));

    // The window goes first; the connection stays open until the application object goes.
    wxWeakRef<wxTopLevelWindow> ref(window);
    window->Close(true);
    ASSERT_TRUE(spinUntil([&] { return !ref; }));
    EXPECT_EQ(openCount(module.portPath()), heldBySimulator + 1);
    delete app;
    app = nullptr;
    EXPECT_EQ(openCount(module.portPath()), heldBySimulator);
}

}  // namespace
