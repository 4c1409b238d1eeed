/*
 * Tracks a form's client size and font, and ties its life and closing to the application's main
 * form.
 */
#include "ui/Form.h"

#include "ui/Application.h"

namespace ui {

// Controls start visible; a form waits for Show.
TForm::TForm(TApplication& app) : app_(app) { SetVisible(false); }

TForm::~TForm() {
    if (app_.MainForm() == this) app_.SetMainForm(nullptr);
}

void TForm::SetClientSize(int width, int height) {
    if (width == clientWidth_ && height == clientHeight_) return;
    clientWidth_ = width;
    clientHeight_ = height;
    Changed();
}

void TForm::SetFont(std::string name, int height) {
    if (name == fontName_ && height == fontHeight_) return;
    fontName_ = std::move(name);
    fontHeight_ = height;
    Changed();
}

void TForm::Close() {
    Hide();
    // Closing any other form only hides it.
    if (app_.MainForm() == this) app_.Terminate();
}

}  // namespace ui
