#include "app/models/chat_file.h"
#include "host/crypto/aes_cipher.h"

#include <QRandomGenerator>
#include <QTest>

#include <nlohmann/json.hpp>

#include <optional>

using json = nlohmann::ordered_json;

namespace {

QByteArray testKey()
{
    QByteArray key;
    for (int i = 0; i < 32; ++i) {
        key.append(static_cast<char>(i * 7 + 1));
    }
    return key;
}

// How a conversation file is read by the book: a JSON parser for the
// object, Qt's strict base64 decoder for both members. Null when unreadable.
std::optional<QByteArray> referenceDecrypt(const QByteArray &key, const QByteArray &content)
{
    try {
        const auto file = json::parse(content.cbegin(), content.cend());
        const auto member = [&](const char *name, QByteArray::Base64Options alphabet) {
            const std::string &text = file.at(name).get_ref<const std::string &>();
            const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                                alphabet | QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) {
                throw std::runtime_error("base64");
            }
            return decoded.decoded;
        };
        return AesCipher::decrypt(key, member("iv", QByteArray::Base64UrlEncoding),
                                  member("cipher", QByteArray::Base64Encoding));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<QByteArray> decrypt(const QByteArray &key, const QByteArray &content)
{
    try {
        return ChatFile::decrypt(key, content);
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
}

} // namespace

class TestChatFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesTheCompactFormAndReadsItBack()
    {
        const QByteArray plaintext = R"({"id":"a","title":"Grüße","messages":[]})";
        const QByteArray file = ChatFile::encrypt(testKey(), plaintext);
        static const QRegularExpression form(
            QStringLiteral("^\\{\"iv\":\"[A-Za-z0-9_-]{22}==\",\"cipher\":\"[A-Za-z0-9+/]+={0,2}\"\\}$"));
        QVERIFY2(form.match(QString::fromLatin1(file)).hasMatch(), file.constData());
        QCOMPARE(ChatFile::decrypt(testKey(), file), plaintext);
        QCOMPARE(referenceDecrypt(testKey(), file), std::optional(plaintext));
        // A fresh vector for every write.
        QVERIFY(ChatFile::encrypt(testKey(), plaintext) != file);
    }

    // A file written piece by piece is byte for byte the file of a whole
    // encryption under the same vector (the cipher text and its base64
    // text made in one go, as files were written before), and the reader
    // reads both. Lengths around the blocks and the pieces.
    void piecewiseFileIsTheWholeFile_data()
    {
        QTest::addColumn<int>("length");
        constexpr int piece = int(ChatFile::encryptionPiece);
        for (const int length : {0, 1, 2, 15, 16, 17, 47, 48, 49, piece - 1, piece, piece + 1, piece + 16,
                                 3 * piece + 5}) {
            QTest::addRow("%d bytes", length) << length;
        }
    }

    void piecewiseFileIsTheWholeFile()
    {
        QFETCH(int, length);
        QByteArray plaintext(length, Qt::Uninitialized);
        QRandomGenerator random(length);
        for (char &c : plaintext) {
            c = char(random.bounded(256));
        }
        QList<QByteArray> pieces;
        ChatFile::encryptTo(testKey(), plaintext, [&](QByteArrayView piece) { pieces.append(piece.toByteArray()); });
        const QByteArray file = pieces.join();
        QVERIFY(pieces.size() >= 2);
        QCOMPARE(file.size(), ChatFile::encryptedLength(length));
        QCOMPARE(ChatFile::encrypt(testKey(), plaintext).size(), file.size());

        const QByteArray iv =
            QByteArray::fromBase64(QByteArray::fromStdString(json::parse(file.toStdString()).at("iv")),
                                   QByteArray::Base64UrlEncoding);
        QCOMPARE(iv.size(), 16);
        const QByteArray whole = "{\"iv\":\"" + iv.toBase64(QByteArray::Base64UrlEncoding) + "\",\"cipher\":\""
            + AesCipher::encrypt(testKey(), iv, plaintext).toBase64() + "\"}";
        QCOMPARE(file, whole);
        QCOMPARE(referenceDecrypt(testKey(), file), std::optional(plaintext));
        QCOMPARE(decrypt(testKey(), file), std::optional(plaintext));
    }

    // A sink that fails ends the encryption with its error.
    void aFailingSinkEndsTheEncryption()
    {
        int calls = 0;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 ChatFile::encryptTo(testKey(), QByteArray(1 << 20, 'x'), [&](QByteArrayView) {
                                     if (++calls == 2) {
                                         throw std::runtime_error("disk full");
                                     }
                                 }));
        QCOMPARE(calls, 2);
    }

    // A load reads every file through the same buffers and asks for a
    // conversation's messages only later: each conversation must keep its
    // own text, not what the buffers hold by then.
    void conversationsReadThroughSharedBuffersKeepTheirMessages()
    {
        ChatFile::ReadBuffers buffers;
        QList<ChatPtr> chats;
        for (int i = 0; i < 3; ++i) {
            const Chat chat(QStringLiteral("id-%1").arg(i),
                            {std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("question %1").arg(i)),
                             std::make_shared<ChatMessage>(QStringLiteral("model"),
                                                           QStringLiteral("answer %1 \"quoted\"\n").arg(i))},
                            QStringLiteral("t"));
            const QByteArray file = ChatFile::encrypt(testKey(), QByteArray::fromStdString(compactJson(chat.toJson())));
            chats.append(ChatFile::readChat(testKey(), file, buffers));
        }
        // Something else in the buffers, as the next file would leave.
        buffers.plaintext.fill('x');
        for (int i = 0; i < 3; ++i) {
            const QList<ChatMessagePtr> &messages = chats.at(i)->messages();
            QCOMPARE(messages.size(), 2);
            QCOMPARE(messages.at(0)->markdown(), QStringLiteral("question %1").arg(i));
            QCOMPARE(messages.at(1)->role(), QStringLiteral("model"));
            QCOMPARE(messages.at(1)->markdown(), QStringLiteral("answer %1 \"quoted\"\n").arg(i));
        }
    }

    // Messages appended to a conversation whose file messages were not
    // asked for yet come after them.
    void messagesAddedBeforeTheFileMessagesAreReadComeAfterThem()
    {
        const Chat chat(QStringLiteral("a"),
                        {std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("first")),
                         std::make_shared<ChatMessage>(QStringLiteral("model"), QStringLiteral("second"))},
                        QStringLiteral("t"));
        const ChatPtr read = Chat::fromJsonText(QByteArray::fromStdString(compactJson(chat.toJson())));
        read->messages().append(std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("third")));
        QStringList texts;
        for (const ChatMessagePtr &message : std::as_const(*read).messages()) {
            texts << message->markdown();
        }
        QCOMPARE(texts, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}));
    }

    // Forms that other writers may give: all readable, as a JSON parser
    // reads them.
    void readsAnyObjectWithTheTwoMembers_data()
    {
        QTest::addColumn<QByteArray>("content");
        const QByteArray file = ChatFile::encrypt(testKey(), "hello");
        const auto object = json::parse(file.toStdString());
        const std::string iv = object.at("iv");
        const std::string cipher = object.at("cipher");
        // The first character of the cipher written as a \u escape.
        const QByteArray escaped =
            "\\u00" + QByteArray::number(uchar(cipher[0]), 16) + QByteArray::fromStdString(cipher).mid(1);

        QTest::newRow("spaces") << QByteArray("{ \"iv\" : \"" + QByteArray::fromStdString(iv) + "\" , \"cipher\":\""
                                              + QByteArray::fromStdString(cipher) + "\" }\n");
        QTest::newRow("members swapped") << QByteArray("{\"cipher\":\"" + QByteArray::fromStdString(cipher)
                                                       + "\",\"iv\":\"" + QByteArray::fromStdString(iv) + "\"}");
        QTest::newRow("an extra member") << QByteArray("{\"v\":1,\"iv\":\"" + QByteArray::fromStdString(iv)
                                                       + "\",\"cipher\":\"" + QByteArray::fromStdString(cipher) + "\"}");
        QTest::newRow("escapes in the cipher")
            << QByteArray("{\"iv\":\"" + QByteArray::fromStdString(iv) + "\",\"cipher\":\"" + escaped + "\"}");
    }

    void readsAnyObjectWithTheTwoMembers()
    {
        QFETCH(QByteArray, content);
        QCOMPARE(referenceDecrypt(testKey(), content), std::optional(QByteArray("hello")));
        QCOMPARE(decrypt(testKey(), content), std::optional(QByteArray("hello")));
    }

    // The direct reading of the compact form agrees with the reading by the
    // book on every damaged or altered file: same plaintext, or both refuse.
    void damagedFilesReadAsByTheBook()
    {
        QRandomGenerator random(20261215);
        const QByteArray alphabet = "AZaz09+/-_=AZaz09+/-_=\"\\{}:, \n\x01\xc3";
        int readable = 0;
        for (int round = 0; round < 4000; ++round) {
            QByteArray plaintext(random.bounded(0, 70), 'p');
            const QByteArray original = ChatFile::encrypt(testKey(), plaintext);
            QByteArray content = original;
            const int edits = 1 + random.bounded(3);
            for (int e = 0; e < edits && !content.isEmpty(); ++e) {
                const int at = random.bounded(int(content.size()));
                switch (random.bounded(6)) {
                case 0: content.remove(at, 1 + random.bounded(4)); break;
                case 1: content.insert(at, alphabet[random.bounded(int(alphabet.size()))]); break;
                case 2: content.truncate(at); break;
                default: content[at] = alphabet[random.bounded(int(alphabet.size()))]; break;
                }
            }
            const auto expected = referenceDecrypt(testKey(), content);
            QVERIFY2(decrypt(testKey(), content) == expected, content.constData());
            readable += expected ? 1 : 0;
        }
        // Some edits leave a readable file (a changed vector alters only
        // the first block): the two ways were compared on those too.
        qInfo("%d of the damaged files were readable", readable);
        QVERIFY(readable > 20);
    }

    // Canonical base64, and what the direct decoder hands back to Qt.
    void canonicalBase64AgreesWithQt()
    {
        QRandomGenerator random(7);
        const QByteArray letters =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_=*. ";
        int accepted = 0;
        for (int round = 0; round < 20000; ++round) {
            QByteArray text;
            if (round % 2 == 0) {
                QByteArray bytes(random.bounded(0, 40), Qt::Uninitialized);
                for (char &c : bytes) {
                    c = char(random.bounded(256));
                }
                text = bytes.toBase64(round % 4 == 0 ? QByteArray::Base64UrlEncoding : QByteArray::Base64Encoding);
                if (!text.isEmpty() && random.bounded(2)) {
                    text[random.bounded(int(text.size()))] = letters[random.bounded(int(letters.size()))];
                }
            } else {
                text.resize(4 * random.bounded(0, 6));
                for (char &c : text) {
                    c = letters[random.bounded(int(letters.size()))];
                }
            }
            for (const auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
                QByteArray direct;
                if (!ChatFile::decodeCanonicalBase64(text, alphabet, direct)) {
                    continue;
                }
                ++accepted;
                const auto qt = QByteArray::fromBase64Encoding(text, alphabet | QByteArray::AbortOnBase64DecodingErrors);
                QVERIFY2(qt.decodingStatus == QByteArray::Base64DecodingStatus::Ok, text.constData());
                QVERIFY2(qt.decoded == direct, text.constData());
            }
        }
        QVERIFY(accepted > 5000);
    }

    // Long texts are decoded many characters at a time: every length is
    // decoded as Qt decodes it, and any byte at any place of a long text is
    // refused exactly when it is not of the alphabet.
    void canonicalBase64OfEveryLengthAndEveryByte_data()
    {
        QTest::addColumn<QByteArray::Base64Option>("alphabet");
        QTest::newRow("standard") << QByteArray::Base64Encoding;
        QTest::newRow("URL-safe") << QByteArray::Base64UrlEncoding;
    }

    void canonicalBase64OfEveryLengthAndEveryByte()
    {
        QFETCH(QByteArray::Base64Option, alphabet);
        QRandomGenerator random(11);
        for (int length = 1; length < 200; ++length) {
            QByteArray bytes(length, Qt::Uninitialized);
            for (char &c : bytes) {
                c = char(random.bounded(256));
            }
            QByteArray direct;
            QVERIFY2(ChatFile::decodeCanonicalBase64(bytes.toBase64(alphabet), alphabet, direct),
                     qPrintable(QString::number(length)));
            QCOMPARE(direct, bytes);
        }
        QByteArray bytes(60, Qt::Uninitialized);
        for (char &c : bytes) {
            c = char(random.bounded(256));
        }
        const QByteArray text = bytes.toBase64(alphabet);
        for (int at = 0; at < text.size(); ++at) {
            for (int value = 0; value < 256; ++value) {
                QByteArray changed = text;
                changed[at] = char(value);
                const auto qt = QByteArray::fromBase64Encoding(changed, alphabet | QByteArray::AbortOnBase64DecodingErrors);
                // Qt also takes "=" inside the text; the direct decoder
                // only as padding at the end, and leaves the rest to Qt.
                const bool canonical = qt.decodingStatus == QByteArray::Base64DecodingStatus::Ok
                    && (value != '=' || at == text.size() - 1);
                QByteArray direct;
                const bool accepted = ChatFile::decodeCanonicalBase64(changed, alphabet, direct);
                QVERIFY2(accepted == canonical, qPrintable(QStringLiteral("byte %1 at %2").arg(value).arg(at)));
                if (accepted) {
                    QCOMPARE(direct, qt.decoded);
                }
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestChatFile)
#include "tst_chat_file.moc"
