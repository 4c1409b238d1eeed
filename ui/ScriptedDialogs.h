#pragma once
// A dialog front end for tests: records what was shown and answers from
// queues. Attach it with TApplication::SetDialogs.

#include "ui/Dialogs.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ui {

class TScriptedDialogs final : public TDialogs {
public:
    struct InputCall {
        std::string Title, Prompt, Default;
    };
    struct SaveCall {
        std::string Title, Filter, DefaultExt, FileName;
        unsigned Options;
    };

    std::vector<std::string> Messages;
    std::vector<InputCall> Inputs;
    std::vector<SaveCall> Saves;

    // Taken in order; nullopt is Cancel. With none left, Cancel.
    std::deque<std::optional<std::string>> InputAnswers;
    std::deque<std::optional<std::string>> SaveAnswers;

    // Runs while a message box is open, as the modal wait runs other
    // handlers.
    std::function<void(const std::string& text)> WhileMessageShown;

    void MessageBox(const std::string& text) override;
    std::optional<std::string> InputBox(const std::string& title, const std::string& prompt,
                                        const std::string& defaultValue) override;
    std::optional<std::string> SaveDialog(const TSaveDialog& dialog) override;
};

}  // namespace ui
