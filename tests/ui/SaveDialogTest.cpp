/*
 * Drives a save dialog with no screen: answers queued in a scripted front end stand in for the
 * user, and the checks cover what Execute returns, what it leaves in FileName and what the front
 * end was asked to show. One dialog object serves all the answers, so each run starts from the
 * name the last one left. A second test covers how a filter string splits into descriptions and
 * patterns.
 */
#include "ui/Application.h"
#include "ui/FileFilter.h"
#include "ui/SaveDialog.h"
#include "ui/ScriptedDialogs.h"

#include "net/EventLoop.h"

#include <gtest/gtest.h>

namespace {

using namespace ui;

TEST(uiSaveDialog, ChosenNameGetsTheDefaultExtensionOnlyWhenItHasNone) {
    struct Case {
        const char* chosen;
        const char* expected;
    };
    // Only the last path component counts: the dot in logs.d does not stop .log from being added,
    // while a bare trailing dot does.
    const Case cases[] = {
        {"proxy", "proxy.log"},
        {"proxy.txt", "proxy.txt"},
        {"/tmp/logs.d/proxy", "/tmp/logs.d/proxy.log"},
        {"/tmp/logs.d/proxy.old.txt", "/tmp/logs.d/proxy.old.txt"},
        {"proxy.", "proxy."},
    };
    net::EventLoop loop;
    TApplication app(loop);
    TScriptedDialogs dialogs;
    app.SetDialogs(&dialogs);
    TSaveDialog d(app);
    d.Title = "Pladix Log file";
    d.Filter = "Log Files (*.log)|*.log|All Files (*.*)|*.*";
    d.DefaultExt = "log";
    for (const Case& c : cases) {
        dialogs.SaveAnswers.push_back(std::string(c.chosen));
        EXPECT_TRUE(d.Execute());
        EXPECT_EQ(d.FileName, c.expected) << c.chosen;
    }
    ASSERT_EQ(dialogs.Saves.size(), std::size(cases));
    EXPECT_EQ(dialogs.Saves[0].Title, "Pladix Log file");
    EXPECT_EQ(dialogs.Saves[0].Options, unsigned{ofHideReadOnly});
    EXPECT_EQ(dialogs.Saves[1].FileName, "proxy.log");  // the dialog sees the last name

    // Cancel keeps the last chosen name.
    dialogs.SaveAnswers.push_back(std::nullopt);
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(d.FileName, "proxy.");
    app.SetDialogs(nullptr);
    EXPECT_FALSE(d.Execute());  // no front end: cancelled
}

TEST(uiFileFilter, SplitsChoicesAndWidensAllFiles) {
    auto items = ParseFilter("Log Files (*.log)|*.log|All Files (*.*)|*.*");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Description, "Log Files (*.log)");
    EXPECT_EQ(items[0].Patterns, (std::vector<std::string>{"*.log"}));
    EXPECT_EQ(items[1].Description, "All Files (*.*)");
    // *.* widens to *, as a glob *.* would miss names without a dot.
    EXPECT_EQ(items[1].Patterns, (std::vector<std::string>{"*"}));

    // A description with no patterns after it is dropped, so three parts give one entry.
    auto multi = ParseFilter("Text|*.txt;*.log|Dangling");
    ASSERT_EQ(multi.size(), 1u);
    EXPECT_EQ(multi[0].Patterns, (std::vector<std::string>{"*.txt", "*.log"}));
    EXPECT_TRUE(ParseFilter("").empty());
}

}  // namespace
