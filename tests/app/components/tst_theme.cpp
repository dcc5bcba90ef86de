// Readability of the colour themes: every text colour the screens draw on a
// background colour keeps a contrast ratio a reader can rely on, in the light
// and in the dark theme, and a dark platform palette is taken as dark.

#include "app/components/chat_colors.h"
#include "app/components/theme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QtTest>

#include <cmath>

Q_DECLARE_METATYPE(Brightness)

namespace {

// Relative luminance of an sRGB colour (0 black, 1 white).
double luminance(const QColor &color)
{
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// The contrast ratio of two colours, from 1 (same) to 21 (black on white).
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Body text needs 4.5:1; text of controls that cannot be used needs only to
// stay legible.
constexpr double textContrast = 4.5;
constexpr double disabledContrast = 3.0;

} // namespace

class TestTheme : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textIsReadable_data()
    {
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<double>("minimum");

        for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
            const bool dark = brightness == Brightness::Dark;
            const char *const mode = dark ? "dark" : "light";
            const auto row = [mode](const char *what, const QColor &text, const QColor &background,
                                    double minimum = textContrast) {
                QTest::addRow("%s: %s", mode, what) << text << background << minimum;
            };
            const QPalette palette = paletteFromSeed(mainSeedColor, brightness);
            const SchemeColors scheme = schemeFromSeed(mainSeedColor, brightness);
            const ChatColors chat = ChatColors::forBrightness(dark);

            // The application palette: windows, fields, buttons, selections, tooltips.
            row("window text", palette.color(QPalette::WindowText), palette.color(QPalette::Window));
            row("field text", palette.color(QPalette::Text), palette.color(QPalette::Base));
            row("placeholder", palette.color(QPalette::PlaceholderText), palette.color(QPalette::Base));
            row("button text", palette.color(QPalette::ButtonText), palette.color(QPalette::Button));
            row("selected text", palette.color(QPalette::HighlightedText), palette.color(QPalette::Highlight));
            row("link", palette.color(QPalette::Link), palette.color(QPalette::Base));
            row("tooltip", palette.color(QPalette::ToolTipText), palette.color(QPalette::ToolTipBase));
            row("disabled button text", palette.color(QPalette::Disabled, QPalette::ButtonText),
                palette.color(QPalette::Button), disabledContrast);
            row("disabled text", palette.color(QPalette::Disabled, QPalette::WindowText),
                palette.color(QPalette::Window), disabledContrast);

            // The header and footer bars (their buttons use the button roles above),
            // the notice, the prompt editor, the avatar's initials.
            row("header and footer", scheme.onPrimaryContainer, scheme.primaryContainer);
            row("notice", scheme.onInverseSurface, scheme.inverseSurface);
            row("prompt editor", palette.color(QPalette::Text), scheme.surfaceContainer);
            row("on primary", scheme.onPrimary, scheme.primary);

            // The chat: sidebar, bubbles, code panels, selected reply text, question row.
            row("sidebar", chat.onSecondaryContainer, chat.secondaryContainer);
            row("reply", chat.onSurface, chat.surface);
            row("question bubble", chat.onPrimaryFixed, chat.primaryFixed);
            row("code panel", chat.onSurface, chat.secondaryContainer);
            row("selected reply text", chat.surface, chat.secondary);
            row("question row", chat.onTertiaryContainer, chat.tertiaryContainer);
        }
    }

    void textIsReadable()
    {
        QFETCH(QColor, text);
        QFETCH(QColor, background);
        QFETCH(double, minimum);
        const double ratio = contrast(text, background);
        QVERIFY2(ratio >= minimum, qPrintable(QStringLiteral("%1 on %2: %3:1, needs %4:1")
                                                  .arg(text.name(), background.name())
                                                  .arg(ratio, 0, 'f', 2)
                                                  .arg(minimum)));
    }

    void themesAreOpposite()
    {
        // The generated palettes themselves are recognised for what they are.
        QCOMPARE(brightnessOf(paletteFromSeed(mainSeedColor, Brightness::Dark)), Brightness::Dark);
        QCOMPARE(brightnessOf(paletteFromSeed(mainSeedColor, Brightness::Light)), Brightness::Light);
    }

    void followsThePlatformPalette_data()
    {
        QTest::addColumn<QColor>("window");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<Brightness>("expected");
        // The light default and a dark desktop theme's colours.
        QTest::addRow("light desktop") << QColor(0xef, 0xef, 0xef) << QColor(Qt::black) << Brightness::Light;
        QTest::addRow("dark desktop") << QColor(0x32, 0x32, 0x32) << QColor(0xf0, 0xf0, 0xf0) << Brightness::Dark;
    }

    void followsThePlatformPalette()
    {
        QFETCH(QColor, window);
        QFETCH(QColor, text);
        QFETCH(Brightness, expected);
        const QPalette before = QGuiApplication::palette();
        QPalette platform = before;
        platform.setColor(QPalette::Window, window);
        platform.setColor(QPalette::WindowText, text);
        QGuiApplication::setPalette(platform);
        const Brightness seen = systemBrightness();
        QGuiApplication::setPalette(before);
        QCOMPARE(seen, expected);
    }
};

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
