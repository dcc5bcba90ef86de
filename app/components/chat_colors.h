#pragma once

#include <QColor>

class QPalette;
class QWidget;

// The palette a widget takes from around it: its parent's, or the
// application's for a window.
QPalette surroundingPalette(const QWidget *widget);

// The colour roles the chat screens use beyond what QPalette names. They are
// derived from the same seed as the application's palette, so they follow it
// between light and dark.
struct ChatColors
{
    QColor surface;
    QColor onSurface;
    QColor primary;
    QColor onPrimary;
    QColor primaryFixed;
    QColor onPrimaryFixed;
    QColor secondary;
    QColor secondaryContainer;
    QColor onSecondaryContainer;
    QColor tertiaryContainer;
    QColor onTertiaryContainer;

    // The roles for the widget's palette: dark when its window colour is
    // darker than its text colour.
    static ChatColors of(const QWidget *widget);
    // The roles for the palette the widget takes from around it: its
    // parent's, or the application's for a window. A view that sets
    // colours of its own in its palette judges by this one, so it follows
    // a change between light and dark.
    static ChatColors around(const QWidget *widget);
    static ChatColors forBrightness(bool dark);
};
