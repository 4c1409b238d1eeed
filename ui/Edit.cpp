/*
 * Stores a new text, running OnViewChanged first and OnChange after it.
 */
#include "ui/Edit.h"

namespace ui {

void TEdit::SetText(std::string text) {
    if (!Store(text_, std::move(text))) return;
    if (OnChange) OnChange(this);
}

}  // namespace ui
