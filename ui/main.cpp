/*
 * Entry point: the toolkit's macro creates and runs ORVAControllerApp.
 */
#include "ui/app.h"

wxIMPLEMENT_APP(ORVAControllerApp);
