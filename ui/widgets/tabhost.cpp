#include "ui/widgets/tabhost.h"

TabHost::Tab::Tab(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel")
{
}

TabHost::TabHost(wxWindow* parent, wxWindowID id)
    : wxNotebook(parent, id, wxDefaultPosition, wxDefaultSize, 0, "notebook")
{
    Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &TabHost::onPageChanged, this);
}

TabHost::~TabHost()
{
    Unbind(wxEVT_NOTEBOOK_PAGE_CHANGED, &TabHost::onPageChanged, this);
    // Out of the notebook first, so that it keeps no pointer to a deleted page.
    while (GetPageCount() > 0) {
        RemovePage(GetPageCount() - 1);
    }
    for (Tab* tab : tabs) {
        delete tab;
    }
}

void TabHost::addTab(Tab* tab)
{
    if (tabs.empty()) {
        // The notebook selects its first page without telling us, so the page is told here.
        currentIndex = 0;
        tab->onTabShown();
    }
    tabs.push_back(tab);
    AddPage(tab, tab->getTitle(), false);
}

void TabHost::onPageChanged(wxBookCtrlEvent& event)
{
    currentIndex = event.GetSelection();
    tabs[event.GetOldSelection()]->onTabHidden();
    tabs[event.GetSelection()]->onTabShown();
}

int TabHost::getCurrentIndex() const
{
    int locked = lockedIndex;
    return locked != -1 ? locked : currentIndex.load();
}

TabHost::Tab* TabHost::getCurrentTab() const
{
    int index = getCurrentIndex();
    return index == -1 ? nullptr : tabs[index];
}

std::vector<TabHost::Tab*> TabHost::getTabs() const
{
    return tabs;
}

void TabHost::setTabsEnabled(bool enable)
{
    const int kept = getCurrentIndex();
    lockedIndex = kept;
    for (int i = 0; i < static_cast<int>(tabs.size()); ++i) {
        if (i == kept) {
            continue;
        }
        if (enable) {
            InsertPage(i, tabs[i], tabs[i]->getTitle(), false);
        } else {
            // Going upwards, a page before the kept one is always first, one after it second.
            RemovePage(i < kept ? 0 : 1);
        }
    }
    if (enable) {
        lockedIndex = -1;
    }
}
