#pragma once

#include <QColor>
#include <QPalette>

// Blue 500 of the Material palette: seeds both colour themes and is the
// window colour of chat mode.
inline const QColor mainSeedColor = QColor(0x21, 0x96, 0xF3);

enum class Brightness { Light, Dark };

// A palette generated from one seed colour: the seed's hue carries through
// every role, with tones chosen for the brightness.
QPalette paletteFromSeed(const QColor &seed, Brightness brightness);

// Whether the operating system asks for dark colours, judged from the
// platform's own palette.
Brightness systemBrightness();

// Colour roles of the seed's scheme that a QPalette has no place for.
struct SchemeColors
{
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor inverseSurface;
    QColor onInverseSurface;
    QColor secondaryContainer;
    QColor onSecondaryContainer;
    QColor surfaceContainer;
    QColor outline;
};

// The brightness a palette made by paletteFromSeed was made for.
Brightness brightnessOf(const QPalette &palette);

SchemeColors schemeFromSeed(const QColor &seed, Brightness brightness);
