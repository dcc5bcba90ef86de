// A conversation exported as Markdown: the text, the file name made from
// its title, and the file, whole and readable by its owner only.

#include "app/models/chat_export.h"
#include "support/task_runner.h"
#include "support/test_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

using Messages = QList<QPair<QString, QString>>;

ChatPtr chatOf(const QString &title, const Messages &messages)
{
    QList<ChatMessagePtr> list;
    for (const auto &[role, text] : messages) {
        list.append(std::make_shared<ChatMessage>(role, text));
    }
    auto chat = std::make_shared<Chat>(QStringLiteral("chat-id"), list, title);
    chat->lastUpdated = QDateTime(QDate(2024, 3, 5), QTime(9, 7, 30));
    return chat;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

Q_DECLARE_METATYPE(Messages)

class TestChatExport : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(installTestFolders(_root.path()));
    }

    void markdown_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<Messages>("messages");
        QTest::addColumn<QString>("markdown");

        const QString head = QStringLiteral("# Lisbon\n\nLast changed 2024-03-05 09:07\n");
        QTest::newRow("a question and its reply")
            << "Lisbon"
            << Messages{{"user", "Where should I eat?"}, {"model", "## Options\n\n- **Café A Brasileira**\n- Time Out"}}
            << head
                + "\n## User\n\nWhere should I eat?\n\n## Assistant\n\n## Options\n\n- **Café A Brasileira**\n"
                  "- Time Out\n";
        QTest::newRow("every role") << "Lisbon"
                                    << Messages{{"user", "Hi"},
                                                {"thinking", "Thinking..."},
                                                {"error", "Failed to get response."},
                                                {"model", "Hello"},
                                                {"note", "kept"}}
                                    << head
                + "\n## User\n\nHi\n\n## Thinking\n\nThinking...\n\n## Error\n\nFailed to get response.\n\n"
                  "## Assistant\n\nHello\n\n## note\n\nkept\n";
        QTest::newRow("no messages") << "Lisbon" << Messages{} << head;
        QTest::newRow("a title on several lines")
            << "  Lisbon\n\ttrip  " << Messages{} << "# Lisbon trip\n\nLast changed 2024-03-05 09:07\n";
        QTest::newRow("an empty title") << " " << Messages{} << "# Conversation\n\nLast changed 2024-03-05 09:07\n";
        QTest::newRow("Windows line ends and trailing lines")
            << "Lisbon" << Messages{{"user", "one\r\ntwo\rthree\n\n\n"}} << head + "\n## User\n\none\ntwo\nthree\n";
        QTest::newRow("an empty message keeps its heading")
            << "Lisbon" << Messages{{"user", ""}, {"model", "ok"}} << head + "\n## User\n\n## Assistant\n\nok\n";
        // A code block left open would turn every later heading into code.
        QTest::newRow("an open code block is closed")
            << "Lisbon" << Messages{{"model", "Run:\n\n````bash\nls\n```\nstill code"}, {"user", "Thanks"}}
            << head + "\n## Assistant\n\nRun:\n\n````bash\nls\n```\nstill code\n````\n\n## User\n\nThanks\n";
        QTest::newRow("a closed code block is left as it is")
            << "Lisbon" << Messages{{"model", "~~~\nx\n~~~"}, {"user", "Thanks"}}
            << head + "\n## Assistant\n\n~~~\nx\n~~~\n\n## User\n\nThanks\n";
        QTest::newRow("inline backticks open no block") << "Lisbon" << Messages{{"model", "Use ```code``` inline"}}
                                                        << head + "\n## Assistant\n\nUse ```code``` inline\n";
    }

    void markdown()
    {
        QFETCH(QString, title);
        QFETCH(Messages, messages);
        QFETCH(QString, markdown);
        QCOMPARE(ChatExport::markdown(*chatOf(title, messages)), markdown);
    }

    void fileName_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "Lisbon trip"
                               << "Lisbon trip.md";
        QTest::newRow("accents stay") << "Café à Lisboa"
                                      << "Café à Lisboa.md";
        QTest::newRow("parent folder") << "../x"
                                       << "_x.md";
        QTest::newRow("separators") << "a/b\\c"
                                    << "a_b_c.md";
        QTest::newRow("reserved characters") << "a<b>c:d\"e|f?g*h"
                                             << "a_b_c_d_e_f_g_h.md";
        QTest::newRow("control characters") << QStringLiteral("a\u0001b\u007Fc") << "a_b_c.md";
        QTest::newRow("line breaks run together") << "one\ntwo\t three"
                                                  << "one two three.md";
        QTest::newRow("dots and blanks trimmed") << " ..hidden. "
                                                 << "hidden.md";
        QTest::newRow("device name") << "con"
                                     << "con_.md";
        QTest::newRow("device name, any case") << "Nul"
                                               << "Nul_.md";
        QTest::newRow("device name before an extension") << "aux.txt"
                                                         << "aux_.txt.md";
        QTest::newRow("numbered device") << "COM1"
                                         << "COM1_.md";
        QTest::newRow("numbered device with a superscript") << "lpt\u00B9"
                                                            << "lpt\u00B9_.md";
        QTest::newRow("a longer word is no device") << "console"
                                                    << "console.md";
        QTest::newRow("COM0 is no device") << "COM0"
                                           << "COM0.md";
        QTest::newRow("empty") << ""
                               << "Conversation.md";
        QTest::newRow("only dots") << "..."
                                   << "Conversation.md";
        QTest::newRow("very long") << QString(300, QLatin1Char('a')) << QString(ChatExport::maxNameLength, 'a') + ".md";
        QTest::newRow("cut before a blank") << QString(79, QLatin1Char('a')) + " b" << QString(79, 'a') + ".md";
        // A character outside the BMP is never cut in half.
        QTest::newRow("cut before a surrogate pair")
            << QString(79, QLatin1Char('a')) + QStringLiteral("😀") << QString(79, 'a') + ".md";
    }

    void fileName()
    {
        QFETCH(QString, title);
        QFETCH(QString, name);
        const QString made = ChatExport::fileName(title);
        QCOMPARE(made, name);
        QVERIFY(made.size() <= ChatExport::maxNameLength + 3);
        QVERIFY(made.toUtf8().size() < 255);
    }

    // Whole, UTF-8, owner-only; an existing file is replaced, and its
    // mode with it.
    void writesAnOwnerOnlyFile()
    {
        const QString path = QDir(_root.path()).filePath(QStringLiteral("export.md"));
        QFile existing(path);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("old content that is longer than the new one, much longer, really much longer");
        existing.close();
        QVERIFY(existing.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

        const ChatPtr chat = chatOf(QStringLiteral("Café"), {{"user", "Olá ✓"}});
        ChatExport::write(*chat, path);
        QCOMPARE(readAll(path), ChatExport::markdown(*chat).toUtf8());
        QCOMPARE(QFileInfo(path).permissions()
                     & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeGroup
                        | QFile::ExeOther),
                 QFile::Permissions());
        QVERIFY(QFileInfo(path).permissions() & QFile::ReadOwner);
        // Nothing is left beside it.
        QCOMPARE(QDir(_root.path()).entryList({QStringLiteral("export.md*")}, QDir::Files),
                 QStringList{QStringLiteral("export.md")});
    }

    void aWriteThatCannotBeMadeThrows()
    {
        const QString path = QDir(_root.path()).filePath(QStringLiteral("no such folder/export.md"));
        bool thrown = false;
        try {
            ChatExport::write(*chatOf(QStringLiteral("x"), {}), path);
        } catch (const std::runtime_error &error) {
            thrown = true;
            QVERIFY2(QString::fromUtf8(error.what()).contains(QStringLiteral("no such folder")), error.what());
        }
        QVERIFY(thrown);
        QVERIFY(!QFileInfo::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestChatExport)
#include "tst_chat_export.moc"
