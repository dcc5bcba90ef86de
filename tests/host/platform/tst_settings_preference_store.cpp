// The QSettings-backed preference store in an ini file.

#include "host/platform/settings_preference_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestSettingsPreferenceStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void valuesSurviveANewStore()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("prefs.ini"));
        {
            SettingsPreferenceStore store(ini);
            store.writeText(QStringLiteral("email"), QStringLiteral("ann@example.com"));
            store.writeText(QStringLiteral("name"), QString());
            store.writeText(QStringLiteral("avatar_local_path"), QStringLiteral("C:\\Users\\Ann\\Documents\\user_avatar.png"));
            store.writeBool(QStringLiteral("is_auto_snapping"), true);
            store.writeBool(QStringLiteral("has_realtime_info"), false);
        }
        SettingsPreferenceStore store(ini);
        QCOMPARE(store.readText(QStringLiteral("email")), std::optional<QString>(QStringLiteral("ann@example.com")));
        QCOMPARE(store.readText(QStringLiteral("name")), std::optional<QString>(QString()));  // empty, not missing
        QCOMPARE(store.readText(QStringLiteral("avatar_local_path")).value_or(QString()),
                 QStringLiteral("C:\\Users\\Ann\\Documents\\user_avatar.png"));
        QCOMPARE(store.readBool(QStringLiteral("is_auto_snapping")), std::optional<bool>(true));
        QCOMPARE(store.readBool(QStringLiteral("has_realtime_info")), std::optional<bool>(false));
        QCOMPARE(store.readText(QStringLiteral("id_provider")), std::nullopt);
        QCOMPARE(store.readBool(QStringLiteral("missing")), std::nullopt);
        QCOMPARE(store.readBool(QStringLiteral("email")), std::nullopt);  // a text is not a boolean

        store.remove(QStringLiteral("email"));
        store.remove(QStringLiteral("never_written"));
        QCOMPARE(SettingsPreferenceStore(ini).readText(QStringLiteral("email")), std::nullopt);
    }

    void unwritableStoreThrows()
    {
        QTemporaryDir dir;
        // A folder where the ini file should be: the file cannot be written.
        const QString ini = dir.filePath(QStringLiteral("prefs.ini"));
        QVERIFY(QDir().mkpath(ini));
        SettingsPreferenceStore store(ini);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, store.writeText(QStringLiteral("email"), QStringLiteral("x")));
    }
};

QTEST_MAIN(TestSettingsPreferenceStore)
#include "tst_settings_preference_store.moc"
