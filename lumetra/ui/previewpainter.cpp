/*
 * Turns a laid-out PreviewDrawing into QPainter calls: background and frame, black axes and
 * labels, then the curve in red at 2 px on top. PreviewMetrics gives the layout the measurements
 * of the same font used to paint, so label positions match what is drawn.
 */
#include "previewpainter.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPen>

namespace lumetra {

namespace {

const QColor kCurve(250, 0, 0);

QPointF ToQt(const PreviewPoint& p)
{
    return {p.x, p.y};
}

} // namespace

void PaintPreview(QPainter& painter, const PreviewDrawing& drawing)
{
    // save and restore keep this function's pen, brush and render hints from leaking into the
    // caller's painter, such as the process sheet's.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    QRect box(0, 0, drawing.width, drawing.height);
    painter.fillRect(box, kPreviewBackground);
    painter.setPen(QPen(Qt::black, 1, Qt::SolidLine));
    painter.setBrush(Qt::NoBrush);
    // Shrinking by one keeps the 1-pixel frame inside width × height instead of one pixel past the
    // right and bottom edges.
    painter.drawRect(box.adjusted(0, 0, -1, -1));

    for (const PreviewLine& line : drawing.axes)
        painter.drawLine(ToQt(line.from), ToQt(line.to));
    QFontMetricsF metrics(painter.font());
    // Labels are placed by their top-left corner, while drawText takes a baseline, so the font's
    // ascent is added to y.
    for (const PreviewText& label : drawing.labels)
        painter.drawText(QPointF(label.topLeft.x, label.topLeft.y + metrics.ascent()),
                         QString::fromStdString(label.text));

    painter.setPen(QPen(kCurve, 2, Qt::SolidLine));
    for (const PreviewLine& line : drawing.curve)
        painter.drawLine(ToQt(line.from), ToQt(line.to));
    painter.restore();
}

PreviewTextMetrics PreviewMetrics(const QFont& font)
{
    PreviewTextMetrics metrics;
    const QFontMetricsF fm(font);
    // fm is captured by value, so the width function stays usable after PreviewMetrics returns.
    metrics.width = [fm](std::string_view text) {
        return fm.horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    };
    metrics.height = fm.height();
    return metrics;
}

} // namespace lumetra
