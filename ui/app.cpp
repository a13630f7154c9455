#include "ui/app.h"

#include "device/orvadevicemanager.h"
#include "ui/mainframe.h"

ORVAControllerApp::ORVAControllerApp() = default;

ORVAControllerApp::~ORVAControllerApp()
{
    // The window, its pages and the poll thread are gone by now; this closes the open connection.
    delete manager;
    manager = nullptr;
}

bool ORVAControllerApp::OnInit()
{
    manager = new ORVADeviceManager();
    mainFrame = new MainFrame(manager, wxSize(650, 300));
    mainFrame->Show();
    // The first scan, on this thread; the poll thread's first cycle comes 5 s later.
    manager->refreshDevices();
    return true;
}
