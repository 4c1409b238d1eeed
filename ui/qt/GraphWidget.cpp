/*
 * Paints a graph's current view in one pass: background and frame, the count line, the limits, the
 * two rate lines over them, and the texts last. Nothing is kept between paints; paintEvent asks
 * the graph for its view anew, so a change needs no more than an update(), and the graph must
 * outlive the widget.
 */
#include "ui/qt/GraphWidget.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace ui {

QColor TGraphWidget::FirstColor() { return QColor(0x1f, 0x6f, 0xd0); }
QColor TGraphWidget::SecondColor() { return QColor(0x1a, 0xa0, 0x3a); }

TGraphWidget::TGraphWidget(const TGraph& graph, QWidget* parent) : QWidget(parent), graph_(graph) {
    // Qt no longer erases the background first, which obliges paintEvent to fill the whole
    // rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TGraphWidget::paintEvent(QPaintEvent*) {
    const TGraphView& v = graph_.View();
    QPainter p(this);
    const QRectF all = rect();
    p.fillRect(all, QColor(0xfc, 0xfc, 0xfc));
    p.setPen(QColor(0xb0, 0xb0, 0xb0));
    p.drawRect(all.adjusted(0, 0, -1, -1));
    const int textHeight = fontMetrics().height();
    const QRectF plot = all.adjusted(2, textHeight + 2, -2, -2);
    // The number of gaps between samples over the full width, at least 1, so that x never divides
    // by zero.
    const double capacity = static_cast<double>(std::max<size_t>(v.capacity, 2) - 1);
    // Samples are placed from the right edge: with capacity 5 and 3 samples a gap is a quarter of
    // the width, and they fall at one half, three quarters and the right edge.
    auto x = [&](size_t i, size_t n) { return plot.right() - (static_cast<double>(n - 1 - i)) * plot.width() / capacity; };
    auto y = [&](double value) {
        // Pixel rows grow downwards, so the height is taken off the bottom: 50 on a scale of 200
        // lies a quarter of the way up. Values above the scale stick to the top; a scale of zero
        // puts everything on the bottom.
        double f = v.scale > 0 ? std::clamp(value / v.scale, 0.0, 1.0) : 0.0;
        return plot.bottom() - f * plot.height();
    };
    // A polyline through heights already in pixels, newest at the right.
    auto line = [&](const std::vector<double>& ys, const QPen& pen) {
        if (ys.empty()) return;
        QPainterPath path;
        for (size_t i = 0; i < ys.size(); ++i) {
            QPointF pt(x(i, ys.size()), ys[i]);
            if (i == 0) path.moveTo(pt);
            else path.lineTo(pt);
        }
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    };
    p.setRenderHint(QPainter::Antialiasing, true);
    // The pairs: a thin grey line over the whole height.
    std::vector<double> countY(v.count.size());
    // These samples are fractions from 0 to 1 and do not depend on v.scale.
    for (size_t i = 0; i < v.count.size(); ++i)
        countY[i] = plot.bottom() - std::clamp(v.count[i], 0.0, 1.0) * plot.height();
    line(countY, QPen(QColor(0x90, 0x90, 0x90), 1));
    // The limits as dashed level lines in their direction's colour.
    auto level = [&](double limit, const QColor& c) {
        // A negative limit draws nothing; zero still gets its line, at the bottom.
        if (limit < 0) return;
        // Crisp, on a whole pixel row.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QPen(c, 1, Qt::DashLine));
        const int ly = static_cast<int>(std::lround(y(limit)));
        p.drawLine(static_cast<int>(plot.left()), ly, static_cast<int>(plot.right()), ly);
        p.setRenderHint(QPainter::Antialiasing, true);
    };
    level(v.firstLimit, FirstColor());
    level(v.secondLimit, SecondColor());
    std::vector<double> a(v.first.size()), b(v.second.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = y(v.first[i]);
    for (size_t i = 0; i < b.size(); ++i) b[i] = y(v.second[i]);
    line(a, QPen(FirstColor(), 2));
    line(b, QPen(SecondColor(), 2));
    // The texts: the current rates in their colours, the pairs and the scale.
    p.setRenderHint(QPainter::Antialiasing, false);
    QRectF textRow = all.adjusted(4, 1, -4, 0);
    textRow.setHeight(textHeight);
    p.setPen(FirstColor());
    p.drawText(textRow, Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(v.firstText));
    p.setPen(SecondColor());
    p.drawText(textRow, Qt::AlignHCenter | Qt::AlignVCenter, QString::fromStdString(v.secondText));
    p.setPen(QColor(0x60, 0x60, 0x60));
    p.drawText(textRow, Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(v.countText));
    p.setPen(QColor(0x90, 0x90, 0x90));
    p.drawText(plot.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(v.scaleText));
}

}  // namespace ui
