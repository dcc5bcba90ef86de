// The avatar circle: initials by user-perceived character, and which of
// its three looks it draws as the settings model changes.

#include "app/components/avatar_circle.h"
#include "app/models/app_settings.h"
#include "support/avatar_circle_test_access.h"
#include "support/fake_preference_store.h"
#include "support/fake_standard_folders.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

class TestAvatarCircle : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    FakePreferenceStore *_prefs = nullptr;

    QString _documents() const { return _root.path() + QStringLiteral("/Documents"); }

    // Loads the model from the preference store as a start of the program
    // would, then has it notify.
    void _load(const QVariantMap &stored)
    {
        _prefs = Facility<PreferenceStore>::install<FakePreferenceStore>();
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            _prefs->writeText(it.key(), it.value().toString());
        }
        QVERIFY(runTask(appSettings.ensureInitialized()).ok());
        appSettings.setIsAutoSnapping(false);
    }

    QString _writePicture(const QString &name, QColor color)
    {
        QImage image(120, 80, QImage::Format_RGB32);
        image.fill(color);
        const QString path = QDir(_documents()).filePath(name);
        image.save(path, "PNG");
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        QVERIFY(installTestFolders(_root.path()));
    }

    void initials_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        QTest::newRow("two words") << "ann lee" << "AL";
        QTest::newRow("one word") << "madonna" << "MA";
        QTest::newRow("one letter") << "q" << "Q";
        QTest::newRow("three words") << "Mary Ann Smith" << "MS";
        QTest::newRow("two blanks between") << "Ann  Lee" << "AL";
        QTest::newRow("blanks around") << "  ann lee  " << "AL";
        QTest::newRow("only blanks") << "   " << "?";
        QTest::newRow("empty") << "" << "?";
        QTest::newRow("tab does not split") << "ann\tlee" << "AN";
        // e + combining acute accent, o + combining diaeresis.
        QTest::newRow("combining marks") << QString::fromUtf8("e\xCC\x81mile o\xCC\x88zil")
                                         << QString::fromUtf8("E\xCC\x81O\xCC\x88");
        QTest::newRow("combining mark in one word") << QString::fromUtf8("e\xCC\x81va")
                                                    << QString::fromUtf8("E\xCC\x81V");
        // Thumbs up with a skin tone: two code points, one character.
        QTest::newRow("two-code-point emoji") << QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBDx lee")
                                              << QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBDL");
        QTest::newRow("emoji alone") << QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD")
                                     << QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
        // Upper-casing the same in every locale: i stays I (not the dotted
        // capital of Turkish), and sharp s becomes SS.
        QTest::newRow("i is I") << "ivan ilić" << "II";
        QTest::newRow("sharp s") << QString::fromUtf8("\xC3\x9F") << "SS";
    }

    void initials()
    {
        QFETCH(QString, name);
        QFETCH(QString, initials);
        const QLocale before;
        QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
        const QString built = AvatarCircleTestAccess::buildInitials(name);
        QLocale::setDefault(before);
        QCOMPARE(built, initials);
    }

    void looks()
    {
        AvatarCircle circle(appSettings, 40);
        circle.show();
        QCOMPARE(circle.size(), QSize(40, 40));

        // Signed out: the person figure, whatever else is stored.
        const QString picture = _writePicture(QStringLiteral("user_avatar.png"), QColor(200, 0, 0));
        _load({{"name", "Ann Lee"}, {"email", "ann@example.com"}, {"avatar_local_path", picture}});
        QCOMPARE(circle.look(), AvatarCircle::Look::Person);
        QImage drawn = circle.grab().toImage();
        QCOMPARE(drawn.pixelColor(6, 20).rgb(), QColor(0xE0, 0xE0, 0xE0).rgb());
        QCOMPARE(drawn.pixelColor(20, 26).rgb(), QColor(0x75, 0x75, 0x75).rgb());

        // Signed in with a picture: the picture fills the circle, clipped.
        _load({{"id_provider", "google"}, {"name", "Ann Lee"}, {"email", "ann@example.com"},
               {"avatar_local_path", picture}});
        QCOMPARE(circle.look(), AvatarCircle::Look::Picture);
        drawn = circle.grab().toImage();
        QCOMPARE(drawn.pixelColor(20, 20).rgb(), QColor(200, 0, 0).rgb());
        QCOMPARE(drawn.pixelColor(2, 20).rgb(), QColor(200, 0, 0).rgb());
        QVERIFY(drawn.pixelColor(1, 1).rgb() != QColor(200, 0, 0).rgb());

        // A new picture under the same name shows at the next notification.
        _writePicture(QStringLiteral("user_avatar.png"), QColor(0, 0, 200));
        appSettings.setIsAutoSnapping(false);
        QCOMPARE(circle.grab().toImage().pixelColor(20, 20).rgb(), QColor(0, 0, 200).rgb());

        // Signed in without a picture: initials on the primary colour.
        _load({{"id_provider", "google"}, {"name", "Ann Lee"}, {"email", "ann@example.com"}});
        QCOMPARE(circle.look(), AvatarCircle::Look::Initials);
        QCOMPARE(circle.initials(), QStringLiteral("AL"));
        drawn = circle.grab().toImage();
        QCOMPARE(drawn.pixelColor(3, 20).rgb(), circle.palette().color(QPalette::Highlight).rgb());

        // No name at all.
        _load({{"id_provider", "google"}, {"name", ""}, {"email", "ann@example.com"}});
        QCOMPARE(circle.initials(), QStringLiteral("?"));

        // A picture that cannot be read falls back to the initials.
        QFile broken(QDir(_documents()).filePath(QStringLiteral("user_avatar.jpg")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a picture");
        broken.close();
        _load({{"id_provider", "google"}, {"name", "Ann Lee"}, {"email", "ann@example.com"},
               {"avatar_local_path", broken.fileName()}});
        QCOMPARE(circle.look(), AvatarCircle::Look::Initials);
    }
};

QTEST_MAIN(TestAvatarCircle)
#include "tst_avatar_circle.moc"
