#pragma once
// The traffic strip: a small painted widget. Qt Charts would bring a
// scene graph, axes and a library for two polylines and two level lines.

#include "ui/Graph.h"

#include <QWidget>

namespace ui {

class TGraphWidget : public QWidget {
public:
    TGraphWidget(const TGraph& graph, QWidget* parent);
    // The colours of the two lines, for tests that look at a screenshot.
    static QColor FirstColor();
    static QColor SecondColor();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    const TGraph& graph_;
};

}  // namespace ui
