// The avatar store's file-name rule and its clearing, over fake folders.

#include "app/models/avatar_service.h"
#include "support/fake_preference_store.h"
#include "support/fake_standard_folders.h"
#include "support/task_runner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestAvatarService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void extension_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("extension");
        QTest::newRow("query after png") << "https://host/a/photo.png?sz=96" << ".png";
        QTest::newRow("no dot") << "https://lh3.example.com/a/ACg8ocK=s96-c" << ".jpg";
        QTest::newRow("jpeg") << "https://host/me.jpeg" << ".jpeg";
        QTest::newRow("last dot wins") << "https://host/me.tar.gz" << ".gz";
        QTest::newRow("leading dot only") << "https://host/.hidden" << ".jpg";
        QTest::newRow("dot in folder only") << "https://host.example.com/v1.2/photo" << ".jpg";
        QTest::newRow("backslash separates") << "C:\\pics.d\\face" << ".jpg";
        QTest::newRow("dot inside query") << "https://host/photo?v=1.5" << ".5";
        QTest::newRow("dot then question") << "https://host/photo.?x" << ".";
        QTest::newRow("trailing slash") << "https://host/photo.png/" << ".jpg";
    }

    void extension()
    {
        QFETCH(QString, url);
        QFETCH(QString, extension);
        QCOMPARE(AvatarService::extensionForUrl(url), extension);
    }

    void clearingDeletesFileAndForgetsPath()
    {
        QTemporaryDir root;
        Facility<StandardFolders>::set(std::make_unique<FakeStandardFolders>(root.path()));
        FakePreferenceStore *prefs = Facility<PreferenceStore>::install<FakePreferenceStore>();
        const QString path = root.filePath(QStringLiteral("user_avatar.png"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        prefs->values.insert(QStringLiteral("avatar_local_path"), path);

        QCOMPARE(runTask(avatarService.getLocalAvatar()).value->value_or(QString()), path);
        QVERIFY(runTask(avatarService.clearLocalAvatar()).ok());
        QVERIFY(!QFile::exists(path));
        QVERIFY(prefs->values.isEmpty());
        // Clearing again, with nothing stored, is harmless.
        QVERIFY(runTask(avatarService.clearLocalAvatar()).ok());
        // An empty URL clears too and yields none, without a download.
        const auto outcome = runTask(avatarService.setLocalAvatarFromUrl(QString()));
        QVERIFY(outcome.ok() && !outcome.value->has_value());
    }
};

QTEST_MAIN(TestAvatarService)
#include "tst_avatar_service.moc"
