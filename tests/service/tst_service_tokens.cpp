// The service's tokens and secrets: id tokens, the sign-in form's tokens
// (its CSRF check), the loopback-only redirect and password hashes.
#include "service/core/codec.h"
#include "service/core/crypto.h"
#include "service/core/loopback_redirect.h"
#include "service/core/tokens.h"

#include <QTest>

using namespace varnu::service;

Q_DECLARE_METATYPE(TokenProblem)

namespace {

const std::string kKey(32, 'k');
const std::string kOtherKey(32, 'o');
constexpr std::int64_t kNow = 1'800'000'000;

// The token with one character of its payload changed.
std::string tampered(std::string token)
{
    const auto dot = token.find('.');
    token[dot + 5] = token[dot + 5] == 'A' ? 'B' : 'A';
    return token;
}

} // namespace

class ServiceTokensTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void checksIdTokens_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<TokenProblem>("problem");
        const TokenSigner signer(kKey);
        const std::string valid = issueIdToken(signer, IdClaims{7, "ada@example.org", kNow, kNow + 3600});
        const TokenSigner other(kOtherKey);
        auto q = [](const std::string &text) { return QString::fromStdString(text); };

        QTest::newRow("valid") << q(valid) << qint64(kNow + 3599) << TokenProblem::none;
        QTest::newRow("expired at its expiry") << q(valid) << qint64(kNow + 3600) << TokenProblem::expired;
        QTest::newRow("signed with another key") << q(issueIdToken(other, IdClaims{7, "ada@example.org", kNow, kNow + 3600}))
                                                 << qint64(kNow) << TokenProblem::forged;
        QTest::newRow("payload changed") << q(tampered(valid)) << qint64(kNow) << TokenProblem::forged;
        QTest::newRow("signature cut off") << q(valid.substr(0, valid.rfind('.') + 1)) << qint64(kNow) << TokenProblem::malformed;
        QTest::newRow("a sign-in form's token") << q(issueFormToken(signer, FormClaims{"signin", "n", 5000, 7, kNow + 60}))
                                                << qint64(kNow) << TokenProblem::forged;
        QTest::newRow("not a token") << "hello" << qint64(kNow) << TokenProblem::malformed;
        QTest::newRow("none") << "" << qint64(kNow) << TokenProblem::missing;
    }
    void checksIdTokens()
    {
        QFETCH(QString, token);
        QFETCH(qint64, at);
        QFETCH(TokenProblem, problem);
        const TokenSigner signer(kKey);
        TokenProblem found = TokenProblem::none;
        const auto claims = checkIdToken(signer, token.toStdString(), at, found);
        QCOMPARE(found, problem);
        QCOMPARE(claims.has_value(), problem == TokenProblem::none);
        if (claims) {
            QCOMPARE(claims->accountId, std::int64_t(7));
            QCOMPARE(QString::fromStdString(claims->email), QStringLiteral("ada@example.org"));
            QCOMPARE(claims->expiresAt, kNow + 3600);
        }
    }

    // A key rotation: instances that sign with the new key and still accept
    // the old one take tokens of both, and of no third key.
    void acceptsEveryKeyOfARotation_data()
    {
        QTest::addColumn<QString>("signedWith");
        QTest::addColumn<TokenProblem>("problem");
        QTest::newRow("the new key") << "n" << TokenProblem::none;
        QTest::newRow("the key being phased out") << "o" << TokenProblem::none;
        QTest::newRow("a key of neither") << "x" << TokenProblem::forged;
    }
    void acceptsEveryKeyOfARotation()
    {
        QFETCH(QString, signedWith);
        QFETCH(TokenProblem, problem);
        const TokenSigner rotating(std::vector<std::string>{std::string(32, 'n'), std::string(32, 'o')});
        const TokenSigner issuer(std::string(32, signedWith.toLatin1().at(0)));
        TokenProblem found = TokenProblem::none;
        QCOMPARE(checkIdToken(rotating, issueIdToken(issuer, IdClaims{7, "ada@example.org", kNow, kNow + 60}), kNow, found)
                     .has_value(),
                 problem == TokenProblem::none);
        QCOMPARE(found, problem);
        // What the rotating instance signs, an instance that has only the
        // new key accepts.
        const TokenSigner newOnly(std::string(32, 'n'));
        QVERIFY(checkIdToken(newOnly, issueIdToken(rotating, IdClaims{7, "ada@example.org", kNow, kNow + 60}), kNow, found));
    }

    void readsTheBearerHeader_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("token");
        QTest::newRow("bearer") << "Bearer abc.def.ghi" << "abc.def.ghi";
        QTest::newRow("no scheme") << "abc.def.ghi" << "";
        QTest::newRow("another scheme") << "Basic abc" << "";
        QTest::newRow("empty token") << "Bearer " << "";
    }
    void readsTheBearerHeader()
    {
        QFETCH(QString, header);
        QFETCH(QString, token);
        const std::string text = header.toStdString();
        QCOMPARE(QString::fromStdString(std::string(bearerToken(text))), token);
    }

    // The form's token must come with the cookie of the browser it was sent
    // to, for the purpose and port it was made for, in time.
    void checksTheSignInFormsToken_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("cookie");
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<int>("port");
        QTest::addColumn<qint64>("at");
        QTest::addColumn<TokenProblem>("problem");
        const TokenSigner signer(kKey);
        const QString token = QString::fromStdString(issueFormToken(signer, FormClaims{"signin", "nonce-1", 5000, 0, kNow + 900}));
        QTest::newRow("the form's own browser") << token << "nonce-1" << "signin" << 5000 << qint64(kNow) << TokenProblem::none;
        QTest::newRow("another browser's cookie") << token << "nonce-2" << "signin" << 5000 << qint64(kNow) << TokenProblem::wrongBinding;
        QTest::newRow("no cookie (another site posts the form)") << token << "" << "signin" << 5000 << qint64(kNow)
                                                                 << TokenProblem::wrongBinding;
        QTest::newRow("another port") << token << "nonce-1" << "signin" << 5001 << qint64(kNow) << TokenProblem::wrongBinding;
        QTest::newRow("the consent step") << token << "nonce-1" << "consent" << 5000 << qint64(kNow) << TokenProblem::wrongBinding;
        QTest::newRow("expired") << token << "nonce-1" << "signin" << 5000 << qint64(kNow + 900) << TokenProblem::expired;
        QTest::newRow("forged") << QString::fromStdString(tampered(token.toStdString())) << "nonce-1" << "signin" << 5000
                                << qint64(kNow) << TokenProblem::forged;
        QTest::newRow("an id token") << QString::fromStdString(issueIdToken(signer, IdClaims{1, "a@b", kNow, kNow + 60}))
                                     << "nonce-1" << "signin" << 5000 << qint64(kNow) << TokenProblem::forged;
    }
    void checksTheSignInFormsToken()
    {
        QFETCH(QString, token);
        QFETCH(QString, cookie);
        QFETCH(QString, purpose);
        QFETCH(int, port);
        QFETCH(qint64, at);
        QFETCH(TokenProblem, problem);
        const TokenSigner signer(kKey);
        TokenProblem found = TokenProblem::none;
        const auto claims = checkFormToken(signer, token.toStdString(), purpose.toStdString(), cookie.toStdString(), port, at, found);
        QCOMPARE(found, problem);
        QCOMPARE(claims.has_value(), problem == TokenProblem::none);
    }

    void acceptsOnlyListenerPorts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port");  // 0: refused
        QTest::newRow("lowest") << "1024" << 1024;
        QTest::newRow("highest") << "65535" << 65535;
        QTest::newRow("typical") << "53117" << 53117;
        QTest::newRow("privileged") << "1023" << 0;
        QTest::newRow("too high") << "65536" << 0;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("leading zero") << "08080" << 0;
        QTest::newRow("sign") << "+8080" << 0;
        QTest::newRow("trailing text") << "8080abc" << 0;
        QTest::newRow("a host") << "evil.com:8080" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("huge") << "99999999999" << 0;
    }
    void acceptsOnlyListenerPorts()
    {
        QFETCH(QString, text);
        QFETCH(int, port);
        QCOMPARE(parseLoopbackPort(text.toStdString()).value_or(0), port);
    }

    void redirectsOnlyToTheLoopbackListener_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("the listener") << "http://127.0.0.1:5000/?token=a&refresh=b" << true;
        QTest::newRow("the listener's root") << "http://127.0.0.1:5000/" << true;
        QTest::newRow("localhost") << "http://localhost:5000/?token=a" << false;
        QTest::newRow("IPv6 loopback") << "http://[::1]:5000/?token=a" << false;
        QTest::newRow("a host that begins like it") << "http://127.0.0.1.evil.com:5000/?token=a" << false;
        QTest::newRow("a user part") << "http://127.0.0.1:5000@evil.com/?token=a" << false;
        QTest::newRow("https") << "https://127.0.0.1:5000/?token=a" << false;
        QTest::newRow("another path") << "http://127.0.0.1:5000//evil.com/" << false;
        QTest::newRow("a privileged port") << "http://127.0.0.1:80/?token=a" << false;
        QTest::newRow("no port") << "http://127.0.0.1/?token=a" << false;
        QTest::newRow("another address") << "http://10.0.0.1:5000/?token=a" << false;
    }
    void redirectsOnlyToTheLoopbackListener()
    {
        QFETCH(QString, location);
        QFETCH(bool, allowed);
        QCOMPARE(isLoopbackRedirect(location.toStdString()), allowed);
    }

    void buildsTheRedirectWithEncodedTokens()
    {
        const std::string location = loopbackRedirect(5000, "a.b+c/d=", "r&s t");
        QCOMPARE(QString::fromStdString(location), QStringLiteral("http://127.0.0.1:5000/?token=a.b%2Bc%2Fd%3D&refresh=r%26s%20t"));
        QVERIFY(isLoopbackRedirect(location));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, loopbackRedirect(80, "a", "b"));
    }

    void hashesPasswordsWithArgon2id()
    {
        const std::string first = hashPassword("correct horse", PasswordCost::minimal());
        const std::string second = hashPassword("correct horse", PasswordCost::minimal());
        QVERIFY2(first.rfind("$argon2id$", 0) == 0, first.c_str());
        QVERIFY(first != second);  // each with a salt of its own
        QVERIFY(first.find("correct horse") == std::string::npos);
        QVERIFY(verifyPassword("correct horse", first));
        QVERIFY(verifyPassword("correct horse", second));
        QVERIFY(!verifyPassword("correct horse!", first));
        QVERIFY(!verifyPassword("", first));
        QVERIFY(!verifyPassword("correct horse", "not a hash"));
    }

    void randomTokensDiffer()
    {
        const std::string a = randomToken();
        QCOMPARE(a.size(), std::size_t(43));  // 32 bytes in base64url
        QVERIFY(a != randomToken());
        QCOMPARE(base64UrlDecode(a)->size(), std::size_t(32));
    }
};

QTEST_GUILESS_MAIN(ServiceTokensTest)
#include "tst_service_tokens.moc"
