// The QSettings-backed preference store in an ini file.

#include "host/platform/settings_preference_store.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

mode_t modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
}

} // namespace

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

    // The file holds the user's identity: only the user may read it, and
    // the folders made for it are the user's alone, whatever the umask.
    void fileAndItsNewFoldersAreTheUsersAlone_data()
    {
        QTest::addColumn<bool>("existing");  // an earlier version left the file open to all
        QTest::newRow("new file in new folders") << false;
        QTest::newRow("existing file") << true;
    }

    void fileAndItsNewFoldersAreTheUsersAlone()
    {
        QFETCH(bool, existing);
        const mode_t umaskBefore = ::umask(022);
        const auto restoreUmask = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
        QTemporaryDir home;
        QVERIFY(::chmod(QFile::encodeName(home.path()).constData(), 0755) == 0);
        const QString config = home.filePath(QStringLiteral(".config"));
        const QString ini = config + QStringLiteral("/Varnu/varnu.conf");
        if (existing) {
            QVERIFY(QDir().mkpath(QFileInfo(ini).path()));
            QFile file(ini);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[General]\nemail=ann@example.com\n");
            file.close();
            QCOMPARE(modeOf(ini), mode_t(0644));
        }

        SettingsPreferenceStore store(ini);
        if (existing) {
            // Tightened before anything is written.
            QCOMPARE(modeOf(ini), mode_t(0600));
        }
        store.writeText(QStringLiteral("email"), QStringLiteral("bo@example.com"));
        QCOMPARE(modeOf(ini), mode_t(0600));
        store.writeBool(QStringLiteral("is_auto_snapping"), true);
        QCOMPARE(modeOf(ini), mode_t(0600));
        const mode_t folders = existing ? mode_t(0755) : mode_t(0700);
        QCOMPARE(modeOf(config), folders);
        QCOMPARE(modeOf(QFileInfo(ini).path()), folders);
        QCOMPARE(modeOf(home.path()), mode_t(0755));  // there before: left alone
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
