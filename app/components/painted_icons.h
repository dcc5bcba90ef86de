#pragma once

#include <QColor>
#include <QIcon>

// The icons the program draws itself, each in one colour on a transparent
// square, so that they follow the palette without image files: called
// again with the new colour when the palette changes.
namespace PaintedIcons {

// Chevrons pointing left and right (the sidebar's collapse and expand).
QIcon chevronLeft(const QColor &color);
QIcon chevronRight(const QColor &color);
// A bin: lid, handle and a can with two slots (delete).
QIcon bin(const QColor &color);
// A gear: a ring of eight teeth around a hole (settings).
QIcon gear(const QColor &color);
// A diagonal cross (close).
QIcon cross(const QColor &color);

} // namespace PaintedIcons
