// The command line and the config file of varnu-service.
#include "service/core/settings.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <vector>

using namespace varnu::service;

namespace {

Settings parse(const QStringList &arguments)
{
    std::vector<std::string> texts{"varnu-service"};
    for (const QString &argument : arguments) {
        texts.push_back(argument.toStdString());
    }
    std::vector<const char *> argv;
    for (const std::string &text : texts) {
        argv.push_back(text.c_str());
    }
    return parseSettings(static_cast<int>(argv.size()), argv.data());
}

} // namespace

class ServiceSettingsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir _state;

private Q_SLOTS:
    void readsTheServeFlags()
    {
        const Settings settings = parse({"serve", "--state", _state.path(), "--listen", "127.0.0.1:0", "--model-url",
                                         "http://127.0.0.1:11434/v1/", "--model=llama3.2", "--vision-model", "llava",
                                         "--open-registration", "--token-life", "120", "--rate-limit", "0", "--threads", "4"});
        QVERIFY(settings.command == Command::serve);
        QCOMPARE(QString::fromStdString(settings.listenHost), QStringLiteral("127.0.0.1"));
        QCOMPARE(settings.listenPort, 0);
        QCOMPARE(QString::fromStdString(settings.modelUrls.at(0)), QStringLiteral("http://127.0.0.1:11434/v1"));
        QCOMPARE(QString::fromStdString(settings.model), QStringLiteral("llama3.2"));
        QCOMPARE(QString::fromStdString(settings.visionModel), QStringLiteral("llava"));
        QVERIFY(settings.openRegistration);
        QCOMPARE(settings.tokenLifeSeconds, 120);
        QCOMPARE(settings.rateLimitPerMinute, 0);
        QCOMPARE(settings.threads, 4);
        QCOMPARE(settings.modelTimeoutSeconds, 50);
        QVERIFY(!settings.systemPrompt.empty());
    }

    void theCommandLineWinsOverTheConfigFile()
    {
        std::ofstream(_state.filePath(QStringLiteral("varnu-service.conf")).toStdString())
            << "# a comment\nmodel-url = http://127.0.0.1:8080/v1\nmodel = from-file\nopen-registration = yes\n"
               "system-prompt = Be brief.\nrate-limit=5\n";
        const Settings settings = parse({"serve", "--state", _state.path(), "--model", "from-flag"});
        QCOMPARE(QString::fromStdString(settings.modelUrls.at(0)), QStringLiteral("http://127.0.0.1:8080/v1"));
        QCOMPARE(QString::fromStdString(settings.model), QStringLiteral("from-flag"));
        QVERIFY(settings.openRegistration);
        QCOMPARE(QString::fromStdString(settings.systemPrompt), QStringLiteral("Be brief."));
        QCOMPARE(settings.rateLimitPerMinute, 5);
        QFile::remove(_state.filePath(QStringLiteral("varnu-service.conf")));
    }

    void refusesBadUsage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("message");
        QTest::newRow("no command") << QStringList{} << "" << "a command is needed";
        QTest::newRow("unknown command") << QStringList{"start"} << "" << "unknown command";
        QTest::newRow("no state") << QStringList{"serve"} << "" << "--state DIR is required";
        QTest::newRow("unknown flag") << QStringList{"serve", "--state", "S", "--colour"} << "" << "unknown option --colour";
        QTest::newRow("a flag of another command") << QStringList{"list-users", "--state", "S", "--model", "x"} << ""
                                                   << "unknown option --model";
        QTest::newRow("no value") << QStringList{"serve", "--state", "S", "--model"} << "" << "--model needs a value";
        QTest::newRow("bad port") << QStringList{"serve", "--state", "S", "--listen", "127.0.0.1:99999"} << "" << "--listen";
        QTest::newRow("bad number") << QStringList{"serve", "--state", "S", "--token-life", "soon"} << "" << "--token-life";
        QTest::newRow("not a URL") << QStringList{"serve", "--state", "S", "--model-url", "ollama"} << "" << "--model-url";
        QTest::newRow("a key without a certificate") << QStringList{"serve", "--state", "S", "--tls-key", "k.pem"} << ""
                                                     << "--tls-cert and --tls-key go together";
        QTest::newRow("add-user without e-mail") << QStringList{"add-user", "--state", "S", "--name", "N"} << "" << "--email";
        QTest::newRow("unknown config key") << QStringList{"serve", "--state", "S"} << "colour = blue\n"
                                            << "varnu-service.conf:1: unknown setting \"colour\"";
        QTest::newRow("config line without =") << QStringList{"serve", "--state", "S"} << "\nmodel\n"
                                               << "varnu-service.conf:2: expected";
        QTest::newRow("the API key is no setting") << QStringList{"serve", "--state", "S"} << "model-api-key = x\n"
                                                   << "unknown setting \"model-api-key\"";
    }
    void refusesBadUsage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, config);
        QFETCH(QString, message);
        QTemporaryDir state;
        arguments.replaceInStrings(QRegularExpression(QStringLiteral("^S$")), state.path());
        if (!config.isEmpty()) {
            std::ofstream(state.filePath(QStringLiteral("varnu-service.conf")).toStdString()) << config.toStdString();
        }
        try {
            parse(arguments);
            QFAIL("accepted");
        } catch (const UsageError &error) {
            QVERIFY2(QString::fromUtf8(error.what()).contains(message), error.what());
        }
    }

    void helpListsEveryFlag()
    {
        const QString help = QString::fromStdString(helpText());
        for (const char *flag : {"--state", "--listen", "--tls-cert", "--tls-key", "--model-url", "--model ", "--vision-model",
                                 "--downloads", "--open-registration", "--token-life", "--rate-limit", "--system-prompt",
                                 "--model-timeout", "--email", "--name", "VARNU_MODEL_API_KEY"}) {
            QVERIFY2(help.contains(QLatin1String(flag)), flag);
        }
        QVERIFY(parse({"--help"}).command == Command::help);
        QVERIFY(parse({"serve", "--help"}).command == Command::help);
    }
};

QTEST_GUILESS_MAIN(ServiceSettingsTest)
#include "tst_service_settings.moc"
