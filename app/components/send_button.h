#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QTimer>

// The send button of the prompt row: a "send" icon of 32 pixels, or, while
// a reply is pending, a circular progress indicator of 32 by 32 pixels, in
// which state it is disabled.
class SendButton : public QAbstractButton
{
    Q_OBJECT

public:
    static constexpr int iconSize = 32;

    explicit SendButton(QWidget *parent = nullptr);

    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    void setColor(const QColor &color);
    QColor color() const { return _color; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _busy = false;
    QColor _color;
    QTimer _spin;
    int _angle = 0;
};
