#include "app/my_app.h"
#include "app/components/theme.h"

#include <QApplication>
#include <QtTest>

// The shell follows the operating system between light and dark: a change
// of the application palette re-themes it from the seed colour.
class TestAppShell : public QObject
{
    Q_OBJECT

private:
    static QPalette systemPalette(Brightness brightness)
    {
        QPalette palette;
        const bool dark = brightness == Brightness::Dark;
        palette.setColor(QPalette::Window, dark ? QColor(0x20, 0x20, 0x20) : QColor(0xF0, 0xF0, 0xF0));
        palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
        return palette;
    }

private Q_SLOTS:
    void followsTheSystemBrightness()
    {
        QApplication::setPalette(systemPalette(Brightness::Light));
        AppShell shell(new QWidget());
        QCOMPARE(shell.brightness(), Brightness::Light);
        const QColor light = paletteFromSeed(mainSeedColor, Brightness::Light).color(QPalette::Window);
        const QColor dark = paletteFromSeed(mainSeedColor, Brightness::Dark).color(QPalette::Window);
        QVERIFY(light != dark);
        QCOMPARE(shell.palette().color(QPalette::Window), light);

        QApplication::setPalette(systemPalette(Brightness::Dark));
        QCOMPARE(shell.brightness(), Brightness::Dark);
        QCOMPARE(shell.palette().color(QPalette::Window), dark);

        QApplication::setPalette(systemPalette(Brightness::Light));
        QCOMPARE(shell.brightness(), Brightness::Light);
        QCOMPARE(shell.palette().color(QPalette::Window), light);
    }
};

QTEST_MAIN(TestAppShell)
#include "tst_app_shell.moc"
