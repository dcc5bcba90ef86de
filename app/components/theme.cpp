#include "app/components/theme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>

namespace {

// The seed's hue at a tone from 0 (black) to 100 (white) with the given
// share of the seed's saturation.
QColor tone(const QColor &seed, double lightness, double chroma)
{
    const QColor hsl = seed.toHsl();
    const double hue = hsl.hslHueF() < 0 ? 0.0 : hsl.hslHueF();
    return QColor::fromHslF(static_cast<float>(hue), static_cast<float>(hsl.hslSaturationF() * chroma),
                            static_cast<float>(lightness / 100.0));
}

} // namespace

QPalette paletteFromSeed(const QColor &seed, Brightness brightness)
{
    const bool dark = brightness == Brightness::Dark;
    const QColor primary = tone(seed, dark ? 80 : 40, 1.0);
    const QColor onPrimary = tone(seed, dark ? 20 : 100, 1.0);
    const QColor surface = tone(seed, dark ? 6 : 98, 0.08);
    const QColor surfaceHigh = tone(seed, dark ? 17 : 92, 0.12);
    const QColor onSurface = tone(seed, dark ? 90 : 10, 0.08);
    const QColor onSurfaceVariant = tone(seed, dark ? 80 : 30, 0.16);
    const QColor outline = tone(seed, dark ? 60 : 50, 0.16);
    // Button labels sit on the raised surface, a little darker than the
    // window in the light theme: the primary tone would fall short of
    // body-text contrast there, so light buttons take a deeper tone.
    const QColor buttonText = tone(seed, dark ? 80 : 35, 1.0);

    QPalette palette;
    palette.setColor(QPalette::Window, surface);
    palette.setColor(QPalette::WindowText, onSurface);
    palette.setColor(QPalette::Base, surface);
    palette.setColor(QPalette::AlternateBase, surfaceHigh);
    palette.setColor(QPalette::Text, onSurface);
    palette.setColor(QPalette::PlaceholderText, onSurfaceVariant);
    palette.setColor(QPalette::Button, surfaceHigh);
    palette.setColor(QPalette::ButtonText, buttonText);
    palette.setColor(QPalette::Highlight, primary);
    palette.setColor(QPalette::HighlightedText, onPrimary);
    palette.setColor(QPalette::ToolTipBase, onSurface);
    palette.setColor(QPalette::ToolTipText, surface);
    palette.setColor(QPalette::Link, primary);
    palette.setColor(QPalette::Light, surfaceHigh.lighter(110));
    palette.setColor(QPalette::Mid, outline);
    palette.setColor(QPalette::Dark, outline.darker(120));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, outline);
    palette.setColor(QPalette::Disabled, QPalette::Text, outline);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, outline);
    return palette;
}

Brightness systemBrightness()
{
    const QPalette platform = QGuiApplication::palette();
    return platform.color(QPalette::Window).lightness() < platform.color(QPalette::WindowText).lightness()
        ? Brightness::Dark
        : Brightness::Light;
}

SchemeColors schemeFromSeed(const QColor &seed, Brightness brightness)
{
    const bool dark = brightness == Brightness::Dark;
    SchemeColors scheme;
    scheme.primary = tone(seed, dark ? 80 : 40, 1.0);
    scheme.onPrimary = tone(seed, dark ? 20 : 100, 1.0);
    scheme.primaryContainer = tone(seed, dark ? 30 : 90, 1.0);
    scheme.onPrimaryContainer = tone(seed, dark ? 90 : 10, 1.0);
    scheme.inverseSurface = tone(seed, dark ? 90 : 20, 0.08);
    scheme.onInverseSurface = tone(seed, dark ? 20 : 95, 0.08);
    scheme.secondaryContainer = tone(seed, dark ? 30 : 90, 0.35);
    scheme.onSecondaryContainer = tone(seed, dark ? 90 : 10, 0.35);
    scheme.surfaceContainer = tone(seed, dark ? 12 : 94, 0.08);
    scheme.outline = tone(seed, dark ? 60 : 50, 0.16);
    return scheme;
}

Brightness brightnessOf(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness()
        ? Brightness::Dark
        : Brightness::Light;
}
