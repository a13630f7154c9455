// The application object: owns the device manager for the whole run.
#pragma once

#include <wx/app.h>

class MainFrame;
class ORVADeviceManager;

class ORVAControllerApp : public wxApp {
public:
    ORVAControllerApp();
    ~ORVAControllerApp() override;

    // The command line is never parsed: the tool takes no options and ignores arguments.
    bool OnInit() override;

private:
    ORVADeviceManager* manager = nullptr;  // owned
    MainFrame* mainFrame = nullptr;        // the toolkit destroys it when it is closed
};

wxDECLARE_APP(ORVAControllerApp);
