/*
 * Paints the icon from plain shapes, once for each listed pixel size, and gathers the drawings in
 * one QIcon, from which Qt picks the fitting one.
 */
#include "tray/TrayIconImage.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A blue rounded square with a white arrow rising into a shelf: data going up
// to the store.
QPixmap drawIcon(int size)
{
    QPixmap pixmap(size, size);
    // A new QPixmap holds undefined pixels; clearing it first keeps the corners outside the
    // rounded square transparent.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Every shape is a fraction of this, so the margin of 0.04 is 0.64 pixel at size 16 and 5.12
    // at 128.
    const qreal s = size;
    QLinearGradient fill(0, 0, 0, s);
    fill.setColorAt(0, QColor(0x3d, 0x8b, 0xe0));
    fill.setColorAt(1, QColor(0x1b, 0x4f, 0x9c));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.2, s * 0.2);

    QPainterPath arrow;
    arrow.moveTo(s * 0.5, s * 0.16);
    arrow.lineTo(s * 0.8, s * 0.48);
    arrow.lineTo(s * 0.61, s * 0.48);
    arrow.lineTo(s * 0.61, s * 0.72);
    arrow.lineTo(s * 0.39, s * 0.72);
    arrow.lineTo(s * 0.39, s * 0.48);
    arrow.lineTo(s * 0.2, s * 0.48);
    arrow.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(arrow);
    p.drawRoundedRect(QRectF(s * 0.2, s * 0.77, s * 0.6, s * 0.08), s * 0.03, s * 0.03);
    return pixmap;
}

}  // namespace

QIcon trayIconImage()
{
    // QPixmap needs a living QGuiApplication, so main builds that first.
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128})
        icon.addPixmap(drawIcon(size));
    return icon;
}
