#pragma once
// The file-save dialog. A front end reads the settings when Execute asks it
// for a name; FileName keeps the last chosen name.

#include "ui/Object.h"

#include <string>

namespace ui {

class TApplication;

enum TOpenOption : unsigned {
    ofReadOnly = 1u << 0,
    ofOverwritePrompt = 1u << 1,
    ofHideReadOnly = 1u << 2,
    ofNoChangeDir = 1u << 3,
    ofPathMustExist = 1u << 4,
    ofFileMustExist = 1u << 5,
    ofCreatePrompt = 1u << 6,
};

class TSaveDialog : public TComponent {
public:
    explicit TSaveDialog(TApplication& app) : app_(app) {}

    std::string Title;
    // Pairs of a description and its patterns, each part ended by "|":
    // "Description|patterns|Description|patterns".
    std::string Filter;
    int FilterIndex = 1;
    // Added, after a dot, to a chosen name without an extension.
    std::string DefaultExt;
    std::string InitialDir;
    std::string FileName;
    unsigned Options = ofHideReadOnly;

    // Shows the dialog; true with FileName set when a name was chosen.
    bool Execute();

private:
    TApplication& app_;
};

// name with "." and ext added when its last path component has no dot.
std::string AddDefaultExt(const std::string& name, const std::string& ext);

}  // namespace ui
