#include "ui/pages/apptab.h"

#include <wx/msgdlg.h>
#include <wx/thread.h>

#include "ui/widgets/windowsize.h"

namespace {

// The windows under window that the user may see, parents before their children.
void collectShown(const wxWindow* window, std::vector<const wxWindow*>& shown)
{
    for (const wxWindow* child : window->GetChildren()) {
        if (!child->IsTopLevel() && child->IsShown()) {
            shown.push_back(child);
            collectShown(child, shown);
        }
    }
}

}  // namespace

AppTab::AppTab(wxWindow* parent, ORVADeviceManager* manager) : TabHost::Tab(parent), manager(manager)
{
    manager->addDeviceSelectionChangeListener(this);
}

void AppTab::onTabShown()
{
    active = true;
    Bind(EVT_TAB_UPDATE, &AppTab::onUpdateEvent, this);
    std::shared_ptr<ORVADevice> device = holdSelectedDevice();
    if (device) {
        device->setDataCallbackHandler(this);
        onDeviceSelected(device.get());
    }
    updateUi(device.get());
    // The page now shown may need more room than the one before it.
    growWindow(true);
}

void AppTab::onTabHidden()
{
    active = false;
    // Updates this page queued while it was current now find no handler and are dropped.
    Unbind(EVT_TAB_UPDATE, &AppTab::onUpdateEvent, this);
}

void AppTab::onDeviceSelectionChanged(ORVADevice*, ORVADevice* current)
{
    if (current && active) {
        current->setDataCallbackHandler(this);
        onDeviceSelected(current);
    }
    if (!wxThread::IsMain()) {
        // Off the GUI thread (a scan that removed the selected device) the view is left to the
        // GUI thread, which drops the update unless this page is current by then.
        requestUpdate();
        return;
    }
    if (IsShown()) {
        updateUi(current);
        growWindow(true);
    }
}

void AppTab::requestUpdate()
{
    wxQueueEvent(this, new wxThreadEvent(EVT_TAB_UPDATE));
}

void AppTab::onUpdateEvent(wxThreadEvent&)
{
    updateUi(getSelectedDevice());
    // Measuring the whole window costs more than an update: once after the updates queued so far,
    // so that a module that floods the line with replies cannot keep the window from ever getting
    // to a close.
    if (!growQueued) {
        growQueued = true;
        CallAfter([this] {
            growQueued = false;
            growWindow(false);
        });
    }
}

void AppTab::growWindow(bool afresh)
{
    // Measuring afresh makes the toolkit size every control again and then lay out and redraw the
    // whole window, while most updates repeat what the page shows. Only a window shown or hidden
    // leaves a kept size wrong; a text or a list that changes has the toolkit forget it.
    std::vector<const wxWindow*> shown;
    collectShown(this, shown);
    if (afresh || shown != shownWhenMeasured) {
        shownWhenMeasured = std::move(shown);
        growToContent(this);
    } else {
        growToKeptSizes(this);
    }
}

ORVADevice* AppTab::getSelectedDevice() const
{
    return manager->getSelectedDevice();
}

std::shared_ptr<ORVADevice> AppTab::holdSelectedDevice() const
{
    return manager->holdSelectedDevice();
}

std::shared_ptr<ORVADevice> AppTab::holdChosenDevice(const std::weak_ptr<ORVADevice>& chosen) const
{
    std::shared_ptr<ORVADevice> device = holdSelectedDevice();
    if (!device || device != chosen.lock()) {
        return nullptr;
    }
    return device;
}

void AppTab::confirmClose(wxCloseEvent& event, const char* question)
{
    if (event.CanVeto() && wxMessageBox(question, "Confirm", wxYES_NO | wxICON_QUESTION) != wxYES) {
        event.Veto();
        return;
    }
    event.Skip();
}
