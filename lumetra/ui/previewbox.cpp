/*
 * A widget that, on each paint, asks its pass for a drawing sized to itself and hands it to
 * PaintPreview. Without a pass it shows plain background.
 */
#include "previewbox.h"

#include "previewpainter.h"

#include <QPainter>

namespace lumetra {

PreviewBox::PreviewBox(QWidget* parent) : QWidget(parent)
{
    // Both paint branches cover the whole widget, so Qt does not need to erase it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PreviewBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!pass_) {
        painter.fillRect(rect(), kPreviewBackground);
        return;
    }
    PaintPreview(painter, pass_(width(), height()));
}

} // namespace lumetra
