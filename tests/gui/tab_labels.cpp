/*
 * Collects the titles of a wxNotebook's tabs whose GTK label is not wholly visible: each page's
 * label must be mapped and its rectangle, translated into the notebook widget's coordinates, must
 * lie inside the notebook's allocation.
 */
#include "tests/gui/tab_labels.h"

#include <gtk/gtk.h>

namespace guitest {

std::vector<std::string> tabsNotWhole(wxNotebook* notebook)
{
    auto* book = static_cast<GtkWidget*>(notebook->GetHandle());
    std::vector<std::string> notWhole;
    for (size_t i = 0; i < notebook->GetPageCount(); ++i) {
        GtkWidget* label =
            gtk_notebook_get_tab_label(GTK_NOTEBOOK(book), gtk_notebook_get_nth_page(GTK_NOTEBOOK(book), static_cast<int>(i)));
        int x = -1;
        int y = -1;
        // Unmapped or untranslatable labels count as not whole. Example: a label at x=600, 80
        // wide, in a 650-wide book gives 680 > 650, so it is cut.
        const bool whole = label && gtk_widget_get_mapped(label) &&
                           gtk_widget_translate_coordinates(label, book, 0, 0, &x, &y) && x >= 0 && y >= 0 &&
                           x + gtk_widget_get_allocated_width(label) <= gtk_widget_get_allocated_width(book) &&
                           y + gtk_widget_get_allocated_height(label) <= gtk_widget_get_allocated_height(book);
        if (!whole) {
            notWhole.push_back(notebook->GetPageText(i).ToStdString());
        }
    }
    return notWhole;
}

}  // namespace guitest
