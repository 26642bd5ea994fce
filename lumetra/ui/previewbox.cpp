#include "previewbox.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPen>

namespace lumetra {

namespace {

const QColor kBackground(239, 228, 176);
const QColor kCurve(250, 0, 0);

QPointF ToQt(const PreviewPoint& p)
{
    return {p.x, p.y};
}

} // namespace

PreviewBox::PreviewBox(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PreviewBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!pass_) {
        painter.fillRect(rect(), kBackground);
        return;
    }
    PaintPreview(painter, pass_(width(), height()));
}

void PaintPreview(QPainter& painter, const PreviewDrawing& drawing)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    QRect box(0, 0, drawing.width, drawing.height);
    painter.fillRect(box, kBackground);
    painter.setPen(QPen(Qt::black, 1, Qt::SolidLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(box.adjusted(0, 0, -1, -1));

    for (const PreviewLine& line : drawing.axes)
        painter.drawLine(ToQt(line.from), ToQt(line.to));
    QFontMetricsF metrics(painter.font());
    for (const PreviewText& label : drawing.labels)
        painter.drawText(QPointF(label.topLeft.x, label.topLeft.y + metrics.ascent()),
                         QString::fromStdString(label.text));

    painter.setPen(QPen(kCurve, 2, Qt::SolidLine));
    for (const PreviewLine& line : drawing.curve)
        painter.drawLine(ToQt(line.from), ToQt(line.to));
    painter.restore();
}

} // namespace lumetra
