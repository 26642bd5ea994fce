/*
 * Draws the program's icon in code at any pixel size and builds a fixed-size About dialog with
 * that icon, the version text and an OK button. IconPixmap renders one design laid out on a
 * 32-unit grid. LumetraIcon bundles three sizes so Qt can pick one for each use. The dialog reuses
 * the 32-pixel rendering beside its text.
 */
#include "aboutdlg.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace lumetra {

namespace {

QPixmap IconPixmap(int size)
{
    QPixmap pixmap(size, size);
    // The transparent background lets the window show through around the rounded corners.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Each design unit becomes s pixels, so every size keeps the same shape. For size 16, s is
    // 0.5: the 30-unit square is 15 pixels and the outline pen is half a pixel wide.
    const double s = size / 32.0;
    painter.setPen(QPen(Qt::black, s));
    painter.setBrush(QColor(239, 228, 176));
    painter.drawRoundedRect(QRectF(1 * s, 1 * s, 30 * s, 30 * s), 4 * s, 4 * s);
    QPainterPath curve;
    curve.moveTo(5 * s, 26 * s);
    curve.lineTo(10 * s, 8 * s);
    curve.lineTo(18 * s, 8 * s);
    curve.lineTo(27 * s, 26 * s);
    painter.setPen(QPen(QColor(250, 0, 0), 2.5 * s));
    // Without this the brush left over from the rectangle would fill the area the open curve
    // encloses.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(curve);
    return pixmap;
}

} // namespace

QIcon LumetraIcon()
{
    QIcon icon;
    icon.addPixmap(IconPixmap(16));
    icon.addPixmap(IconPixmap(32));
    icon.addPixmap(IconPixmap(64));
    return icon;
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("100"));
    setWindowTitle(QStringLiteral("关于 Lumetra"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto* icon = new QLabel(this);
    icon->setPixmap(IconPixmap(32));
    auto* text = new QLabel(QStringLiteral("Lumetra，%1 版").arg(QStringLiteral(LUMETRA_VERSION)), this);
    text->setObjectName(QStringLiteral("text"));
    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    // Enter presses OK and accepts the dialog.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addSpacing(12);
    row->addWidget(text, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    // The dialog takes its layout's size hint and cannot be resized, so a longer version text
    // widens it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace lumetra
