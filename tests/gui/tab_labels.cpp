#include "tests/gui/tab_labels.h"

#include <dlfcn.h>

namespace {

// GTK is in the process with wx; its headers are not among the build's dependencies, so the few
// calls made here are looked up by name (wx declares GtkWidget).

template <typename Function>
Function* gtk(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

namespace guitest {

std::vector<std::string> tabsNotWhole(wxNotebook* notebook)
{
    const auto nthPage = gtk<GtkWidget*(GtkWidget*, int)>("gtk_notebook_get_nth_page");
    const auto tabLabel = gtk<GtkWidget*(GtkWidget*, GtkWidget*)>("gtk_notebook_get_tab_label");
    const auto mapped = gtk<int(GtkWidget*)>("gtk_widget_get_mapped");
    const auto width = gtk<int(GtkWidget*)>("gtk_widget_get_allocated_width");
    const auto height = gtk<int(GtkWidget*)>("gtk_widget_get_allocated_height");
    const auto translate =
        gtk<int(GtkWidget*, GtkWidget*, int, int, int*, int*)>("gtk_widget_translate_coordinates");
    if (!nthPage || !tabLabel || !mapped || !width || !height || !translate) {
        return {"(GTK not found)"};
    }

    auto* book = static_cast<GtkWidget*>(notebook->GetHandle());
    std::vector<std::string> notWhole;
    for (size_t i = 0; i < notebook->GetPageCount(); ++i) {
        GtkWidget* label = tabLabel(book, nthPage(book, static_cast<int>(i)));
        int x = -1;
        int y = -1;
        const bool whole = label && mapped(label) && translate(label, book, 0, 0, &x, &y) && x >= 0 && y >= 0 &&
                           x + width(label) <= width(book) && y + height(label) <= height(book);
        if (!whole) {
            notWhole.push_back(notebook->GetPageText(i).ToStdString());
        }
    }
    return notWhole;
}

}  // namespace guitest
