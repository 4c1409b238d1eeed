// The main window as Qt widgets: its layout, and what a user's typing and
// clicking does to the objects behind it.
#include "QtHarness.h"
#include "ui/qt/GraphWidget.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qttest {
namespace {

// Drives the real main window through Qt and checks both sides of it: the widgets a user sees and
// the form's fields behind them. A test calls Create with command-line switches, finds the Qt
// widget for a form control through Widget or gui->WidgetOf, then types, clicks or sends traffic
// through the proxy. Since results arrive through the event loop, tests wait with WaitFor before
// they read status text, table cells or sockets. Tests that raise dialogs put a DialogAnswerer in
// place before the action that opens them. Sockets from vtest play the client and the destination,
// so the counts in the table can be compared with known byte numbers.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// A click where a user would click a check box: on its square.
void Tick(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(7, box->height() / 2)); }

// Walks a list of the form's controls and compares each with its widget: parent, place, caption
// fit and enabled state. Single checks on the table, status bar and tab order follow. Graph1 is
// left out of the list because without -GRAPH it has no widget.
TEST_F(QtWindowTest, EveryControlIsAWidgetAtItsPlaceWithItsCaption) {
    Create();
    ASSERT_TRUE(WaitFor([&] { return Window()->isVisible(); }));
    QWidget* w = Window();
    EXPECT_EQ(w->size(), QSize(301, 387));
    // Equal minimum and maximum sizes are what stop the user from resizing the window.
    EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "a fixed border";
    EXPECT_TRUE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(w->windowTitle(), "Vantrelo");
    // QFont::family gives the name that was asked for, so this holds even where that font is not
    // installed and Qt draws with a substitute.
    EXPECT_EQ(w->font().family(), "MS Sans Serif");
    // pixelSize is -1 for a font set in points, so this also shows that the size was set in pixels
    // and does not follow the screen's resolution.
    EXPECT_EQ(w->font().pixelSize(), 11);
    EXPECT_FALSE(QApplication::windowIcon().isNull());

    app::TForm1& f = *form;
    std::vector<ui::TControl*> controls = {
        &f.Image1,  &f.Label1, &f.Label3,      &f.LocalPort,  &f.ExitBut, &f.StartBut, &f.StopBut,
        &f.GroupBox1, &f.LSndChk, &f.LSndEdt,  &f.Label2,     &f.LRcvChk, &f.LRcvEdt,  &f.Label4,
        &f.GroupBox2, &f.RestrictChk, &f.MinSysTray, &f.LogChk, &f.SOCKSChk, &f.Conns, &f.StatusBar1};
    for (ui::TControl* c : controls) {
        QWidget* cw = gui->WidgetOf(*c);
        ASSERT_NE(cw, nullptr);
        // A control placed directly on the form has the form as its parent, and the form's widget
        // is the window itself. One inside a group box must hang under that box's widget. Left and
        // Top count from the parent, as QWidget::geometry does, so the places compared below agree
        // only if the parents do.
        QWidget* parent = c->Parent() == form.get() ? w : gui->WidgetOf(*c->Parent());
        EXPECT_EQ(cw->parentWidget(), parent);
        QRect place(c->Left(), c->Top(), c->Width(), c->Height());
        QString caption;
        if (auto* l = dynamic_cast<ui::TLabel*>(c)) {
            // A label takes the width its text needs, from its place.
            EXPECT_EQ(cw->geometry().topLeft(), place.topLeft());
            EXPECT_GE(cw->width(), place.width());
            caption = Q(l->Caption());
            EXPECT_EQ(qobject_cast<QLabel*>(cw)->text(), caption);
        } else {
            EXPECT_EQ(cw->geometry(), place) << c->Left() << "," << c->Top();
        }
        // At most one of these casts succeeds for a widget. Where none does and it is no label, as
        // with an edit field, the caption stays empty and serves merely as the failure text.
        if (auto* b = qobject_cast<QPushButton*>(cw)) caption = b->text();
        if (auto* b = qobject_cast<QCheckBox*>(cw)) caption = b->text();
        if (auto* g = qobject_cast<QGroupBox*>(cw)) caption = g->title();
        // Nothing clipped: the caption fits the control.
        // A push button's size hint has a style minimum above the text, so
        // it is the text itself that must fit there.
        if (qobject_cast<QPushButton*>(cw)) {
            // The 8 pixels are room kept beyond the bare text, so a caption 40 pixels wide needs a
            // button of at least 48.
            EXPECT_LE(cw->fontMetrics().horizontalAdvance(caption) + 8, cw->width()) << caption.toStdString();
        } else if (qobject_cast<QCheckBox*>(cw) || qobject_cast<QLabel*>(cw)) {
            EXPECT_LE(cw->sizeHint().width(), cw->width()) << caption.toStdString();
        }
        EXPECT_EQ(cw->isEnabled(), c->Enabled()) << caption.toStdString();
    }
    EXPECT_EQ(Widget<QPushButton>(f.StartBut)->text(), "Start");
    EXPECT_EQ(Widget<QCheckBox>(f.MinSysTray)->text(), "Minimize to System Tray?");
    EXPECT_EQ(Widget<QGroupBox>(f.GroupBox1)->title(), "Limit Bandwidth:");
    EXPECT_EQ(Widget<QLabel>(f.Label2)->text(), "KPM");
    EXPECT_EQ(Widget<QLabel>(f.Label4)->text(), "KPM");
    QPixmap icon = Widget<QLabel>(f.Image1)->pixmap();
    EXPECT_EQ(icon.size(), QSize(32, 32));

    // The two boxes that lie inside the frame of "Options" stay clickable.
    for (ui::TCheckBox* c : {&f.LogChk, &f.SOCKSChk}) {
        QWidget* cw = gui->WidgetOf(*c);
        // childAt returns the topmost child at a point, so a group box lying over the check box
        // would be found in its stead. The point is in the window's coordinates, which fits
        // because both boxes are children of the window and not of the frame.
        EXPECT_EQ(w->childAt(cw->geometry().center()), cw);
    }

    auto* grid = Widget<QTableWidget>(f.Conns);
    // Fatal on a mismatch, because the loop below dereferences the header item of columns 0 to 3.
    ASSERT_EQ(grid->columnCount(), 4);
    EXPECT_EQ(grid->rowCount(), 1) << "one empty row under the header";
    const int widths[] = {84, 88, 60, 59};
    const char* heads[] = {"Incoming IP", "Dest IP", "Sent Bytes", "Recv Bytes"};
    for (int col = 0; col < 4; ++col) {
        EXPECT_EQ(grid->columnWidth(col), widths[col]);
        EXPECT_EQ(grid->horizontalHeaderItem(col)->text(), heads[col]);
    }
    EXPECT_EQ(grid->rowHeight(0), 16);
    EXPECT_FALSE(grid->verticalHeader()->isVisible());
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);

    EXPECT_FALSE(Widget<QStatusBar>(f.StatusBar1)->isSizeGripEnabled());
    EXPECT_EQ(StatusText(), "Stopped.");

    // Tab order: the window's controls, then each group box's own.
    std::vector<QWidget*> expected;
    for (ui::TControl* c : std::vector<ui::TControl*>{&f.ExitBut, &f.LocalPort, &f.StartBut, &f.StopBut, &f.LogChk,
                                                      &f.SOCKSChk, &f.Conns, &f.LSndChk, &f.LSndEdt, &f.LRcvChk,
                                                      &f.LRcvEdt, &f.RestrictChk, &f.MinSysTray})
        expected.push_back(gui->WidgetOf(*c));
    // The focus chain is a ring that also holds widgets outside the expected list, such as inner
    // parts of the table. The walk starts at the first expected widget, keeps those that are in
    // the list and stops when it is back at the start. The limit of 50 ends a walk that keeps
    // meeting listed widgets without returning to the first.
    std::vector<QWidget*> chain;
    QWidget* at = expected.front();
    do {
        if (std::find(expected.begin(), expected.end(), at) != expected.end()) chain.push_back(at);
        at = at->nextInFocusChain();
    } while (at != expected.front() && chain.size() < 50);
    EXPECT_EQ(chain, expected);
}

// Goes once through the cycle of typing a port, Start and Stop, and checks after each step which
// controls can be used.
TEST_F(QtWindowTest, TypingAPortEnablesStartAndListeningSwitchesTheControls) {
    Create();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
    app::TForm1& f = *form;
    auto* port = Widget<QLineEdit>(f.LocalPort);
    auto* start = Widget<QPushButton>(f.StartBut);
    auto* stop = Widget<QPushButton>(f.StopBut);
    EXPECT_FALSE(start->isEnabled());

    // Port 0 lets the system pick a free port, so the test cannot collide with a port already in
    // use. The number really bound has to be read from the status text.
    QTest::keyClicks(port, "0");
    EXPECT_EQ(f.LocalPort.Text(), "0");
    EXPECT_TRUE(start->isEnabled());

    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return StatusText().startsWith(" Listening on port: "); })) << StatusText().toStdString();
    // The prefix with its leading and trailing blanks is 20 characters long, so mid(20) is the
    // number alone. toInt gives 0 for anything that is not a number, which the next check catches
    // too. Building the whole text again from the number then shows that nothing else surrounds
    // it.
    int bound = StatusText().mid(20).toInt();
    EXPECT_GT(bound, 0);
    EXPECT_EQ(StatusText(), QStringLiteral(" Listening on port: %1").arg(bound));
    for (ui::TControl* c : std::vector<ui::TControl*>{&f.StartBut, &f.LocalPort, &f.LogChk, &f.SOCKSChk})
        EXPECT_FALSE(gui->WidgetOf(*c)->isEnabled());
    for (ui::TControl* c : std::vector<ui::TControl*>{&f.StopBut, &f.ExitBut, &f.RestrictChk, &f.MinSysTray})
        EXPECT_TRUE(gui->WidgetOf(*c)->isEnabled());
    // The probe lives to the end of the test, so Stop is clicked while a client connection is
    // still open.
    auto probe = vtest::ConnectTo(static_cast<uint16_t>(bound));  // it really listens
    EXPECT_TRUE(vtest::Established(probe->Fd()));

    QTest::mouseClick(stop, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return StatusText() == "Stopped."; }));
    for (ui::TControl* c : std::vector<ui::TControl*>{&f.StartBut, &f.LocalPort, &f.LogChk, &f.SOCKSChk})
        EXPECT_TRUE(gui->WidgetOf(*c)->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    // The field keeps the 0 that was typed; the port actually bound is not written back into it.
    EXPECT_EQ(port->text(), "0");
    EXPECT_EQ(Window()->windowTitle(), "Vantrelo");
}

// Follows one connection through the proxy from the request to the close, and compares the table
// row, status text and title at each stage.
TEST_F(QtWindowTest, TheGridShowsALivePairAndItsCounts) {
    // With these switches the program listens without a click on Start, so waiting for the status
    // text is enough before the port is read.
    Create({"-P0", "-GO"});
    ASSERT_TRUE(WaitFor([&] { return StatusText().startsWith(" Listening on port: "); }));
    uint16_t proxy = static_cast<uint16_t>(std::stoi(form->BinaryServer1.Port()));
    auto* grid = Widget<QTableWidget>(form->Conns);
    // Reads the first row. A cell without an item counts as empty text, so waiting for an empty
    // cell works whether the item was removed or just cleared.
    auto cell = [&](int col) {
        QTableWidgetItem* it = grid->item(0, col);
        return it ? it->text() : QString();
    };

    vtest::Listener dst;
    auto client = vtest::ConnectTo(proxy);
    client->Send(vtest::Request(dst.Port()));
    std::unique_ptr<vtest::Peer> out;
    // The condition does work as well as testing: it runs again until true, accepting the
    // destination's end once and reading what has reached the client. The client needs the full
    // eight-byte reply before its second byte can be checked.
    ASSERT_TRUE(WaitFor([&] {
        if (!out) out = dst.Accept();
        client->Pump();
        return out && client->In.size() >= 8 && cell(0) == "127.0.0.1";
    }));
    EXPECT_EQ(static_cast<unsigned char>(client->In[1]), 90);
    // Drops the reply so that In later holds relayed data alone and can be compared with "abc".
    client->In.erase(0, 8);
    EXPECT_EQ(cell(1), "127.0.0.1");
    // The proxy's own eight-byte reply has reached the client by now, yet both counts are still 0:
    // they cover relayed data, not the exchange that set up the pair.
    EXPECT_EQ(cell(2), "0");
    EXPECT_EQ(cell(3), "0");
    EXPECT_EQ(StatusText(), "1 Client(s) connected");
    EXPECT_EQ(Window()->windowTitle(), "Vantrelo (1 Client(s))");
    // The client count belongs to the window's title alone; the form's Caption stays as it was.
    EXPECT_EQ(form->Caption(), "Vantrelo");

    client->Send("hello");
    ASSERT_TRUE(WaitFor([&] {
        out->Pump();
        // What the client sends is counted in column 2, so the five bytes of "hello" show as 5.
        // The opposite direction goes to column 3, where "abc" gives 3.
        return out->In == "hello" && cell(2) == "5";
    }));
    out->Send("abc");
    ASSERT_TRUE(WaitFor([&] {
        client->Pump();
        return client->In == "abc" && cell(3) == "3";
    }));

    client->Close();
    // The client's end reaches the destination, whose own close ends the pair.
    ASSERT_TRUE(WaitFor([&] {
        out->Pump();
        return out->Eof;
    }));
    out->Close();
    ASSERT_TRUE(WaitFor([&] { return cell(0).isEmpty() && StatusText() == "0 Client(s) connected"; }));
    // The row stays when the last pair goes; its cells are emptied and the table keeps one blank
    // row.
    EXPECT_EQ(grid->rowCount(), 1);
}

// Runs the same window without and with the graph. The strip adds 102 pixels of height, 387 to
// 489: 100 for itself and 2 for the gap between the table, which ends at 358, and the strip's top
// at 360.
TEST_F(QtWindowTest, GraphGrowsTheWindowByAStripThatDrawsWhatWasRelayed) {
    struct Case {
        std::vector<std::string> params;
        QSize size;
        bool strip;
    } cases[] = {{{"-P0", "-GO"}, {301, 387}, false}, {{"-P0", "-GO", "-GRAPH", "-LIMSEND60"}, {301, 489}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strip ? "with -GRAPH" : "without");
        // Drops the form and then the gui of the pass before, so that Create builds both anew from
        // this case's switches.
        form.reset();
        gui.reset();
        Create(c.params);
        ASSERT_TRUE(WaitFor([&] { return StatusText().startsWith(" Listening on port: "); }));
        EXPECT_EQ(Window()->size(), c.size);
        // The status bar stays at the bottom, the table where it was.
        EXPECT_EQ(Widget<QStatusBar>(form->StatusBar1)->geometry().bottom(), c.size.height() - 2);
        EXPECT_EQ(Widget<QTableWidget>(form->Conns)->geometry(), QRect(0, 208, 299, 150));
        QWidget* strip = gui->WidgetOf(form->Graph1);
        ASSERT_EQ(strip != nullptr, c.strip);
        if (!c.strip) continue;
        EXPECT_EQ(strip->geometry(), QRect(0, 360, 299, 100));

        uint16_t proxy = static_cast<uint16_t>(std::stoi(form->BinaryServer1.Port()));
        vtest::Listener dst;
        auto client = vtest::ConnectTo(proxy);
        client->Send(vtest::Request(dst.Port()));
        std::unique_ptr<vtest::Peer> out;
        ASSERT_TRUE(WaitFor([&] {
            if (!out) out = dst.Accept();
            client->Pump();
            return out && client->In.size() >= 8;
        }));
        // Two samples a "second" apart, as the timer takes them: the second
        // one has what moved between.
        form->RateTimerTimer();
        client->Send(std::string(3000, 'u'));
        out->Send(std::string(5000, 'd'));
        ASSERT_TRUE(WaitFor([&] {
            out->Pump();
            client->Pump();
            // The reply is not erased here as in the table's test, so the client's total is its 8
            // bytes plus the 5000 relayed. Both directions must be complete before the second
            // sample, or the rates would come out too low.
            return out->In.size() == 3000 && client->In.size() == 8 + 5000;
        }));
        form->RateTimerTimer();
        const ui::TGraphView& v = form->Graph1.View();
        // Two calls of the timer's handler give one value, since the first has nothing earlier to
        // be compared with and just sets the starting point.
        ASSERT_EQ(v.first.size(), 1u);
        EXPECT_EQ(v.first[0], 3000);
        EXPECT_EQ(v.second[0], 5000);
        // The text is rounded, not cut: 3000 / 1024 is 2.93 and shows as 3, and 5000 / 1024 is
        // 4.88 and shows as 5.
        EXPECT_EQ(v.firstText, "Send 3 KiB/s");
        EXPECT_EQ(v.secondText, "Recv 5 KiB/s");
        EXPECT_EQ(v.countText, "1 pair(s)");
        // The limit is given per minute but kept in bytes per second like the samples: 60 * 1024 /
        // 60 = 1024.
        EXPECT_EQ(v.firstLimit, 1024) << "60 KPM";
        EXPECT_LT(v.secondLimit, 0) << "no limit";
        // The strip paints the sending line's colour and its limit.
        QImage shot = strip->grab().toImage();
        int first = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) first += shot.pixelColor(x, y) == ui::TGraphWidget::FirstColor();
        // Pixels of exactly the sending colour are counted over the whole strip, which is 299
        // wide. More than 150 means the dashes of the level line cover over half of that width, or
        // the curve adds to them.
        EXPECT_GT(first, 150) << "the limit's level line runs across, dashed";
    }
}

TEST_F(QtWindowTest, ChainingAsksForHostAndPortAndCancellingLeavesTheBoxUnticked) {
    Create();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
    auto* socks = Widget<QCheckBox>(form->SOCKSChk);
    std::vector<QString> asked;
    // Notes a dialog's title, label and starting text as one string, then hands the dialog back
    // for the caller to answer. A dialog of another kind is closed, so that it does not stay open,
    // and gives null.
    auto prompt = [&](QWidget* d) {
        auto* in = qobject_cast<QInputDialog*>(d);
        if (!in) {
            ADD_FAILURE() << "not an input dialog";
            d->close();
            // The cast makes both returns the same type, which a lambda without a declared return
            // type needs.
            return static_cast<QInputDialog*>(nullptr);
        }
        asked.push_back(in->windowTitle() + "|" + in->labelText() + "|" + in->textValue());
        return in;
    };
    {
        DialogAnswerer cancel([&](QWidget* d) {
            if (auto* in = prompt(d)) in->reject();
        });
        Tick(socks);
        // One answer means that cancelling the host question also skips the port question.
        EXPECT_EQ(cancel.Answered(), 1);
    }
    ASSERT_EQ(asked.size(), 1u);
    // Nothing follows the last bar, so the input field starts out empty.
    EXPECT_EQ(asked[0], "Pladix SOCKS Configuration|Enter SOCKS host ip:|");
    EXPECT_FALSE(form->SOCKSChk.Checked());
    EXPECT_FALSE(socks->isChecked());

    asked.clear();
    {
        int n = 0;
        DialogAnswerer answer([&](QWidget* d) {
            if (auto* in = prompt(d)) {
                // The dialogs come in a fixed order, host first, so the counter picks the answer:
                // 0 gives the host, and the next gives the port.
                in->setTextValue(n++ == 0 ? "10.0.0.5" : "1080");
                in->accept();
            }
        });
        Tick(socks);
        EXPECT_EQ(answer.Answered(), 2);
    }
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], "Pladix SOCKS Configuration|Enter SOCKS host port:|");
    EXPECT_TRUE(form->SOCKSChk.Checked());
    EXPECT_TRUE(socks->isChecked());
    EXPECT_EQ(form->UpstreamHost, "10.0.0.5");
    EXPECT_EQ(form->UpstreamPort, "1080");
}

TEST_F(QtWindowTest, LogAsksForAFileWithTheLogFiltersAndNoOverwriteQuestion) {
    char tmpl[] = "/tmp/vantrelo-qt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path dir = tmpl;
    Create();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
    auto* log = Widget<QCheckBox>(form->LogChk);

    QString title, suffix;
    QStringList filters;
    bool noQuestion = false, saving = false;
    {
        DialogAnswerer pick([&](QWidget* d) {
            auto* f = qobject_cast<QFileDialog*>(d);
            if (!f) {
                ADD_FAILURE() << "not a file dialog";
                d->close();
                return;
            }
            title = f->windowTitle();
            filters = f->nameFilters();
            suffix = f->defaultSuffix();
            noQuestion = f->testOption(QFileDialog::DontConfirmOverwrite);
            saving = f->acceptMode() == QFileDialog::AcceptSave;
            // Typed into the name box, as a user does: selectFile leaves
            // that box alone once it has the focus, and the dialog would
            // then take the folder for the choice and stay open.
            auto* name = f->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(QString::fromStdString((dir / "trace").string()));
            static_cast<QDialog*>(f)->accept();  // as the dialog's Save button does
        });
        Tick(log);
        EXPECT_EQ(pick.Answered(), 1);
    }
    EXPECT_EQ(title, "Pladix Log file");
    EXPECT_EQ(filters, QStringList({"Log Files (*.log)", "All Files (*)"}));
    EXPECT_EQ(suffix, "log");
    EXPECT_TRUE(noQuestion);
    EXPECT_TRUE(saving);
    EXPECT_TRUE(form->LogOpen);
    EXPECT_EQ(form->SaveDialog1.FileName, (dir / "trace.log").string());
    EXPECT_TRUE(std::filesystem::exists(dir / "trace.log"));

    // Clearing the box asks nothing; ticking it again and cancelling
    // leaves it unticked.
    Tick(log);
    EXPECT_FALSE(form->LogChk.Checked());
    {
        DialogAnswerer cancel([](QWidget* d) { d->close(); });
        Tick(log);
        EXPECT_EQ(cancel.Answered(), 1);
    }
    EXPECT_FALSE(form->LogChk.Checked());
    EXPECT_FALSE(log->isChecked());
    form.reset();
    std::filesystem::remove_all(dir);
}

// -LOG with a file that cannot be created: the box, then the window as
// usual, with "Log?" still ticked for the next start.
TEST_F(QtWindowTest, ALogSwitchThatCannotBeOpenedStillShowsTheWindow) {
    char tmpl[] = "/tmp/vantrelo-qt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path dir = tmpl;
    QStringList texts;
    {
        // The message box comes up while Create is still running, so the answerer must exist
        // before that call. A dialog that is not a message box is closed too, but leaves texts
        // empty and fails the comparison below.
        DialogAnswerer ok([&](QWidget* d) {
            if (auto* box = qobject_cast<QMessageBox*>(d)) texts << box->text();
            d->close();
        });
        // The parent directory was never made, so the file cannot be created. Switch and path form
        // a single parameter with no blank between them.
        Create({"-LOG" + (dir / "no-such-dir" / "x.log").string()});
        EXPECT_EQ(ok.Answered(), 1);
    }
    EXPECT_EQ(texts, QStringList({"Invalid filename"}));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
    EXPECT_TRUE(Widget<QCheckBox>(form->LogChk)->isChecked());
    // The ticked box and the open log are separate states: here the box is ticked although no log
    // is open.
    EXPECT_FALSE(form->LogOpen);
    form.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qttest
