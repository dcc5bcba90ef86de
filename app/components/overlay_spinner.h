#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

// An endlessly turning circular progress indicator in orange with a stroke
// of 8 logical pixels, drawn in a 400 x 200 box. It turns only while shown.
class OverlaySpinner : public QWidget
{
    Q_OBJECT

public:
    static inline const QColor color = QColor(0xFF, 0x98, 0x00);
    static constexpr int strokeWidth = 8;
    static constexpr QSize boxSize = QSize(400, 200);

    explicit OverlaySpinner(QWidget *parent = nullptr);

    bool isTurning() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QVariantAnimation *_turn;
};
