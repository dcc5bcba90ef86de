// The settings model and the avatar store over fake stores and folders
// (downloads are covered against devhost in tests/integration).

#include "support/loopback_http_server.h"
#include "app/models/app_settings.h"
#include "app/models/avatar_service.h"
#include "support/fake_preference_store.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TestAppSettings : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    FakePreferenceStore *_prefs = nullptr;

    QString _documents() const { return _root.path() + QStringLiteral("/Documents"); }

    QString _writeAvatar(const QString &name)
    {
        const QString path = QDir(_documents()).filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            qFatal("cannot write the avatar fixture");
        }
        file.write("picture");
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(installTestFolders(_root.path()));
    }

    void init()
    {
        _prefs = Facility<PreferenceStore>::install<FakePreferenceStore>();
    }

    void loading_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("avatar");
        QTest::addColumn<bool>("switches");
        const QVariantMap identity{{"id_provider", "google"}, {"email", "a@x"}, {"name", "Ann"}};
        QTest::newRow("empty store") << QVariantMap() << false << false << false;
        QTest::newRow("identity and switches")
            << QVariantMap{{"id_provider", "google"}, {"email", "a@x"}, {"name", "Ann"},
                           {"is_auto_snapping", true}, {"has_realtime_info", true}}
            << true << false << true;
        QTest::newRow("no id_provider") << QVariantMap{{"email", "a@x"}, {"name", "Ann"}} << false << false << false;
        QTest::newRow("empty texts count as present")
            << QVariantMap{{"id_provider", ""}, {"email", ""}, {"name", ""}} << true << false << false;
        QVariantMap withAvatar = identity;
        withAvatar.insert(QStringLiteral("avatar_local_path"), QStringLiteral("<avatar>"));
        QTest::newRow("identity with avatar") << withAvatar << true << true << false;
        QVariantMap partialWithAvatar{{"email", "a@x"}, {"avatar_local_path", "<avatar>"}};
        QTest::newRow("partial identity drops avatar") << partialWithAvatar << false << false << false;
    }

    void loading()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(bool, signedIn);
        QFETCH(bool, avatar);
        QFETCH(bool, switches);
        const QString avatarPath = _writeAvatar(QStringLiteral("user_avatar.png"));
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            const QVariant value = it.value() == QVariant(QStringLiteral("<avatar>")) ? QVariant(avatarPath) : it.value();
            _prefs->values.insert(it.key(), value);
        }
        QSignalSpy changed(&appSettings, &AppSettings::changed);
        QVERIFY(runTask(appSettings.ensureInitialized()).ok());
        QCOMPARE(changed.size(), 0);
        QCOMPARE(appSettings.email().has_value(), signedIn);
        QCOMPARE(appSettings.idProvider().has_value(), signedIn);
        QCOMPARE(appSettings.name().has_value(), signedIn);
        QCOMPARE(appSettings.localAvatar().has_value(), avatar);
        QCOMPARE(appSettings.isAutoSnapping(), switches);
        QCOMPARE(appSettings.hasRealtimeInfo(), switches);
        QCOMPARE(_prefs->values.size(), stored.size());  // loading never removes stored keys
    }

    void avatarPathOfDeletedFileIsForgotten()
    {
        _prefs->values.insert(QStringLiteral("avatar_local_path"), _documents() + QStringLiteral("/gone.png"));
        const auto outcome = runTask(avatarService.getLocalAvatar());
        QVERIFY(outcome.ok());
        QVERIFY(!outcome.value->has_value());
        QVERIFY(!_prefs->values.contains(QStringLiteral("avatar_local_path")));
    }

    void setUserInfoNoneWritesEmptyTexts()
    {
        QSignalSpy changed(&appSettings, &AppSettings::changed);
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{"Ann", "a@x", "google", std::nullopt})).ok());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(appSettings.email().value_or(QString()), QStringLiteral("a@x"));
        QCOMPARE(_prefs->values.value(QStringLiteral("id_provider")).toString(), QStringLiteral("google"));

        QVERIFY(runTask(appSettings.setUserInfo(std::nullopt)).ok());
        QCOMPARE(changed.size(), 2);
        QVERIFY(!appSettings.email());
        for (const char *key : {"id_provider", "email", "name"}) {
            QVERIFY(_prefs->values.contains(QLatin1String(key)));
            QCOMPARE(_prefs->values.value(QLatin1String(key)).toString(), QString());
        }
        // Read back, the empty texts are a present (empty) identity.
        QVERIFY(runTask(appSettings.ensureInitialized()).ok());
        QCOMPARE(appSettings.email(), std::optional<QString>(QString()));
    }

    void setUserInfoFailingStoreFailsTheOperation_data()
    {
        QTest::addColumn<bool>("withInfo");
        QTest::newRow("identity without avatar") << true;
        QTest::newRow("none") << false;
    }

    void setUserInfoFailingStoreFailsTheOperation()
    {
        QFETCH(bool, withInfo);
        const QString avatarPath = _writeAvatar(QStringLiteral("user_avatar.png"));
        _prefs->values.insert(QStringLiteral("avatar_local_path"), avatarPath);
        for (const char *key : {"id_provider", "email", "name"}) {
            _prefs->values.insert(QLatin1String(key), QStringLiteral("Ann"));
        }
        QVERIFY(runTask(appSettings.ensureInitialized()).ok());
        QVERIFY(appSettings.localAvatar());

        _prefs->failWrites = true;
        QSignalSpy changed(&appSettings, &AppSettings::changed);
        const std::optional<UserInfo> info =
            withInfo ? std::optional(UserInfo{"Bo", "b@x", "github", std::nullopt}) : std::nullopt;
        const auto outcome = runTask(appSettings.setUserInfo(info));
        QVERIFY(outcome.error);
        // The in-memory identity has changed regardless, and the screens
        // were told before the store failed.
        QCOMPARE(appSettings.name(), withInfo ? std::optional<QString>(QStringLiteral("Bo")) : std::nullopt);
        QVERIFY(!appSettings.localAvatar());
        QCOMPARE(changed.size(), 1);
    }

    void clearUserInfoRemovesIdentityAndAvatar()
    {
        const QString avatarPath = _writeAvatar(QStringLiteral("user_avatar.jpg"));
        _prefs->values.insert(QStringLiteral("avatar_local_path"), avatarPath);
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{"Ann", "a@x", "google", std::nullopt})).ok());
        // setUserInfo without an avatar URL already clears the avatar.
        QVERIFY(!QFile::exists(avatarPath));
        _writeAvatar(QStringLiteral("user_avatar.jpg"));
        _prefs->values.insert(QStringLiteral("avatar_local_path"), avatarPath);

        QSignalSpy changed(&appSettings, &AppSettings::changed);
        QVERIFY(runTask(appSettings.clearUserInfo()).ok());
        QCOMPARE(changed.size(), 1);
        QVERIFY(!appSettings.email() && !appSettings.name() && !appSettings.idProvider() && !appSettings.localAvatar());
        QVERIFY(_prefs->values.isEmpty());
        QVERIFY(!QFile::exists(avatarPath));
    }

    // Signed out while the new identity's avatar was downloading: the
    // identity stays cleared, in memory and in the store, and the picture
    // does not stay behind.
    void clearingWhileTheAvatarDownloadsWins()
    {
        LoopbackHttpServer server(LoopbackHttpServer::Scheme::Http);
        server.setRoute(QStringLiteral("/photo.png"), {200, "image/png", "picture bytes", true});
        QCoro::Task<> setting = appSettings.setUserInfo(
            UserInfo{"Ann", "a@x", "google", server.url(QStringLiteral("/photo.png"))});
        QTRY_VERIFY_WITH_TIMEOUT(server.requested.contains(QStringLiteral("/photo.png")), 20000);
        QVERIFY(runTask(appSettings.clearUserInfo()).ok());

        QSignalSpy changed(&appSettings, &AppSettings::changed);
        LogTail log;
        log.mark();
        server.release();
        QVERIFY(runTask(std::move(setting)).ok());
        QVERIFY2(log.text().contains(QStringLiteral("Avatar saved to: ")), qPrintable(log.text()));
        QCOMPARE(changed.size(), 0);
        QVERIFY(!appSettings.email() && !appSettings.localAvatar());
        QVERIFY2(_prefs->values.isEmpty(), qPrintable(_prefs->values.keys().join(u' ')));
        QVERIFY(!QFile::exists(QDir(_documents()).filePath(QStringLiteral("user_avatar.png"))));
        QVERIFY(runTask(appSettings.ensureInitialized()).ok());
        QVERIFY(!appSettings.email());
    }

    void switchesPersistAndAlwaysNotify()
    {
        QSignalSpy changed(&appSettings, &AppSettings::changed);
        appSettings.setIsAutoSnapping(true);
        appSettings.setIsAutoSnapping(true);  // same value: still notifies
        appSettings.setHasRealtimeInfo(false);
        QCOMPARE(changed.size(), 3);
        QCOMPARE(_prefs->values.value(QStringLiteral("is_auto_snapping")), QVariant(true));
        QCOMPARE(_prefs->values.value(QStringLiteral("has_realtime_info")), QVariant(false));

        _prefs->failWrites = true;
        appSettings.setHasRealtimeInfo(true);  // the failed write is logged, the value kept
        QVERIFY(appSettings.hasRealtimeInfo());
        QCOMPARE(changed.size(), 4);
    }
};

QTEST_MAIN(TestAppSettings)
#include "tst_app_settings.moc"
