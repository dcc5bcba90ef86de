#include "host/platform/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

Q_DECLARE_METATYPE(FileDurability)

// Whole-file writes into folders other users may share: owner-only, never
// through a link, never half a file, nothing left behind.
class TestPrivateFile : public QObject
{
    Q_OBJECT

    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

private Q_SLOTS:
    void replacesTheFileOwnerOnly_data()
    {
        QTest::addColumn<FileDurability>("durability");
        QTest::newRow("synced") << FileDurability::Synced;
        QTest::newRow("unsynced") << FileDurability::Unsynced;
    }

    void replacesTheFileOwnerOnly()
    {
        QFETCH(FileDurability, durability);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("copy.png"));
        writePrivateFile(path, "first", durability);
        writePrivateFile(path, "second, longer", durability);
        QCOMPARE(read(path), QByteArray("second, longer"));
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFile::permissions(path) & others, QFile::Permissions());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("copy.png")});
    }

    void replacesALinkInsteadOfWritingThroughIt()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("target.txt"));
        const QString path = dir.filePath(QStringLiteral("copy.png"));
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("untouched");
        }
        QVERIFY(QFile::link(target, path));
        writePrivateFile(path, "picture", FileDurability::Unsynced);
        QCOMPARE(read(target), QByteArray("untouched"));
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(read(path), QByteArray("picture"));
    }

    void failureLeavesNothingBehind()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("copy.png"));
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, writePrivateFile(path, "picture"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 writePrivateFile(dir.filePath(QStringLiteral("missing/copy.png")), "picture"));
    }
};

QTEST_GUILESS_MAIN(TestPrivateFile)
#include "tst_private_file.moc"
