// The preview box: paints the drawing core lays out for its size.
#pragma once

#include "preview.h"

#include <QWidget>

#include <functional>

namespace lumetra {

class PreviewBox : public QWidget {
    Q_OBJECT
public:
    // `pass` runs a preview pass for the box's size and returns what to paint.
    using Pass = std::function<PreviewDrawing(int width, int height)>;

    explicit PreviewBox(QWidget* parent = nullptr);
    void SetPass(Pass pass) { pass_ = std::move(pass); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Pass pass_;
};

} // namespace lumetra
