/*
 * Records each request before answering it, so a test can check what was asked even when the reply
 * is Cancel.
 */
#include "ui/ScriptedDialogs.h"

#include "ui/SaveDialog.h"

namespace ui {

namespace {

// A queued nullopt is used up like any other answer; an empty queue gives the same result.
std::optional<std::string> Take(std::deque<std::optional<std::string>>& q) {
    if (q.empty()) return std::nullopt;
    auto a = std::move(q.front());
    q.pop_front();
    return a;
}

}  // namespace

void TScriptedDialogs::MessageBox(const std::string& text) {
    Messages.push_back(text);
    // The text is already in Messages when this runs.
    if (WhileMessageShown) WhileMessageShown(text);
}

std::optional<std::string> TScriptedDialogs::InputBox(const std::string& title, const std::string& prompt,
                                                      const std::string& defaultValue) {
    Inputs.push_back({title, prompt, defaultValue});
    return Take(InputAnswers);
}

std::optional<std::string> TScriptedDialogs::SaveDialog(const TSaveDialog& dialog) {
    Saves.push_back({dialog.Title, dialog.Filter, dialog.DefaultExt, dialog.FileName, dialog.Options});
    return Take(SaveAnswers);
}

}  // namespace ui
