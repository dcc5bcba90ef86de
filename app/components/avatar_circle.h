#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

class AppSettings;

// The round picture of the user. It draws, from the settings model:
// a grey person figure while nobody is signed in, the local avatar picture
// when there is one, or else the initials of the user's name on the theme's
// primary colour. It redraws on every notification of the model. Taps are
// handled by whoever shows it.
class AvatarCircle : public QWidget
{
    Q_OBJECT

public:
    enum class Look { Person, Picture, Initials };

    AvatarCircle(AppSettings &settings, qreal size, QWidget *parent = nullptr);

    qreal diameter() const { return _size; }
    // What is drawn now, and the initials when they are.
    Look look() const;
    QString initials() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    friend class AvatarCircleTestAccess;

    // The initials of a name: "?" for a blank name, the first two
    // characters of a single word, else the first characters of the first
    // and the last word, upper-cased. A character is a user-perceived one
    // (an extended grapheme cluster).
    static QString _buildInitials(const QString &name);
    void _reload();

    AppSettings &_settings;
    qreal _size;
    QString _picturePath;
    QPixmap _picture;
};
