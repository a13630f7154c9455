/*
 * GTK versions of the native helpers: one resizes a shown but unmapped window's X window to GTK's
 * own size, the other compares a focused spin control's text with the native spin button's value.
 */
#include "ui/widgets/nativewindow.h"

#include <gtk/gtk.h>

void sizeBeforeMapping(wxTopLevelWindow* window)
{
    auto* widget = static_cast<GtkWidget*>(window->GetHandle());
    // Goes on only for a window wx reports shown while GTK has not yet made it visible.
    if (!widget || !window->IsShown() || gtk_widget_get_visible(widget)) {
        return;
    }
    if (GdkWindow* made = gtk_widget_get_window(widget)) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);  // what GTK asks for when it maps it
        if (width > 0 && height > 0) {
            gdk_window_resize(made, width, height);
        }
    }
}

bool typingInto(const wxSpinCtrl* spin)
{
    if (wxWindow::FindFocus() != spin) {
        return false;
    }
    const int held = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin->GetHandle()));
    return spin->GetTextValue() != wxString::Format("%d", held);
}
