#include "app/models/chat.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using json = nlohmann::ordered_json;

namespace {

// A conversation as text: its compact form as it would be saved (before
// any text is asked for), id, title, then role and text of each message.
// "unreadable" when the reading failed.
QStringList described(const ChatPtr &chat)
{
    QStringList text{QString::fromStdString(compactJson(chat->toJson())), chat->id, chat->title};
    for (const ChatMessagePtr &message : chat->messages()) {
        text << message->role() << message->markdown();
    }
    return text;
}

QStringList readByTheBook(const QByteArray &text)
{
    try {
        return described(Chat::fromJson(json::parse(text.cbegin(), text.cend())));
    } catch (const std::exception &) {
        return {QStringLiteral("unreadable")};
    }
}

QStringList readFromText(const QByteArray &text)
{
    try {
        return described(Chat::fromJsonText(text));
    } catch (const std::exception &) {
        return {QStringLiteral("unreadable")};
    }
}

} // namespace

class TestChat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The length and line breaks of a text held as UTF-8, as its UTF-16
    // form counts them, and the same once it has been converted.
    void textExtent_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("ASCII lines") << QStringLiteral("one\ntwo\n\nthree\n");
        QTest::newRow("two-byte letters") << QStringLiteral("Ünïcödé\nçà");
        QTest::newRow("three-byte signs") << QStringLiteral("✓ € ﷺ\n");
        QTest::newRow("outside the BMP") << QStringLiteral("emoji 😀🎉\n𝄞");
        QTest::newRow("long, all kinds") << QStringLiteral("a é ✓ 😀\n").repeated(2000);
    }

    void textExtent()
    {
        QFETCH(QString, text);
        const qsizetype breaks = text.count(QLatin1Char('\n'));
        const auto held = ChatMessage::fromUtf8(QStringLiteral("user"), text.toUtf8());
        const ChatMessage::TextExtent fromUtf8 = held->textExtent();
        QCOMPARE(fromUtf8.length, text.size());
        QCOMPARE(fromUtf8.lineBreaks, breaks);
        QCOMPARE(held->markdown(), text);
        const ChatMessage::TextExtent converted = held->textExtent();
        QCOMPARE(converted.length, text.size());
        QCOMPARE(converted.lineBreaks, breaks);
    }

    void messageIdentifierIsARandomV4Uuid()
    {
        static const QRegularExpression canonical(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            ChatMessage message(QStringLiteral("user"), QStringLiteral("hi"));
            QVERIFY2(canonical.match(message.id()).hasMatch(), qPrintable(message.id()));
            seen.insert(message.id());
        }
        QCOMPARE(seen.size(), 200);
    }

    void settersNotifyOnlyOnChange()
    {
        ChatMessage message(QStringLiteral("thinking"), QStringLiteral("Thinking..."));
        const QString id = message.id();
        QSignalSpy spy(&message, &ChatMessage::changed);

        message.setMarkdown(QStringLiteral("Thinking..."));
        message.setRole(QStringLiteral("thinking"));
        QCOMPARE(spy.count(), 0);

        message.setRole(QStringLiteral("model"));
        QCOMPARE(spy.count(), 1);
        message.setMarkdown(QStringLiteral("**answer**"));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(message.role(), QStringLiteral("model"));
        QCOMPARE(message.markdown(), QStringLiteral("**answer**"));
        QCOMPARE(message.id(), id);
    }

    void toStringForms()
    {
        ChatMessage message(QStringLiteral("user"), QStringLiteral("Hello"));
        QCOMPARE(message.toString(), QStringLiteral("[user] Hello"));

        Chat chat(QStringLiteral("c1"), {std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("Hi"))},
                  QStringLiteral("T"));
        QCOMPARE(chat.toString(), QStringLiteral("{\n  \"id\": \"c1\",\n  \"title\": \"T\",\n  \"messages\": [\n"
                                                 "    {\n      \"role\": \"user\",\n      \"markdown\": \"Hi\"\n"
                                                 "    }\n  ]\n}"));
    }

    void compactFormIsExact()
    {
        Chat empty(QStringLiteral("e"), {}, QStringLiteral("Empty"));
        QCOMPARE(compactJson(empty.toJson()), std::string(R"({"id":"e","title":"Empty","messages":[]})"));

        Chat chat(QStringLiteral("id-1"),
                  {std::make_shared<ChatMessage>(QStringLiteral("user"),
                                                 QStringLiteral("Say \"hi\"\\ \u00e9\u2713\nnext\t\x01 </b>")),
                   std::make_shared<ChatMessage>(QStringLiteral("model"), QStringLiteral("ok"))},
                  QStringLiteral("Gr\u00fc\u00dfe"));
        QCOMPARE(compactJson(chat.toJson()),
                 std::string("{\"id\":\"id-1\",\"title\":\"Gr\xc3\xbc\xc3\x9f"
                             "e\",\"messages\":[{\"role\":\"user\",\"markdown\":\"Say \\\"hi\\\"\\\\ "
                             "\xc3\xa9\xe2\x9c\x93\\nnext\\t\\u0001 </b>\"},{\"role\":\"model\",\"markdown\":\"ok\"}]}"));
    }

    // The text a save writes is the compact form of the JSON document, byte
    // for byte, whatever the characters, for messages made here and for
    // messages read from a file and not yet converted.
    void compactJsonTextIsTheCompactForm_data()
    {
        QTest::addColumn<QString>("text");
        QString controls;
        for (char16_t c = 0; c < 0x20; ++c) {
            controls.append(QChar(c));
        }
        QTest::newRow("empty") << QString();
        QTest::newRow("plain") << QStringLiteral("Plain words, nothing else.");
        QTest::newRow("quote and backslash") << QStringLiteral("\"quoted\" \\back\\ \\\"");
        QTest::newRow("every control character") << controls + QStringLiteral("\x7f");
        QTest::newRow("two- and three-byte characters") << QStringLiteral("Gr\u00fc\u00dfe \u00e9 \u2713 \u20ac \uffff");
        QTest::newRow("pair of surrogates") << QStringLiteral("smile \U0001F600 and \U00010000\U0010FFFF");
        QTest::newRow("lone high surrogate") << QStringView(u"a\xd83d" "b \xd83d").toString();
        QTest::newRow("lone low surrogate") << QStringView(u"\xde00" "a\xde00").toString();
        QTest::newRow("reversed pair") << QStringView(u"\xde00\xd83d").toString();
        // Long text is written in blocks; a pair may fall on a block's end.
        for (const int before : {4094, 4095, 4096}) {
            QTest::addRow("pair after %d characters", before)
                << QString(before, QLatin1Char('a')) + QStringLiteral("\U0001F600\n\"") + QString(5000, u'\u00e9');
        }
        QTest::newRow("long mixed") << QStringLiteral("**Line** with \"quotes\", \\, \t tabs and \u2713.\n").repeated(900);
    }

    void compactJsonTextIsTheCompactForm()
    {
        QFETCH(QString, text);
        const Chat chat(text, {std::make_shared<ChatMessage>(text, text), std::make_shared<ChatMessage>("model", text)},
                        text);
        const std::string expected = compactJson(chat.toJson());
        QCOMPARE(chat.compactJsonText(), QByteArray::fromStdString(expected));

        // Read back from the file form, the messages keep their UTF-8 text
        // until asked for it, and a save writes that text.
        const ChatPtr read = Chat::fromJsonText(QByteArray::fromStdString(expected));
        const QByteArray again = read->compactJsonText();
        QCOMPARE(again, QByteArray::fromStdString(compactJson(read->toJson())));
        QCOMPARE(again, QByteArray::fromStdString(expected));
    }

    void packedTextReadsTheSame_data() { compactJsonTextIsTheCompactForm_data(); }

    // A conversation read from its file and packed gives the same texts,
    // messages and file text as before packing, and holds less (a long
    // text much less).
    void packedTextReadsTheSame()
    {
        QFETCH(QString, text);
        const Chat chat(QStringLiteral("id"), {std::make_shared<ChatMessage>("user", text),
                                               std::make_shared<ChatMessage>("model", text + text)},
                        QStringLiteral("Title"));
        const QByteArray file = chat.compactJsonText();
        const ChatPtr plain = Chat::fromJsonText(file);
        const ChatPtr packed = Chat::fromJsonText(file);
        const qsizetype before = packed->keptTextBytes();
        packed->packText();
        // Packed only when that makes it smaller; long text always does.
        const bool shrinks = packed->isTextPacked();
        QVERIFY(shrinks || text.size() < 1000);
        QVERIFY2(shrinks ? packed->keptTextBytes() * (text.size() < 1000 ? 1 : 2) < before : packed->keptTextBytes() == before,
                 qPrintable(QStringLiteral("%1 of %2").arg(packed->keptTextBytes()).arg(before)));
        const auto texts = [](const Chat &of) {
            QList<QByteArray> all;
            of.forEachMessageText([&all](QByteArrayView utf8) { all << utf8.toByteArray(); });
            return all;
        };
        QCOMPARE(texts(*packed), texts(*plain));
        QCOMPARE(texts(*packed).size(), 2);
        // Looked at, it stays packed; saved, it writes the file it came from.
        QCOMPARE(packed->isTextPacked(), shrinks);
        QCOMPARE(packed->compactJsonText(), file);
        QCOMPARE(described(packed), described(plain));
        QVERIFY(!packed->isTextPacked());
        // Messages read: nothing is left to pack.
        packed->packText();
        QVERIFY(!packed->isTextPacked());
        QCOMPARE(packed->keptTextBytes(), 0);
    }

    void roundTripKeepsTextButNotIdentifiers()
    {
        const QString text = QStringLiteral("quote \" backslash \\ line\nbreak \U0001F600 \u00e4");
        Chat chat(QStringLiteral("id"), {std::make_shared<ChatMessage>(QStringLiteral("custom-role"), text)},
                  QStringLiteral("t"));
        const json form = json::parse(compactJson(chat.toJson()));
        const ChatPtr first = Chat::fromJson(form);
        const ChatPtr second = Chat::fromJson(form);
        QCOMPARE(first->messages().size(), 1);
        QCOMPARE(first->messages()[0]->markdown(), text);
        QCOMPARE(first->messages()[0]->role(), QStringLiteral("custom-role"));
        QCOMPARE(second->messages()[0]->markdown(), text);
        QVERIFY(first->messages()[0]->id() != second->messages()[0]->id());
        QVERIFY(first->messages()[0]->id() != chat.messages()[0]->id());
    }

    // Reading from text gives what decoding the text and fromJson give,
    // for the compact form that is read directly and for everything else.
    void fromJsonTextReadsAsByTheBook_data()
    {
        QTest::addColumn<QByteArray>("text");

        QTest::newRow("compact") << QByteArray("{\"id\":\"a\",\"title\":\"t\",\"messages\":[{\"role\":\"user\",\"markdown\":\"m\"}]}");
        QTest::newRow("compact, no messages") << QByteArray("{\"id\":\"a\",\"title\":\"t\",\"messages\":[]}");
        QTest::newRow("all simple escapes")
            << QByteArray("{\"id\":\"a\",\"title\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"messages\":[{\"role\":\"r\",\"markdown\":\"x\\ny\\\\\"}]}");
        QTest::newRow("\\u escapes")
            << QByteArray("{\"id\":\"\\u0061\",\"title\":\"\\u00e9\\u2713\\u0000\\u001F\",\"messages\":[]}");
        QTest::newRow("surrogate pair escape") << QByteArray("{\"id\":\"a\",\"title\":\"\\ud83d\\ude00\",\"messages\":[]}");
        QTest::newRow("lone surrogate escape") << QByteArray("{\"id\":\"a\",\"title\":\"\\ud83d\",\"messages\":[]}");
        QTest::newRow("bad escape") << QByteArray("{\"id\":\"a\",\"title\":\"\\x\",\"messages\":[]}");
        QTest::newRow("short \\u escape") << QByteArray("{\"id\":\"a\",\"title\":\"\\u12\",\"messages\":[]}");
        QTest::newRow("raw line break") << QByteArray("{\"id\":\"a\",\"title\":\"x\ny\",\"messages\":[]}");
        QTest::newRow("raw UTF-8") << QByteArray("{\"id\":\"a\",\"title\":\"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80\",\"messages\":[]}");
        QTest::newRow("malformed UTF-8") << QByteArray("{\"id\":\"a\",\"title\":\"bad \xff\",\"messages\":[]}");
        QTest::newRow("spaces") << QByteArray("{ \"id\": \"a\", \"title\": \"t\", \"messages\": [ ] }");
        QTest::newRow("trailing line break") << QByteArray("{\"id\":\"a\",\"title\":\"t\",\"messages\":[]}\n");
        QTest::newRow("trailing garbage") << QByteArray("{\"id\":\"a\",\"title\":\"t\",\"messages\":[]}x");
        QTest::newRow("members reordered") << QByteArray("{\"title\":\"t\",\"id\":\"a\",\"messages\":[]}");
        QTest::newRow("messages missing") << QByteArray("{\"id\":\"a\",\"title\":\"t\"}");
        QTest::newRow("messages null") << QByteArray("{\"id\":\"a\",\"title\":\"t\",\"messages\":null}");
        QTest::newRow("extra member in a message")
            << QByteArray("{\"id\":\"a\",\"title\":\"t\",\"messages\":[{\"role\":\"r\",\"markdown\":\"m\",\"x\":1}]}");
        QTest::newRow("message without markdown") << QByteArray("{\"id\":\"a\",\"title\":\"t\",\"messages\":[{\"role\":\"r\"}]}");
        QTest::newRow("trailing comma") << QByteArray("{\"id\":\"a\",\"title\":\"t\",\"messages\":[{\"role\":\"r\",\"markdown\":\"m\"},]}");
        QTest::newRow("number title") << QByteArray("{\"id\":\"a\",\"title\":1,\"messages\":[]}");
        QTest::newRow("truncated") << QByteArray("{\"id\":\"a\",\"title\":\"t\",\"messages\":[{\"role\":\"r\",\"mark");
        QTest::newRow("an array") << QByteArray("[\"a\"]");
        QTest::newRow("empty") << QByteArray();
        // Long texts are scanned many bytes at a time: each kind of byte
        // that ends a run of plain ones, at every place within such a step
        // and in the bytes after the last whole step.
        const QList<std::pair<const char *, QByteArray>> specials{
            {"escaped quote", "\\\""}, {"escaped line break", "\\n"}, {"\\u escape", "\\u00e9"},
            {"bad escape", "\\q"}, {"raw control character", "\x1f"}, {"DEL", "\x7f"},
            {"UTF-8", "\xc3\xa9"}, {"lone surrogate", "\\udc00"}};
        for (const auto &[name, special] : specials) {
            for (int at = 0; at < 40; ++at) {
                const QByteArray text = QByteArray(at, 'a') + special + QByteArray(39 - at, 'b');
                QTest::addRow("%s at %d", name, at) << QByteArray("{\"id\":\"a\",\"title\":\"t\",\"messages\":[{\"role\":\"r\",\"markdown\":\"" + text + "\"}]}");
            }
        }
    }

    void fromJsonTextReadsAsByTheBook()
    {
        QFETCH(QByteArray, text);
        QCOMPARE(readFromText(text), readByTheBook(text));
    }

    // The same on damaged copies of a compact form full of escapes.
    void fromJsonTextReadsDamagedTextAsByTheBook()
    {
        Chat chat(QStringLiteral("id-1"),
                  {std::make_shared<ChatMessage>(QStringLiteral("user"),
                                                 QStringLiteral("Say \"hi\"\\ \u00e9\u2713\nnext\t\x01 </b>")),
                   std::make_shared<ChatMessage>(QStringLiteral("model"), QStringLiteral("**ok** \U0001F600"))},
                  QStringLiteral("Gr\u00fc\u00dfe"));
        const QByteArray original = QByteArray::fromStdString(compactJson(chat.toJson()));
        QCOMPARE(readFromText(original), described(std::make_shared<Chat>(chat.id, chat.messages(), chat.title)));

        QRandomGenerator random(31);
        const QByteArray pieces = "\"\\{}[],:u0aA\n\x01\xc3\xbc/";
        int readable = 0;
        for (int round = 0; round < 5000; ++round) {
            QByteArray text = original;
            for (int e = 1 + random.bounded(2); e > 0; --e) {
                const int at = random.bounded(int(text.size()));
                switch (random.bounded(3)) {
                case 0: text.remove(at, 1 + random.bounded(3)); break;
                case 1: text.insert(at, pieces[random.bounded(int(pieces.size()))]); break;
                default: text[at] = pieces[random.bounded(int(pieces.size()))]; break;
                }
            }
            const QStringList expected = readByTheBook(text);
            QCOMPARE(readFromText(text), expected);
            readable += expected.first() == QStringLiteral("unreadable") ? 0 : 1;
        }
        QVERIFY(readable > 200);
    }

    void fromJson_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<int>("messageCount");

        QTest::newRow("full") << R"({"id":"a","title":"t","messages":[{"role":"user","markdown":"m"}]})" << true << 1;
        QTest::newRow("no messages member") << R"({"id":"a","title":"t"})" << true << 0;
        QTest::newRow("null messages") << R"({"id":"a","title":"t","messages":null})" << true << 0;
        QTest::newRow("empty messages") << R"({"id":"a","title":"t","messages":[]})" << true << 0;
        QTest::newRow("other members ignored")
            << R"({"x":1,"title":"t","id":"a","messages":[{"markdown":"m","role":"r","extra":true}]})" << true << 1;
        QTest::newRow("missing title") << R"({"id":"a","messages":[]})" << false << 0;
        QTest::newRow("null title") << R"({"id":"a","title":null})" << false << 0;
        QTest::newRow("number title") << R"({"id":"a","title":3})" << false << 0;
        QTest::newRow("missing id") << R"({"title":"t"})" << false << 0;
        QTest::newRow("number id") << R"({"id":7,"title":"t"})" << false << 0;
        QTest::newRow("messages not array") << R"({"id":"a","title":"t","messages":{}})" << false << 0;
        QTest::newRow("message not object") << R"({"id":"a","title":"t","messages":["hi"]})" << false << 0;
        QTest::newRow("message without markdown")
            << R"({"id":"a","title":"t","messages":[{"role":"user"}]})" << false << 0;
        QTest::newRow("message with null role")
            << R"({"id":"a","title":"t","messages":[{"role":null,"markdown":"m"}]})" << false << 0;
        QTest::newRow("not an object") << R"(["a","t"])" << false << 0;
    }

    void fromJson()
    {
        QFETCH(QString, form);
        QFETCH(bool, readable);
        QFETCH(int, messageCount);

        const json value = json::parse(form.toStdString());
        ChatPtr chat;
        try {
            chat = Chat::fromJson(value);
        } catch (const std::runtime_error &) {
            QVERIFY(!readable);
            return;
        }
        QVERIFY2(readable, "the form was read although it is not a conversation");
        QCOMPARE(chat->id, QStringLiteral("a"));
        QCOMPARE(chat->title, QStringLiteral("t"));
        QCOMPARE(chat->messages().size(), messageCount);
        QVERIFY(qAbs(chat->lastUpdated.msecsTo(QDateTime::currentDateTime())) < 5000);
    }
};

QTEST_GUILESS_MAIN(TestChat)
#include "tst_chat.moc"
