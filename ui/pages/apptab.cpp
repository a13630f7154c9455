#include "ui/pages/apptab.h"

#include <wx/msgdlg.h>
#include <wx/thread.h>

#include "ui/widgets/windowsize.h"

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
    growToContent(this);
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
        growToContent(this);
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
            growToContent(this);
        });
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

void AppTab::confirmClose(wxCloseEvent& event, const char* question)
{
    if (event.CanVeto() && wxMessageBox(question, "Confirm", wxYES_NO | wxICON_QUESTION) != wxYES) {
        event.Veto();
        return;
    }
    event.Skip();
}
