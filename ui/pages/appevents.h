// The user interface's own event types, one per purpose: how the serial reader thread, a worker
// thread or a drop target hands work to the GUI thread. Their values come from wxNewEventType
// during static initialisation.
#pragma once

#include <wx/event.h>

// To a device page: show the cached data (AppTab::requestUpdate).
wxDECLARE_EVENT(EVT_TAB_UPDATE, wxThreadEvent);
// To "Firmware Update": one ".zip" file dropped on the page.
wxDECLARE_EVENT(EVT_FIRMWARE_FILE_DROPPED, wxDropFilesEvent);
// To "Firmware Update" from its flash thread, once: integer 1 when every image was written, else 0.
wxDECLARE_EVENT(EVT_FLASH_DONE, wxThreadEvent);
// To "Backup/Restore": one ".bin" file dropped on the page.
wxDECLARE_EVENT(EVT_PROM_FILE_DROPPED, wxDropFilesEvent);
// To "Backup/Restore" from its PROM thread, once: integer 1 when the transfer succeeded, else 0.
wxDECLARE_EVENT(EVT_PROM_DONE, wxThreadEvent);
// The main window's: integer shows (not 0) or hides its device-information text. Nothing posts it.
wxDECLARE_EVENT(EVT_DEVICE_INFO_STATE, wxThreadEvent);
