// The program's conversation as a chat completion, and the model's answers
// as the reply, the title and the prediction.
#include "service/core/chat_mapping.h"
#include "service/core/codec.h"

#include <QTest>

using json = nlohmann::ordered_json;
using namespace varnu::service;

namespace {

// Headings, code with trailing blanks, a table, HTML, non-ASCII text.
const std::string kMarkdown = "  # Title\n\n```cpp\nint x = 1;  \n```\n| a | b |\n|---|---|\n\u0101 \U0001F600 <b>&amp;</b>\n";

json messagesOf(const QByteArray &conversation, std::size_t budget = 200000)
{
    const Conversation parsed = parseConversation(json::parse(conversation.toStdString()));
    CompletionOptions options;
    options.model = "m";
    options.systemPrompt = "SYSTEM";
    options.conversationBudget = budget;
    return chatCompletionRequest(parsed.turns, options)["messages"];
}

QByteArray longConversation(int pairs)
{
    json messages = json::array();
    for (int i = 0; i < pairs; ++i) {
        messages.push_back({{"role", "user"}, {"markdown", "question " + std::to_string(i)}});
        messages.push_back({{"role", "model"}, {"markdown", "answer " + std::to_string(i)}});
    }
    return QByteArray::fromStdString(json{{"messages", messages}}.dump());
}

} // namespace

class ChatMappingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mapsTheConversation_data()
    {
        QTest::addColumn<QByteArray>("conversation");
        QTest::addColumn<QByteArray>("expected");  // the messages after the system message

        QTest::newRow("user and model become user and assistant")
            << QByteArray(R"({"messages":[{"role":"user","markdown":"Hi"},{"role":"model","markdown":"Hello!"},)"
                          R"({"role":"user","markdown":"Why?"}],"useSearchTool":false})")
            << QByteArray(R"([{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello!"},)"
                          R"({"role":"user","content":"Why?"}])");
        QTest::newRow("thinking and error placeholders are left out")
            << QByteArray(R"({"messages":[{"role":"user","markdown":"Q"},{"role":"thinking","markdown":"..."},)"
                          R"({"role":"model","markdown":"A"},{"role":"error","markdown":"Failed"}]})")
            << QByteArray(R"([{"role":"user","content":"Q"},{"role":"assistant","content":"A"}])");
        QTest::newRow("two questions in a row, once an error between them, become one turn")
            << QByteArray(R"({"messages":[{"role":"user","markdown":"First"},{"role":"error","markdown":"x"},)"
                          R"({"role":"user","markdown":"Second"}]})")
            << QByteArray(R"([{"role":"user","content":"First\n\nSecond"}])");
        QTest::newRow("Markdown is kept verbatim")
            << QByteArray::fromStdString(json{{"messages", json::array({json{{"role", "user"}, {"markdown", kMarkdown}}})}}.dump())
            << QByteArray::fromStdString(json::array({json{{"role", "user"}, {"content", kMarkdown}}}).dump());
        QTest::newRow("an empty conversation is the system message alone")
            << QByteArray(R"({"messages":[]})") << QByteArray("[]");
        QTest::newRow("an empty text stays a turn")
            << QByteArray(R"({"messages":[{"role":"user","markdown":""}]})")
            << QByteArray(R"([{"role":"user","content":""}])");
    }
    void mapsTheConversation()
    {
        QFETCH(QByteArray, conversation);
        QFETCH(QByteArray, expected);
        const json messages = messagesOf(conversation);
        QCOMPARE(QByteArray::fromStdString(messages[0].dump()), QByteArray(R"({"role":"system","content":"SYSTEM"})"));
        json rest = json::array();
        for (std::size_t i = 1; i < messages.size(); ++i) {
            rest.push_back(messages[i]);
        }
        QCOMPARE(QByteArray::fromStdString(rest.dump()), QByteArray::fromStdString(json::parse(expected.toStdString()).dump()));
    }

    void longConversations_data()
    {
        QTest::addColumn<int>("pairs");
        QTest::addColumn<int>("budget");
        QTest::addColumn<int>("expectedTurns");
        QTest::addColumn<QString>("firstKept");

        QTest::newRow("500 exchanges within the budget are all sent") << 500 << 200000 << 1000 << "question 0";
        // Each text is 10 or 8 characters: the budget of 40 holds the last
        // four turns, and the kept part starts with a question.
        QTest::newRow("over the budget: the newest turns, from a question") << 50 << 40 << 4 << "question 48";
        QTest::newRow("a budget smaller than the last turn keeps that turn") << 3 << 1 << 1 << "answer 2";
    }
    void longConversations()
    {
        QFETCH(int, pairs);
        QFETCH(int, budget);
        QFETCH(int, expectedTurns);
        QFETCH(QString, firstKept);
        const json messages = messagesOf(longConversation(pairs), static_cast<std::size_t>(budget));
        QCOMPARE(static_cast<int>(messages.size()), expectedTurns + 1);
        QCOMPARE(QString::fromStdString(messages[1]["content"].get<std::string>()), firstKept);
        QCOMPARE(QString::fromStdString(messages.back()["content"].get<std::string>()),
                 QStringLiteral("answer %1").arg(pairs - 1));
    }

    void refusesBodiesThatAreNotTheProtocol_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not an object") << QByteArray("[1]") << "JSON object";
        QTest::newRow("no messages") << QByteArray(R"({"message":[]})") << "\"messages\" array";
        QTest::newRow("messages not an array") << QByteArray(R"({"messages":"hi"})") << "\"messages\" array";
        QTest::newRow("a message not an object") << QByteArray(R"({"messages":["hi"]})") << "Message 0";
        QTest::newRow("role missing") << QByteArray(R"({"messages":[{"markdown":"x"}]})") << "\"role\" must be a text";
        QTest::newRow("markdown a number") << QByteArray(R"({"messages":[{"role":"user","markdown":3}]})")
                                           << "\"markdown\" must be a text";
        QTest::newRow("unknown role") << QByteArray(R"({"messages":[{"role":"user","markdown":"a"},{"role":"system","markdown":"x"}]})")
                                      << "Message 1: unknown role \"system\"";
        QTest::newRow("useSearchTool a text") << QByteArray(R"({"messages":[],"useSearchTool":"yes"})")
                                              << "\"useSearchTool\" must be true or false";
    }
    void refusesBodiesThatAreNotTheProtocol()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, reason);
        try {
            parseConversation(json::parse(body.toStdString()));
            QFAIL("accepted");
        } catch (const ProtocolError &error) {
            QVERIFY2(QString::fromUtf8(error.what()).contains(reason), error.what());
        }
    }

    void offersTheSearchToolOnlyWhenAskedAndOffered_data()
    {
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<bool>("sent");
        QTest::newRow("asked and offered") << true << true << true;
        QTest::newRow("asked, none offered") << true << false << false;
        QTest::newRow("offered, not asked") << false << true << false;
    }
    void offersTheSearchToolOnlyWhenAskedAndOffered()
    {
        QFETCH(bool, asked);
        QFETCH(bool, offered);
        QFETCH(bool, sent);
        CompletionOptions options;
        options.useSearchTool = asked;
        options.searchTool = offered ? json{{"type", "web_search"}} : json();
        const json request = chatCompletionRequest({ChatTurn{"user", "news?"}}, options);
        QCOMPARE(request.contains("tools"), sent);
        if (sent) {
            QCOMPARE(QByteArray::fromStdString(request["tools"].dump()), QByteArray(R"([{"type":"web_search"}])"));
        }
    }

    void sendsThePictureAsADataUrl()
    {
        const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-any-bytes\xff", 28);
        const json request = visionRequest("What is on the screen?", png, "vision");
        const json &content = request["messages"][0]["content"];
        QCOMPARE(QString::fromStdString(request["messages"][0]["role"].get<std::string>()), QStringLiteral("user"));
        QCOMPARE(QString::fromStdString(content[0]["text"].get<std::string>()), QStringLiteral("What is on the screen?"));
        QCOMPARE(QString::fromStdString(content[1]["type"].get<std::string>()), QStringLiteral("image_url"));
        const QByteArray url = QByteArray::fromStdString(content[1]["image_url"]["url"].get<std::string>());
        QVERIFY(url.startsWith("data:image/png;base64,"));
        QCOMPARE(QByteArray::fromBase64(url.mid(22)), QByteArray(png.data(), static_cast<qsizetype>(png.size())));
    }

    void readsTheAnswersContent_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("content");  // null: none
        QTest::newRow("a text") << QByteArray(R"({"choices":[{"message":{"role":"assistant","content":"**Yes**\n"}}]})")
                                << "**Yes**";
        QTest::newRow("a reasoning model's thoughts are left out")
            << QByteArray(R"({"choices":[{"message":{"content":"<think>\nhmm\n</think>\n\nThe answer"}}]})") << "The answer";
        QTest::newRow("text parts") << QByteArray(R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})")
                                    << "ab";
        QTest::newRow("null content") << QByteArray(R"({"choices":[{"message":{"content":null}}]})") << QString();
        QTest::newRow("only blanks") << QByteArray(R"({"choices":[{"message":{"content":"  \n"}}]})") << QString();
        QTest::newRow("no choices") << QByteArray(R"({"choices":[]})") << QString();
        QTest::newRow("an error object") << QByteArray(R"({"error":{"message":"model not found"}})") << QString();
    }
    void readsTheAnswersContent()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, content);
        const auto found = completionContent(json::parse(answer.toStdString()));
        QCOMPARE(found.has_value(), !content.isNull());
        if (found) {
            QCOMPARE(QString::fromStdString(*found), content);
        }
    }

    void cleansUpTitles_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("title");
        QTest::newRow("plain") << "Trip to Riga in May" << "Trip to Riga in May";
        QTest::newRow("quotes and period") << "\"Trip to Riga.\"" << "Trip to Riga";
        QTest::newRow("curly quotes") << "\u201cTrip to Riga\u201d" << "Trip to Riga";
        QTest::newRow("a Title: prefix and bold") << "**Title:** Planning a Trip" << "Planning a Trip";
        QTest::newRow("a heading") << "# Baking sourdough bread" << "Baking sourdough bread";
        QTest::newRow("only the first line") << "\n\nRiga trip\nThis conversation is about..." << "Riga trip";
        QTest::newRow("at most six words") << "One two three four five six seven eight" << "One two three four five six";
        QTest::newRow("no trailing colon after cutting") << "Travel plans: Riga, Tallinn and Vilnius: more" << "Travel plans: Riga, Tallinn and Vilnius";
        QTest::newRow("an apostrophe stays") << "'Dad's birthday party'" << "Dad's birthday party";
        QTest::newRow("blanks collapsed") << "  Riga   \t trip  " << "Riga trip";
        QTest::newRow("an ellipsis goes") << "Riga trip\u2026" << "Riga trip";
        QTest::newRow("a question mark stays") << "Why is the sky blue?" << "Why is the sky blue?";
        QTest::newRow("thoughts left out") << "<think>title?</think>Sky colour" << "Sky colour";
        QTest::newRow("nothing left") << "\"\"" << "";
    }
    void cleansUpTitles()
    {
        QFETCH(QString, answer);
        QFETCH(QString, title);
        QCOMPARE(QString::fromStdString(cleanTitle(answer.toStdString())), title);
    }

    void titleFallsBackToTheFirstQuestion()
    {
        QCOMPARE(QString::fromStdString(fallbackTitle({ChatTurn{"assistant", "Hi"}, ChatTurn{"user", "How do I bake bread at home quickly?"}})),
                 QStringLiteral("How do I bake bread at"));
        QCOMPARE(QString::fromStdString(fallbackTitle({})), QStringLiteral("New chat"));
    }

    void cleansUpPredictions_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("prediction");
        QTest::newRow("one line") << "Signs point to yes." << "Signs point to yes.";
        QTest::newRow("quotes and more lines") << "\"Outlook good.\"\n\nThe ball has spoken." << "Outlook good.";
        QTest::newRow("a long line is cut at a word")
            << QString(QStringLiteral("word ").repeated(50)) << QString(QStringLiteral("word ").repeated(32).trimmed() + QStringLiteral("\u2026"));
    }
    void cleansUpPredictions()
    {
        QFETCH(QString, answer);
        QFETCH(QString, prediction);
        QCOMPARE(QString::fromStdString(cleanPrediction(answer.toStdString())), prediction);
    }
};

QTEST_GUILESS_MAIN(ChatMappingTest)
#include "tst_chat_mapping.moc"
