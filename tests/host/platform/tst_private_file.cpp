#include "host/platform/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <QScopeGuard>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

    // A file written in pieces is there whole after commit(); a writer
    // dropped before it (a failure on the way) leaves the previous file and
    // nothing else.
    void writerInPiecesReplacesOnlyOnCommit_data()
    {
        QTest::addColumn<bool>("committed");
        QTest::newRow("committed") << true;
        QTest::newRow("dropped") << false;
    }

    void writerInPiecesReplacesOnlyOnCommit()
    {
        QFETCH(bool, committed);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.chat"));
        writePrivateFile(path, "previous");
        {
            PrivateFileWriter writer(path);
            writer.write("new ");
            writer.write(QByteArray(100000, 'x'));
            writer.write("");
            writer.write(" end");
            QCOMPARE(read(path), QByteArray("previous"));
            if (committed) {
                writer.commit();
            }
        }
        QCOMPARE(read(path), committed ? "new " + QByteArray(100000, 'x') + " end" : QByteArray("previous"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a.chat")});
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

#ifdef Q_OS_UNIX
    // What someone else may plant at a name in a shared folder before we
    // append to it: nothing is written through it, and the call never
    // waits for a reader.
    void appendRefusesWhatIsNotAPrivateFile_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("symbolic link") << "symlink";
        QTest::newRow("hard link") << "hardlink";
        QTest::newRow("FIFO without a reader") << "fifo";
        QTest::newRow("FIFO with a reader") << "fifo-read";
        QTest::newRow("device") << "device";
    }

    void appendRefusesWhatIsNotAPrivateFile()
    {
        QFETCH(QString, planted);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("varnu.log"));
        const QByteArray native = QFile::encodeName(path);
        const QString victim = dir.filePath(QStringLiteral("victim.txt"));
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("untouched");
        }
        int reader = -1;
        const auto closeReader = qScopeGuard([&reader] {
            if (reader >= 0) {
                ::close(reader);
            }
        });
        if (planted == QLatin1String("symlink")) {
            QVERIFY(QFile::link(victim, path));
        } else if (planted == QLatin1String("hardlink")) {
            QCOMPARE(::link(QFile::encodeName(victim).constData(), native.constData()), 0);
        } else if (planted.startsWith(QLatin1String("fifo"))) {
            QCOMPARE(::mkfifo(native.constData(), 0666), 0);
            if (planted == QLatin1String("fifo-read")) {
                reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK);
                QVERIFY(reader >= 0);
            }
        } else if (::mknod(native.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0) {  // as /dev/null
            QSKIP("device nodes cannot be made here");
        }

        // In a thread of its own, so that an append that waits fails the
        // test instead of hanging it.
        std::atomic<int> outcome{-1};  // 0: refused, 1: written
        std::thread appending([&] {
            try {
                appendToPrivateFile(path, "record\n");
                outcome = 1;
            } catch (const std::runtime_error &) {
                outcome = 0;
            }
        });
        if (!QTest::qWaitFor([&outcome] { return outcome != -1; }, 20000)) {
            // A reader lets the waiting open go on, so the thread can end.
            const int release = ::open(native.constData(), O_RDONLY | O_NONBLOCK);
            appending.join();
            ::close(release);
            QFAIL("the append waited for a reader of the FIFO");
        }
        appending.join();
        QCOMPARE(outcome.load(), 0);
        QCOMPARE(read(victim), QByteArray("untouched"));
        if (reader >= 0) {
            char byte = 0;
            QVERIFY(::read(reader, &byte, 1) <= 0);
        }
    }
#endif

    // A file held open for appending follows its name: what happens to the
    // name between two records decides where the second one goes.
    void appendFileFollowsItsName_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QByteArray>("atName");    // the file at the name afterwards
        QTest::addColumn<QByteArray>("elsewhere"); // the moved file or the link's target
        QTest::addColumn<bool>("refused");
        QTest::newRow("name kept") << "keep" << QByteArray("one\ntwo\n") << QByteArray() << false;
        QTest::newRow("file removed") << "remove" << QByteArray("two\n") << QByteArray() << false;
        QTest::newRow("file moved aside") << "move" << QByteArray("two\n") << QByteArray("one\n") << false;
        QTest::newRow("another file at the name")
            << "replace" << QByteArray("other\ntwo\n") << QByteArray("one\n") << false;
#ifdef Q_OS_UNIX
        QTest::newRow("a link at the name") << "link" << QByteArray() << QByteArray("untouched") << true;
#endif
    }

    void appendFileFollowsItsName()
    {
        QFETCH(QString, change);
        QFETCH(QByteArray, atName);
        QFETCH(QByteArray, elsewhere);
        QFETCH(bool, refused);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("varnu.log"));
        const QString other = dir.filePath(QStringLiteral("other.txt"));
        PrivateAppendFile file(path);
        file.append("one\n");
        if (change == QLatin1String("remove")) {
            QVERIFY(QFile::remove(path));
        } else if (change == QLatin1String("move") || change == QLatin1String("replace")) {
            QVERIFY(QFile::rename(path, other));
            if (change == QLatin1String("replace")) {
                writePrivateFile(path, "other\n", FileDurability::Unsynced);
            }
        } else if (change == QLatin1String("link")) {
            QVERIFY(QFile::remove(path));
            writePrivateFile(other, "untouched", FileDurability::Unsynced);
            QVERIFY(QFile::link(other, path));
        }
        bool threw = false;
        try {
            file.append("two\n");
        } catch (const std::runtime_error &) {
            threw = true;
        }
        QCOMPARE(threw, refused);
        if (!atName.isEmpty()) {
            QCOMPARE(read(path), atName);
            const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                              QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
            QCOMPARE(QFile::permissions(path) & others, QFile::Permissions());
        }
        if (!elsewhere.isEmpty()) {
            QCOMPARE(read(other), elsewhere);
        }
    }

#ifdef Q_OS_UNIX
    // Records written before a crash of the process are all in the file,
    // each whole, although none was synced to the disk.
    void appendedRecordsSurviveACrash()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("varnu.log"));
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            PrivateAppendFile file(path);
            for (int i = 0; i < 100; ++i) {
                file.append(QByteArray("record ") + QByteArray::number(i) + QByteArray(200, 'x') + '\n');
            }
            std::abort();
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status));
        const QList<QByteArray> lines = read(path).split('\n');
        QCOMPARE(lines.size(), 101);
        for (int i = 0; i < 100; ++i) {
            QCOMPARE(lines.at(i), QByteArray("record ") + QByteArray::number(i) + QByteArray(200, 'x'));
        }
        QVERIFY(lines.last().isEmpty());
    }
#endif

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
