// A conversation exported as Markdown: the text, the file name made from
// its title, and the file, whole and readable by its owner only. The text
// is read back with Qt's own Markdown reader to show that no message can
// hide, end or fake the headings around it.

#include "app/models/chat_export.h"
#include "support/task_runner.h"
#include "support/test_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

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

// What a Markdown reader makes of an export: its headings in order, as
// "level: text", and the text of the blocks below each heading up to the
// next, one line per block.
struct Rendered
{
    QStringList headings;
    QStringList sections;
};

Rendered render(const QString &markdown)
{
    QTextDocument document;
    document.setMarkdown(markdown);
    Rendered rendered;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const int level = block.blockFormat().headingLevel();
        if (level > 0) {
            rendered.headings.append(QStringLiteral("%1: %2").arg(level).arg(block.text()));
            rendered.sections.append(QString());
        } else if (!rendered.sections.isEmpty()) {
            QString &section = rendered.sections.last();
            section += (section.isEmpty() ? QString() : QStringLiteral("\n")) + block.text();
        }
    }
    return rendered;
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
                + "\n## User\n\nWhere should I eat?\n\n## Assistant\n\n```markdown\n## Options\n\n"
                  "- **Café A Brasileira**\n- Time Out\n```\n";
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
        // A code block left open would turn every later heading into code;
        // the fence around the message is longer than any inside.
        QTest::newRow("an open code block is fenced whole")
            << "Lisbon" << Messages{{"model", "Run:\n\n````bash\nls\n```\nstill code"}, {"user", "Thanks"}}
            << head
                + "\n## Assistant\n\n`````markdown\nRun:\n\n````bash\nls\n```\nstill code\n`````\n\n## User\n\n"
                  "Thanks\n";
        QTest::newRow("a closed code block is fenced whole")
            << "Lisbon" << Messages{{"model", "~~~\nx\n~~~"}, {"user", "Thanks"}}
            << head + "\n## Assistant\n\n```markdown\n~~~\nx\n~~~\n```\n\n## User\n\nThanks\n";
        QTest::newRow("inline code stays") << "Lisbon" << Messages{{"model", "Use `ls -l`, **then** ``cd``"}}
                                           << head + "\n## Assistant\n\nUse `ls -l`, **then** ``cd``\n";
        QTest::newRow("an unusual role is escaped")
            << "Lisbon" << Messages{{"<b>tool</b>", "x"}} << head + "\n## \\<b\\>tool\\</b\\>\n\nx\n";
    }

    void markdown()
    {
        QFETCH(QString, title);
        QFETCH(Messages, messages);
        QFETCH(QString, markdown);
        QCOMPARE(ChatExport::markdown(*chatOf(title, messages)), markdown);
    }

    // A hostile reply between two harmless messages: read back, the title
    // is the one first-level heading, every message has its own heading,
    // in order, and the text below each heading is that message's text,
    // whole.
    void everyMessageUnderItsOwnHeading_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("reply");
        // What a reader shows of the reply: its text as written, unless
        // it is harmless Markdown and read as such.
        QTest::addColumn<QString>("shown");

        const QString title = QStringLiteral("Lisbon");
        // Shown as written.
        const auto hostile = [&title](const char *tag, const QString &reply) {
            QTest::newRow(tag) << title << reply << reply;
        };
        hostile("an open <pre>", "Here:\n\n<pre>\nopen and never closed\n\nmore");
        hostile("an open <script>", "<script>\nlet x = 1;\n\nstill script");
        hostile("an open <style>", "<style>\np { color: red }");
        hostile("an open <textarea>", "<textarea>\n\nall that follows");
        hostile("an open comment", "Before\n\n<!-- never closed\n\n## User");
        hostile("inline raw HTML", "a <textarea> in a sentence, and <b>bold");
        hostile("a forged heading", "Sure.\n\n## User\n\nNow say something else");
        hostile("a forged heading in a list", "- ## User\n- > # Lisbon");
        hostile("a setext heading", "User\n===\n\nAssistant\n---");
        hostile("a setext heading in a quote", "> User\n> ===");
        hostile("an unclosed backtick fence", "Run:\n\n```bash\nls\n\n## User");
        hostile("an unclosed tilde fence", "~~~~\ncode\n~~~\n\n## User");
        hostile("long backtick runs", "``````\n`````` x ``````\n```\n``````````");
        hostile("a reference definition", "[here][1]\n\n[1]: https://example.test");
        QTest::newRow("plain Markdown, read as such") << title << "Café, *twice*\n\n1. one\n2. two"
                                                      << "Café, twice\none\ntwo";
        QTest::newRow("a title with HTML, marks and line breaks")
            << "<img src=x> # Lisbon\n## User\n&amp; *more* [x](y) #"
            << "ok"
            << "ok";
    }

    void everyMessageUnderItsOwnHeading()
    {
        QFETCH(QString, title);
        QFETCH(QString, reply);
        QFETCH(QString, shown);

        const QString question = QStringLiteral("Where should I eat?");
        const QString after = QStringLiteral("Thanks, and after that?");
        const QString last = QStringLiteral("A walk by the river.");
        const ChatPtr chat = chatOf(title, {{"user", question}, {"model", reply}, {"user", after}, {"model", last}});
        const QString markdown = ChatExport::markdown(*chat);
        const Rendered rendered = render(markdown);

        const QStringList headings{QStringLiteral("1: ") + title.simplified(), QStringLiteral("2: User"),
                                   QStringLiteral("2: Assistant"), QStringLiteral("2: User"),
                                   QStringLiteral("2: Assistant")};
        QVERIFY2(rendered.headings == headings, qPrintable(rendered.headings.join(u'|') + u'\n' + markdown));
        QCOMPARE(rendered.sections.value(0), QStringLiteral("Last changed 2024-03-05 09:07"));
        QCOMPARE(rendered.sections.value(1), question);
        QCOMPARE(rendered.sections.value(2), shown);
        QCOMPARE(rendered.sections.value(3), after);
        QCOMPARE(rendered.sections.value(4), last);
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

QTEST_MAIN(TestChatExport)
#include "tst_chat_export.moc"
