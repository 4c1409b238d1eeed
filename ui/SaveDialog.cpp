/*
 * Asks the application's dialogs for a name and completes it before storing it in FileName.
 */
#include "ui/SaveDialog.h"

#include "ui/Application.h"

namespace ui {

std::string AddDefaultExt(const std::string& name, const std::string& ext) {
    std::string e = ext.starts_with('.') ? ext.substr(1) : ext;
    if (e.empty()) return name;
    size_t slash = name.rfind('/');
    std::string_view base = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    // Dots in folder names don't count: "a.b/log" with "txt" gives "a.b/log.txt".
    if (base.empty() || base.find('.') != std::string_view::npos) return name;
    return name + "." + e;
}

bool TSaveDialog::Execute() {
    auto chosen = app_.Dialogs().SaveDialog(*this);
    // Cancel and an empty answer both keep the old FileName.
    if (!chosen || chosen->empty()) return false;
    FileName = AddDefaultExt(*chosen, DefaultExt);
    return true;
}

}  // namespace ui
