#pragma once
// A top-level window. It holds its controls (not owned); closing the
// application's main form ends the application.

#include "ui/Control.h"

#include <string>

namespace ui {

class TApplication;

enum class TWindowState { wsNormal, wsMinimized, wsMaximized };
enum class TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog };
enum TBorderIcon : unsigned { biSystemMenu = 1u << 0, biMinimize = 1u << 1, biMaximize = 1u << 2 };

class TForm : public TWinControl {
public:
    // Starts hidden; the application (or the form's own code) shows it.
    explicit TForm(TApplication& app);
    ~TForm() override;

    TApplication& Application() const { return app_; }

    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string v) { Store(caption_, std::move(v)); }
    int ClientWidth() const { return clientWidth_; }
    int ClientHeight() const { return clientHeight_; }
    void SetClientSize(int width, int height);
    TWindowState WindowState() const { return windowState_; }
    void SetWindowState(TWindowState s) { Store(windowState_, s); }
    TFormBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TFormBorderStyle s) { Store(borderStyle_, s); }
    unsigned BorderIcons() const { return borderIcons_; }
    void SetBorderIcons(unsigned icons) { Store(borderIcons_, icons); }
    const std::string& FontName() const { return fontName_; }
    int FontHeight() const { return fontHeight_; }
    void SetFont(std::string name, int height);

    // Asks the front end to raise the window and give it the focus.
    void BringToFront() {
        if (OnBringToFront) OnBringToFront();
    }
    std::function<void()> OnBringToFront;

    // Hides the window; for the main form, ends the application too.
    void Close();

private:
    TApplication& app_;
    std::string caption_;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    TWindowState windowState_ = TWindowState::wsNormal;
    TFormBorderStyle borderStyle_ = TFormBorderStyle::bsSizeable;
    unsigned borderIcons_ = biSystemMenu | biMinimize | biMaximize;
    std::string fontName_;
    int fontHeight_ = 0;
};

}  // namespace ui
