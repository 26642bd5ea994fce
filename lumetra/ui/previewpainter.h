// Paints a laid-out preview: the window's box and the command-line picture
// draw with the same code.
#pragma once

#include "preview.h"

#include <QColor>

class QFont;
class QPainter;

namespace lumetra {

inline const QColor kPreviewBackground(239, 228, 176);

// The painter's origin is the box's top-left corner.
void PaintPreview(QPainter& painter, const PreviewDrawing& drawing);

// How large `font` draws the preview's labels, for its layout.
PreviewTextMetrics PreviewMetrics(const QFont& font);

} // namespace lumetra
