// The notebook that holds the device pages; during busy mode it keeps only the current page.
#pragma once

#include <atomic>
#include <vector>

#include <wx/notebook.h>
#include <wx/panel.h>

class TabHost : public wxNotebook {
public:
    class Tab : public wxPanel {
    public:
        explicit Tab(wxWindow* parent);

        virtual void onTabShown() = 0;
        virtual void onTabHidden() = 0;
        virtual wxString getTitle() = 0;
    };

    TabHost(wxWindow* parent, wxWindowID id);
    ~TabHost() override;

    // GUI thread.
    void addTab(Tab* tab);
    void setTabsEnabled(bool enable);
    std::vector<Tab*> getTabs() const;

    // Any thread: these read only the atomics, never the notebook.
    int getCurrentIndex() const;
    Tab* getCurrentTab() const;

private:
    void onPageChanged(wxBookCtrlEvent& event);

    std::vector<Tab*> tabs;  // owned; a page removed during busy mode stays here
    std::atomic<int> lockedIndex{-1};
    std::atomic<int> currentIndex{-1};
};
