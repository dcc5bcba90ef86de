#include "app/components/chat_colors.h"

#include "app/components/theme.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace {

// The seed's hue turned by `hueShift` degrees, at a tone from 0 (black) to
// 100 (white), with the given share of the seed's saturation.
QColor tone(double hueShift, double lightness, double chroma)
{
    const QColor hsl = mainSeedColor.toHsl();
    double hue = (hsl.hslHueF() < 0 ? 0.0 : hsl.hslHueF()) + hueShift / 360.0;
    hue -= static_cast<int>(hue);
    return QColor::fromHslF(static_cast<float>(hue), static_cast<float>(hsl.hslSaturationF() * chroma),
                            static_cast<float>(lightness / 100.0));
}

} // namespace

ChatColors ChatColors::forBrightness(bool dark)
{
    const SchemeColors scheme = schemeFromSeed(mainSeedColor, dark ? Brightness::Dark : Brightness::Light);
    ChatColors colors;
    // The same tones as the application's palette and scheme for the roles
    // they share.
    colors.surface = tone(0, dark ? 6 : 98, 0.08);
    colors.onSurface = tone(0, dark ? 90 : 10, 0.08);
    colors.primary = scheme.primary;
    colors.onPrimary = scheme.onPrimary;
    // Fixed roles keep their tone in both brightnesses.
    colors.primaryFixed = tone(0, 90, 1.0);
    colors.onPrimaryFixed = tone(0, 10, 1.0);
    colors.secondary = tone(0, dark ? 80 : 40, 0.3);
    colors.secondaryContainer = scheme.secondaryContainer;
    colors.onSecondaryContainer = scheme.onSecondaryContainer;
    // Tertiary: the seed's hue turned by 60 degrees.
    colors.tertiaryContainer = tone(60, dark ? 30 : 90, 0.5);
    colors.onTertiaryContainer = tone(60, dark ? 90 : 10, 0.5);
    return colors;
}

QPalette surroundingPalette(const QWidget *widget)
{
    if (widget && widget->parentWidget() && !widget->isWindow()) {
        return widget->parentWidget()->palette();
    }
    if (widget && widget->isWindow() && widget->parentWidget() && widget->testAttribute(Qt::WA_WindowPropagation)) {
        return widget->parentWidget()->palette();
    }
    return QApplication::palette(widget);
}

ChatColors ChatColors::around(const QWidget *widget)
{
    return forBrightness(brightnessOf(surroundingPalette(widget)) == Brightness::Dark);
}

ChatColors ChatColors::of(const QWidget *widget)
{
    const QPalette palette = widget ? widget->palette() : QPalette();
    return forBrightness(brightnessOf(palette) == Brightness::Dark);
}
