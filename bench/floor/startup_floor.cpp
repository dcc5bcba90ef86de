// The floor of the start-up figures: a bare Qt Widgets program on the same
// Qt as the program, showing one line of text in an 800x600 window. What it
// takes from exec to its window being mapped is what any program on this
// toolkit pays; bench_startup sets the program against it.
#include <QApplication>
#include <QLabel>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("One line of text."));
    label.setWindowTitle(QStringLiteral("floor"));
    label.resize(800, 600);
    label.show();
    return QApplication::exec();
}
