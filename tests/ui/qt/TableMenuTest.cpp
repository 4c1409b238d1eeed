// -CONTROL under Qt: the wider table, and a right click on a row that pops
// up the grid's menu, whose items act when triggered.
#include "QtHarness.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QStatusBar>
#include <QTableWidget>

namespace qttest {
namespace {

TEST_F(QtWindowTest, ControlWidensTheTableAndARightClickOnARowDisconnectsItsPair) {
    Create({"-P0", "-GO", "-CONTROL"});
    ASSERT_TRUE(WaitFor([&] { return StatusText().startsWith(" Listening on port: "); }));
    EXPECT_EQ(Window()->size(), QSize(429, 387));
    auto* grid = Widget<QTableWidget>(form->Conns);
    EXPECT_EQ(grid->geometry(), QRect(0, 208, 427, 150));
    EXPECT_EQ(Widget<QStatusBar>(form->StatusBar1)->width(), 427);
    EXPECT_EQ(grid->horizontalHeaderItem(4)->text(), "Down");
    EXPECT_EQ(grid->horizontalHeaderItem(5)->text(), "Up");

    uint16_t proxy = static_cast<uint16_t>(std::stoi(form->BinaryServer1.Port()));
    vtest::Listener dst;
    auto client = vtest::ConnectTo(proxy);
    client->Send(vtest::Request(dst.Port()));
    std::unique_ptr<vtest::Peer> out;
    ASSERT_TRUE(WaitFor([&] {
        if (!out) out = dst.Accept();
        client->Pump();
        return out && client->In.size() >= 8 && grid->item(0, 0) && grid->item(0, 0)->text() == "127.0.0.1";
    }));
    EXPECT_EQ(grid->item(0, 4)->text(), "0 B/s");

    // As a user's right click on the first row.
    const QPoint at = grid->visualItemRect(grid->item(0, 1)).center();
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, grid->viewport()->mapToGlobal(at));
    QApplication::sendEvent(grid->viewport(), &click);
    QMenu* menu = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        menu = grid->findChild<QMenu*>("ConnMenu");
        return menu && menu->isVisible();
    }));
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Disconnect");
    EXPECT_EQ(actions[1]->text(), QString::fromUtf8("Limit this client\u2026"));
    EXPECT_EQ(actions[2]->text(), "Block this destination");
    EXPECT_TRUE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->isEnabled());
    EXPECT_FALSE(actions[2]->isEnabled()) << "no rules file";

    actions[0]->trigger();
    menu->close();
    ASSERT_TRUE(WaitFor([&] {
        client->Pump();
        out->Pump();
        return client->Eof && out->Eof;
    }));
    out->Close();
    ASSERT_TRUE(WaitFor([&] { return !grid->item(0, 0) || grid->item(0, 0)->text().isEmpty(); }));
    ASSERT_TRUE(WaitFor([&] { return StatusText() == "0 Client(s) connected"; })) << StatusText().toStdString();

    // A click below the rows opens nothing.
    const QPoint below(5, grid->viewport()->height() - 3);
    QContextMenuEvent empty(QContextMenuEvent::Mouse, below, grid->viewport()->mapToGlobal(below));
    QApplication::sendEvent(grid->viewport(), &empty);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    for (QMenu* m : grid->findChildren<QMenu*>()) EXPECT_FALSE(m->isVisible());
}

}  // namespace
}  // namespace qttest
