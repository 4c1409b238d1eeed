/*
 * Checks the controls as plain objects, with no application or event loop: setters and Click run
 * their events before they return. The tests count those events to tell real changes from repeated
 * values, then cover parent links and the storage of grid cells.
 */
#include "ui/Button.h"
#include "ui/CheckBox.h"
#include "ui/Edit.h"
#include "ui/GroupBox.h"
#include "ui/StatusBar.h"
#include "ui/StringGrid.h"

#include "net/SockError.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ui;

TEST(uiEdit, ChangeRunsForEveryRealChangeFromCodeOrUser) {
    TEdit e;
    std::vector<std::string> seen;  // text as the handler saw it
    int views = 0;
    e.OnChange = [&](TObject* s) {
        EXPECT_EQ(s, &e);
        seen.push_back(e.Text());
    };
    e.OnViewChanged = [&] { ++views; };
    // The text starts empty, so five assignments make three changes: to "1080", back to empty, and
    // to "x".
    for (const char* t : {"1080", "1080", "", "", "x"}) e.SetText(t);
    EXPECT_EQ(seen, (std::vector<std::string>{"1080", "", "x"}));
    EXPECT_EQ(views, 3);
}

TEST(uiCheckBox, TickFromCodeRunsClickAtOnceAndOnlyOnChange) {
    TCheckBox c;
    std::vector<bool> seen;
    c.OnClick = [&](TObject*) { seen.push_back(c.Checked()); };
    c.SetChecked(false);  // no change
    c.SetChecked(true);
    c.SetChecked(true);
    c.Click();  // the user unticks
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));

    c.SetEnabled(false);
    // Disabling blocks the user's click only; SetChecked from code still changes the tick and runs
    // the handler.
    c.Click();
    EXPECT_FALSE(c.Checked());
    EXPECT_EQ(seen.size(), 2u);
    c.SetChecked(true);  // code still can
    EXPECT_EQ(seen.size(), 3u);
}

TEST(uiCheckBox, UntickingInsideItsOwnHandlerReentersAndFinishesFirst) {
    TCheckBox c;
    std::vector<std::string> trace;
    c.OnClick = [&](TObject*) {
        trace.push_back(c.Checked() ? "in ticked" : "in unticked");
        // The inner call runs the whole handler again before it returns. The outer one then sees
        // the box unticked, hence two "out unticked" entries.
        if (c.Checked()) c.SetChecked(false);  // as a cancelled dialog does
        trace.push_back(c.Checked() ? "out ticked" : "out unticked");
    };
    c.SetChecked(true);
    EXPECT_EQ(trace, (std::vector<std::string>{"in ticked", "in unticked", "out unticked", "out unticked"}));
    EXPECT_FALSE(c.Checked());
}

TEST(uiButton, ClickRunsOnlyWhenEnabled) {
    TButton b;
    int clicks = 0;
    b.OnClick = [&](TObject* s) {
        EXPECT_EQ(s, &b);
        ++clicks;
    };
    b.Click();
    b.SetEnabled(false);
    b.Click();
    EXPECT_EQ(clicks, 1);
    TButton unset;
    unset.Click();  // an unset event is skipped
}

TEST(uiControl, ViewChangesOnlyOnRealChanges) {
    TStatusBar s;
    int views = 0;
    s.OnViewChanged = [&] { ++views; };
    s.SetSimpleText("Stopped.");
    s.SetSimpleText("Stopped.");
    s.SetBounds(0, 360, 299, 26);
    s.SetBounds(0, 360, 299, 26);
    s.SetEnabled(true);
    s.SetVisible(false);
    // The text, the bounds and the visibility count once each. The control is already enabled, so
    // SetEnabled(true) adds nothing.
    EXPECT_EQ(views, 3);
}

TEST(uiGroupBox, ParentLinksClearWhicheverSideGoesFirst) {
    auto box = std::make_unique<TGroupBox>();
    auto a = std::make_unique<TCheckBox>();
    TCheckBox b;
    a->SetParent(box.get());
    b.SetParent(box.get());
    ASSERT_EQ(box->ControlCount(), 2);
    a.reset();
    ASSERT_EQ(box->ControlCount(), 1);
    // Removing the first child moves the second down to index 0.
    EXPECT_EQ(box->Controls(0), &b);
    box.reset();
    // The box does not own its children: b survives it and has its parent cleared.
    EXPECT_EQ(b.Parent(), nullptr);
}

TEST(uiStringGrid, RowsGrowEmptyShrinkDropsAndCellsStayPut) {
    TStringGrid g;
    g.SetColCount(4);
    g.SetRowCount(2);
    g.SetDefaultColWidth(70);
    const int widths[] = {84, 88, 60, 59};
    for (int i = 0; i < 4; ++i) g.SetColWidths(i, widths[i]);
    const char* header[] = {"Incoming IP", "Dest IP", "Sent Bytes", "Recv Bytes"};
    // Cells are addressed by column first, then row.
    for (int i = 0; i < 4; ++i) g.SetCells(i, 0, header[i]);

    g.SetRowCount(4);
    g.SetCells(0, 3, "10.0.0.1");
    EXPECT_EQ(g.Cells(0, 2), "");
    g.SetRowCount(3);  // drops row 3 with its text
    // Growing again brings back an empty row, not the text dropped with the old one.
    g.SetRowCount(4);
    EXPECT_EQ(g.Cells(0, 3), "");
    EXPECT_EQ(g.Cells(3, 0), "Recv Bytes");
    EXPECT_EQ(g.ColWidths(1), 88);
    // Reading outside the grid gives an empty text, while writing there throws: with four rows and
    // four columns, index 4 is already outside. A refused write does not enlarge the grid.
    EXPECT_EQ(g.Cells(9, 9), "");
    EXPECT_THROW(g.SetCells(0, 4, "x"), net::Exception);
    EXPECT_THROW(g.SetCells(4, 0, "x"), net::Exception);
    EXPECT_EQ(g.RowCount(), 4);
}

}  // namespace
