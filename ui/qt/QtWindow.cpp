/*
 * Builds Qt widgets for a form's controls and keeps the two in step. The constructor syncs the
 * window, lets Build and Make create the widgets recursively, then sets the tab order. From then
 * on a changed control calls back into a closure that copies its values to its widget, while user
 * input goes the other way, as handlers passed to Run. Showing, hiding, minimising and raising are
 * not done at once: StateChanged tells the owner, which must call ApplyState later. Callbacks
 * stored in the form and its controls hold alive_ weakly and do nothing once the window object is
 * gone.
 */
#include "ui/qt/QtWindow.h"

#include "ui/Button.h"
#include "ui/CheckBox.h"
#include "ui/Edit.h"
#include "ui/Graph.h"
#include "ui/GroupBox.h"
#include "ui/Label.h"
#include "ui/StatusBar.h"
#include "ui/StringGrid.h"
#include "ui/qt/GraphWidget.h"
#include "ui/qt/Pictures.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <qdrawutil.h>
#include <QProxyStyle>
#include <QPushButton>
#include <QStatusBar>
#include <QStyleOption>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace ui::qt {

namespace {

// Strings are read as UTF-8, the encoding toStdString gives back for typed text.
QString Q(const std::string& s) { return QString::fromStdString(s); }

bool IsContainer(const TControl& c) { return dynamic_cast<const TWinControl*>(&c) != nullptr; }

// The desktop's style, except that a group box has the etched frame whose
// top line runs through the middle of its caption, as the places of the
// controls inside it expect.
class TGroupBoxStyle final : public QProxyStyle {
public:
    // Moves the caption right to at least kIndent, keeping its width, and lowers the frame's top
    // edge to the caption's middle; the bottom edge stays. A caption 17 pixels high at y 0 has its
    // centre at 8, so the frame starts at 8.
    QRect subControlRect(ComplexControl cc, const QStyleOptionComplex* opt, SubControl sc,
                         const QWidget* w) const override {
        QRect r = QProxyStyle::subControlRect(cc, opt, sc, w);
        if (cc != CC_GroupBox) return r;
        if (sc == SC_GroupBoxLabel && r.left() < kIndent) r.translate(kIndent - r.left(), 0);
        if (sc == SC_GroupBoxFrame) {
            // Asks this override, not the base style, so that the frame is measured against the
            // caption as shifted.
            QRect label = subControlRect(cc, opt, SC_GroupBoxLabel, w);
            if (!label.isEmpty()) r.setTop(label.center().y());
        }
        return r;
    }

    // Draws the frame itself and leaves the caption and whatever else was asked for to the base
    // style.
    void drawComplexControl(ComplexControl cc, const QStyleOptionComplex* opt, QPainter* p,
                            const QWidget* w) const override {
        const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(opt);
        if (cc != CC_GroupBox || !box) return QProxyStyle::drawComplexControl(cc, opt, p, w);
        if (box->subControls & SC_GroupBoxFrame) {
            // The line stops short of the caption.
            QRegion outside(box->rect);
            // The gap is two pixels wider than the caption on either side: a caption from x 7 to
            // 50 keeps the line out of 5 to 52. Without a caption the line is unbroken.
            if (!box->text.isEmpty()) outside -= subControlRect(cc, opt, SC_GroupBoxLabel, w).adjusted(-2, 0, 2, 0);
            p->save();
            p->setClipRegion(outside);
            qDrawShadeRect(p, subControlRect(cc, opt, SC_GroupBoxFrame, w), box->palette, true, 1, 0);
            p->restore();
        }
        // The option is const, so a copy loses the frame flag; with the flag still set the base
        // style would draw its own frame as well.
        QStyleOptionGroupBox rest(*box);
        rest.subControls &= ~SC_GroupBoxFrame;
        QProxyStyle::drawComplexControl(cc, &rest, p, w);
    }

private:
    static constexpr int kIndent = 7;
};

}  // namespace

// The top-level widget: reports the user's minimise, restore and close.
class TQtWindow::TFormWidget final : public QWidget {
public:
    std::function<void()> OnUserState;
    std::function<void()> OnUserClose;
    // Set while ApplyState changes the window, so that the program's own changes are not reported
    // as the user's.
    bool Applying = false;

protected:
    void changeEvent(QEvent* e) override {
        QWidget::changeEvent(e);
        if (e->type() == QEvent::WindowStateChange && !Applying && OnUserState) OnUserState();
    }
    void closeEvent(QCloseEvent* e) override {
        // The form decides; it hides the window itself when it closes.
        e->ignore();
        if (!Applying && OnUserClose) OnUserClose();
    }
};

TQtWindow::TQtWindow(TApplication& app, TForm& form, TRunner run)
    : app_(app),
      form_(&form),
      run_(std::move(run)),
      boxStyle_(std::make_unique<TGroupBoxStyle>()),
      window_(std::make_unique<TFormWidget>()) {
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    window_->OnUserState = [this] { UserChangedState(); };
    window_->OnUserClose = [this] { UserClosed(); };
    // Before Build, because labels measure their text in the font they inherit from the window.
    SyncForm();
    Build(form, window_.get());
    SetTabOrder();

    // The form keeps these callbacks after this object is destroyed, so they test the token before
    // touching any member.
    std::weak_ptr<int> alive = alive_;
    form.OnViewChanged = [this, alive] {
        if (alive.expired()) return;
        SyncForm();
        StateChanged();
    };
    form.OnBringToFront = [this, alive] {
        if (alive.expired()) return;
        // Only noted here; ApplyState raises the window after showing it, so a handler may ask for
        // the two in either order.
        raise_ = true;
        StateChanged();
    };
    app.OnViewChanged = [this, alive] {
        if (alive.expired()) return;
        SyncTitle();
        StateChanged();
    };
}

// Does not touch the form, which may already have been destroyed.
TQtWindow::~TQtWindow() {
    app_.OnViewChanged = nullptr;
    // The controls' callbacks see alive_ expire; the widgets go with the window.
    alive_.reset();
    // Deleted here rather than with the members, so that the group boxes are gone before
    // boxStyle_, which setStyle does not take over.
    window_.reset();
}

QWidget* TQtWindow::Window() const { return window_.get(); }

// Null for a control that Make has no widget for.
QWidget* TQtWindow::WidgetOf(const TControl& control) const {
    auto it = widgets_.find(&control);
    return it == widgets_.end() ? nullptr : it->second;
}

// While the constructor runs OnStateChanged is still unset, so changes made there are not
// announced.
void TQtWindow::StateChanged() {
    if (OnStateChanged) OnStateChanged();
}

void TQtWindow::SyncTitle() {
    // On X11 the task bar shows the window's title, so the application's
    // title (the task bar entry) is the window's title.
    const std::string& title = app_.Title().empty() ? form_->Caption() : app_.Title();
    if (window_->windowTitle() != Q(title)) window_->setWindowTitle(Q(title));
}

void TQtWindow::SyncForm() {
    TForm& f = *form_;
    bool sizeable = f.BorderStyle() == TFormBorderStyle::bsSizeable;
    // CustomizeWindowHint turns off Qt's default decorations, so the title bar gets just the
    // buttons added below.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (f.BorderIcons() & biSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (f.BorderIcons() & biMinimize) flags |= Qt::WindowMinimizeButtonHint;
    // A window of fixed size gets no maximise button, even if the form asks for the icon.
    if ((f.BorderIcons() & biMaximize) && sizeable) flags |= Qt::WindowMaximizeButtonHint;
    if (!sizeable) flags |= Qt::MSWindowsFixedSizeDialogHint;
    if (window_->windowFlags() != flags) {
        // Changing the flags hides a shown window; ApplyState shows it again.
        window_->setWindowFlags(flags);
        StateChanged();
    }
    QSize size(f.ClientWidth(), f.ClientHeight());
    if (sizeable) {
        // Lifts the limits a fixed size may have left behind; resize would otherwise be held to
        // them.
        window_->setMinimumSize(0, 0);
        window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        if (window_->size() != size) window_->resize(size);
    } else if (window_->minimumSize() != size || window_->maximumSize() != size) {
        window_->setFixedSize(size);
    }
    if (!f.FontName().empty()) {
        QFont font(Q(f.FontName()));
        // A height of 0 or less leaves the font at its default size.
        if (f.FontHeight() > 0) font.setPixelSize(f.FontHeight());
        if (window_->font() != font) window_->setFont(font);
    }
    SyncTitle();
}

// Makes the widgets of one container and descends into group boxes alone. A control without a
// widget is skipped together with anything inside it.
void TQtWindow::Build(TWinControl& container, QWidget* parent) {
    for (int i = 0; i < container.ControlCount(); ++i) {
        TControl& c = *container.Controls(i);
        QWidget* w = Make(c, parent);
        if (!w) continue;
        widgets_[&c] = w;
        if (auto* box = dynamic_cast<TGroupBox*>(&c)) Build(*box, w);
    }
    // Controls that lie inside a container's frame without belonging to it
    // stay in front of it.
    for (int i = 0; i < container.ControlCount(); ++i) {
        TControl& c = *container.Controls(i);
        // Raising goes in index order, so among the raised widgets a later one still lies above an
        // earlier one.
        if (!IsContainer(c))
            if (QWidget* w = WidgetOf(c)) w->raise();
    }
}

// Picks the widget by the control's dynamic type. Each supported type supplies a sync closure that
// copies the control's values to the widget; geometry, enabling and visibility are common to all
// and added at the end. Handlers keep plain pointers to the control, so no event may be processed
// after the control is destroyed.
QWidget* TQtWindow::Make(TControl& c, QWidget* parent) {
    std::weak_ptr<int> alive = alive_;
    QWidget* widget = nullptr;
    std::function<void()> sync;
    bool autoSize = false;

    if (auto* b = dynamic_cast<TButton*>(&c)) {
        auto* w = new QPushButton(parent);
        QObject::connect(w, &QPushButton::clicked, w, [this, b] { Run([b] { b->Click(); }); });
        sync = [w, b] { w->setText(Q(b->Caption())); };
        widget = w;
    } else if (auto* e = dynamic_cast<TEdit*>(&c)) {
        auto* w = new QLineEdit(parent);
        // Every change of the text, typed or not, as the control's OnChange.
        QObject::connect(w, &QLineEdit::textChanged, w, [this, e](const QString& text) {
            std::string s = text.toStdString();
            // textChanged also fires when sync sets the text, but then both sides agree and no
            // handler runs. Typing makes them differ, which passes the new text to the control.
            if (s != e->Text()) Run([e, s] { e->SetText(s); });
        });
        sync = [w, e] {
            // The comparison matters while the user types: setText would move the cursor to the
            // end and drop the undo history.
            if (w->text() != Q(e->Text())) w->setText(Q(e->Text()));
        };
        widget = w;
    } else if (auto* k = dynamic_cast<TCheckBox*>(&c)) {
        auto* w = new QCheckBox(parent);
        QObject::connect(w, &QCheckBox::toggled, w, [this, k](bool on) {
            // Stops the echo in the same way: a tick set by sync already equals the control's
            // state.
            if (on != k->Checked()) Run([k, on] { k->SetChecked(on); });
        });
        sync = [w, k] {
            w->setText(Q(k->Caption()));
            if (w->isChecked() != k->Checked()) w->setChecked(k->Checked());
        };
        widget = w;
    } else if (auto* l = dynamic_cast<TLabel*>(&c)) {
        auto* w = new QLabel(parent);
        // A caption that looks like markup is shown as written.
        w->setTextFormat(Qt::PlainText);
        w->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        sync = [w, l] { w->setText(Q(l->Caption())); };
        autoSize = true;
        widget = w;
    } else if (auto* m = dynamic_cast<TImage*>(&c)) {
        auto* w = new QLabel(parent);
        w->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // The smaller side is rounded down to a multiple of 16: an image of 20 by 35 asks for 16,
        // one of 48 by 48 for 48.
        sync = [w, m] { w->setPixmap(PicturePixmap(m->Picture(), std::min(m->Width(), m->Height()) / 16 * 16)); };
        widget = w;
    } else if (auto* g = dynamic_cast<TGroupBox*>(&c)) {
        auto* w = new QGroupBox(parent);
        w->setStyle(boxStyle_.get());
        sync = [w, g] { w->setTitle(Q(g->Caption())); };
        widget = w;
    } else if (auto* s = dynamic_cast<TStatusBar*>(&c)) {
        auto* w = new QStatusBar(parent);
        auto* text = new QLabel(w);
        text->setTextFormat(Qt::PlainText);
        w->addWidget(text, 1);
        sync = [w, text, s] {
            w->setSizeGripEnabled(s->SizeGrip());
            text->setText(Q(s->SimpleText()));
            w->setToolTip(Q(s->Hint()));
        };
        widget = w;
    } else if (auto* grid = dynamic_cast<TStringGrid*>(&c)) {
        auto* w = new QTableWidget(parent);
        w->setEditTriggers(QAbstractItemView::NoEditTriggers);
        w->setSelectionMode(QAbstractItemView::SingleSelection);
        // Tab moves on to the next control instead of from cell to cell.
        w->setTabKeyNavigation(false);
        w->setWordWrap(false);
        w->verticalHeader()->hide();
        w->horizontalHeader()->setHighlightSections(false);
        w->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // Lets narrow columns keep the grid's width rather than be widened to the style's minimum;
        // the same goes for rows below.
        w->horizontalHeader()->setMinimumSectionSize(1);
        w->verticalHeader()->setMinimumSectionSize(1);
        w->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        auto widths = std::make_shared<std::vector<int>>();  // as last applied, so a user's sizing stays
        // A right click on a row: the grid's menu, as its OnPopup left it.
        w->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(w, &QWidget::customContextMenuRequested, w, [this, w, grid, alive](const QPoint& pos) {
            // Only the height counts, so a click to the right of the last column still finds its
            // row; below the last row the result is -1 and no menu opens.
            const int item = w->rowAt(pos.y());
            if (item < 0) return;
            bool show = false;
            // Table rows leave out the fixed ones: with one fixed row, table row 0 is grid row 1.
            // Run must finish the handler before it returns, since show is captured by reference.
            Run([&] { show = grid->ContextPopup(item + std::min(grid->FixedRows(), grid->RowCount())); });
            // The handler may have destroyed the window, so the token is tested before the grid is
            // used again.
            if (!show || alive.expired() || !grid->PopupMenu) return;
            auto* menu = new QMenu(w);
            menu->setObjectName(Q(grid->PopupMenu->Name));
            menu->setAttribute(Qt::WA_DeleteOnClose);
            for (size_t i = 0; i < grid->PopupMenu->Count(); ++i) {
                // Kept by address until the click is delivered, so the item must stay in place
                // while the menu is open.
                ui::TMenuItem* mi = &grid->PopupMenu->Items(i);
                QAction* a = menu->addAction(Q(mi->Caption));
                a->setEnabled(mi->Enabled);
                // Once the menu has closed: an item may open a dialog.
                QObject::connect(a, &QAction::triggered, w, [this, w, mi, alive] {
                    QTimer::singleShot(0, w, [this, mi, alive] {
                        if (!alive.expired()) Run([mi] { mi->Click(); });
                    });
                });
            }
            // popup returns at once, so the menu lives on the heap and deletes itself on closing.
            menu->popup(w->viewport()->mapToGlobal(pos));
        });
        sync = [w, grid, widths] {
            int cols = grid->ColCount();
            // Capped so that the table's row count cannot go negative: 5 rows with 1 fixed give 4
            // table rows, 0 rows with 1 fixed give none.
            int fixed = std::min(grid->FixedRows(), grid->RowCount());
            if (w->columnCount() != cols) w->setColumnCount(cols);
            if (w->rowCount() != grid->RowCount() - fixed) w->setRowCount(grid->RowCount() - fixed);
            int h = grid->DefaultRowHeight();
            w->verticalHeader()->setDefaultSectionSize(h);
            // Row 0 is the header row: shown as the header, of a row's height.
            w->horizontalHeader()->setFixedHeight(fixed > 0 ? h + 1 : 0);
            w->horizontalHeader()->setVisible(fixed > 0);
            w->horizontalHeader()->setSectionResizeMode(grid->Options() & goColSizing ? QHeaderView::Interactive
                                                                                        : QHeaderView::Fixed);
            w->setShowGrid(grid->Options() & (goVertLine | goHorzLine));
            // New columns start at -1 so that their first width is applied. If 64 was applied and
            // the user drags the column to 90, it stays at 90 until the grid's own width differs
            // from 64.
            widths->resize(static_cast<size_t>(cols), -1);
            for (int col = 0; col < cols; ++col) {
                int cw = grid->ColWidths(col);
                if ((*widths)[static_cast<size_t>(col)] != cw) {
                    (*widths)[static_cast<size_t>(col)] = cw;
                    w->setColumnWidth(col, cw);
                }
                QString head = fixed > 0 ? Q(grid->Cells(col, 0)) : QString();
                QTableWidgetItem* hi = w->horizontalHeaderItem(col);
                if (!hi) w->setHorizontalHeaderItem(col, hi = new QTableWidgetItem);
                if (hi->text() != head) hi->setText(head);
                for (int row = fixed; row < grid->RowCount(); ++row) {
                    QString text = Q(grid->Cells(col, row));
                    QTableWidgetItem* item = w->item(row - fixed, col);
                    if (!item) {
                        // Empty cells get no item until they first hold text; an item that exists
                        // is kept and its text emptied.
                        if (text.isEmpty()) continue;
                        w->setItem(row - fixed, col, item = new QTableWidgetItem);
                    }
                    if (item->text() != text) item->setText(text);
                }
            }
        };
        widget = w;
    } else if (auto* graph = dynamic_cast<TGraph*>(&c)) {
        auto* w = new TGraphWidget(*graph, parent);
        // The widget reads the graph itself when it paints, so a repaint is all it needs.
        sync = [w] { w->update(); };
        widget = w;
    } else {
        return nullptr;
    }

    widget->setObjectName(Q(c.Name));
    auto* w = widget;
    auto all = [w, &c, sync, autoSize] {
        // Comes first, since a label's size hint depends on the new text.
        sync();
        QRect r(c.Left(), c.Top(), c.Width(), c.Height());
        // Labels size themselves to their text, as on the form; the font
        // here may be wider than the one the places were made for.
        if (autoSize) r.setSize(r.size().expandedTo(w->sizeHint()));
        if (w->geometry() != r) w->setGeometry(r);
        w->setEnabled(c.Enabled());
        w->setVisible(c.Visible());
    };
    all();
    if (dynamic_cast<TStringGrid*>(&c)) {
        // The relay changes counts with every chunk: the table is brought up
        // to date once per turn of Qt's loop, not once per cell.
        // ApplyState, after every pass, flushes it as well.
        auto pending = std::make_shared<bool>(false);
        // Does nothing unless a change is waiting, so when ApplyState gets there first the timer
        // finds no work left. The mark is cleared before the update, so a change reported during
        // it is queued anew.
        auto flush = [alive, all, pending] {
            if (!*pending) return;
            *pending = false;
            if (!alive.expired()) all();
        };
        flushes_.push_back(flush);
        c.OnViewChanged = [alive, pending, w, flush] {
            // Of a thousand cell changes in one turn, the first starts the timer and the rest
            // return here.
            if (alive.expired() || *pending) return;
            *pending = true;
            QTimer::singleShot(0, w, flush);
        };
    } else {
        c.OnViewChanged = [alive, all] {
            if (!alive.expired()) all();
        };
    }
    return widget;
}

void TQtWindow::SetTabOrder() {
    // Each container's controls by their TabOrder, the container's own
    // controls following it.
    std::vector<QWidget*> chain;
    std::function<void(TWinControl&)> walk = [&](TWinControl& container) {
        std::vector<TControl*> kids;
        for (int i = 0; i < container.ControlCount(); ++i) kids.push_back(container.Controls(i));
        // Stable, so controls with equal TabOrder keep their order in the container.
        std::stable_sort(kids.begin(), kids.end(),
                         [](TControl* a, TControl* b) { return a->TabOrder() < b->TabOrder(); });
        for (TControl* k : kids) {
            QWidget* w = WidgetOf(*k);
            if (w && w->focusPolicy() & Qt::TabFocus) chain.push_back(w);
            if (auto* box = dynamic_cast<TWinControl*>(k)) walk(*box);
        }
    };
    walk(*form_);
    // Links neighbours pairwise: A, B, C become A to B, then B to C.
    for (size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
    if (!chain.empty()) chain.front()->setFocus(Qt::OtherFocusReason);
}

// Brings the window to the state the objects describe, acting only where the two differ, so it can
// be called after every handler.
void TQtWindow::ApplyState() {
    for (const auto& flush : flushes_) flush();
    // A hidden form still needs a window while the application is minimised with a task bar entry,
    // because that window is the entry. Without the entry, a hidden form's window is hidden too.
    bool shown = form_->Visible() || (app_.Minimized() && app_.TaskbarVisible());
    bool minimized = app_.Minimized() || form_->WindowState() == TWindowState::wsMinimized;
    window_->Applying = true;
    if (!shown) {
        if (window_->isVisible()) window_->hide();
    } else if (minimized) {
        if (!window_->isVisible() || !window_->isMinimized()) window_->showMinimized();
    } else {
        if (!window_->isVisible() || window_->isMinimized()) window_->showNormal();
        if (raise_) {
            window_->raise();
            window_->activateWindow();
        }
    }
    // Used up even if the window was hidden or minimised, so an old request does not raise it
    // later.
    raise_ = false;
    window_->Applying = false;
}

// Passes on a change only if the window and the application disagree about being minimised;
// maximising, for example, runs nothing.
void TQtWindow::UserChangedState() {
    if (!window_->isVisible()) return;
    bool minimized = window_->isMinimized();
    if (minimized && !app_.Minimized()) {
        Run([this] { app_.Minimize(); });
    } else if (!minimized && app_.Minimized()) {
        // Restored from the task bar.
        Run([this] {
            // Restoring the application is not enough: a form still hidden or marked minimised
            // would make the next ApplyState hide or minimise the window again.
            app_.Restore();
            form_->SetWindowState(TWindowState::wsNormal);
            form_->Show();
        });
    }
}

// The widget has already refused the close event, so the window disappears only if the form ends
// up not visible and ApplyState then hides it.
void TQtWindow::UserClosed() {
    Run([this] { form_->Close(); });
}

}  // namespace ui::qt
