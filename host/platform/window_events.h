#pragma once

#include <QObject>

// The events of the program's window that pages follow: it gained or lost
// the keyboard focus. WindowManager sends them for the real window; tests
// send them themselves.
class WindowEvents : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void focused();
    void blurred();
};
