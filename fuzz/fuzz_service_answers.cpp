// libFuzzer target for every answer of the service that the backend client
// reads: generate, namechat, analyze, predict, userinfo and refresh, and the
// headers of a failed answer, which the client writes to the log. The
// first byte picks the endpoint, the second the content type; the rest is
// the body (for the headers: "name: value" lines, as the network layer hands
// them over, in Latin-1). Each endpoint runs the client's own reading steps: decoding
// the body by its charset, JSON, the members it takes, and the log
// notation it writes. Throwing is a valid outcome; crashing, undefined
// behaviour, leaks and hangs are not.

#include "app/models/service_answer.h"
#include "host/network/http_response.h"
#include "utils/log_notation.h"

#include <array>
#include <exception>

using json = nlohmann::ordered_json;

namespace {

const std::array<const char *, 6> contentTypes = {
    nullptr,
    "application/json",
    "application/json; charset=utf-8",
    "text/plain; charset=\"iso-8859-1\"",
    "text/html; charset=x-unknown",
    "application/json; charset=utf-16",
};

void readChatAnswer(const QString &body)
{
    const json object = serviceAnswer::decodeObject(body);
    if (object.contains("error")) {
        (void)logNotation(object["error"]);
    } else if (object.contains("markdown")) {
        (void)serviceAnswer::optionalText(object, "markdown");
    } else {
        (void)logNotation(object);
    }
}

void readRefreshAnswer(const QString &body)
{
    const json object = serviceAnswer::decodeObject(body);
    json shown = object;
    for (const char *key : {"idToken", "refreshToken"}) {
        if (shown.contains(key)) {
            shown[key] = "<redacted>";
        }
        const auto found = object.find(key);
        if (found != object.end() && !found->is_null() && !found->is_string()) {
            (void)logNotation(*found);
        }
    }
    (void)logNotation(shown);
    (void)serviceAnswer::extractUserInfo(object);
}

// The network layer's header map: lower-case names, Latin-1 values.
void readFailedAnswerHeaders(const QByteArray &bytes)
{
    HttpHeaders headers;
    for (const QByteArray &line : bytes.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = colon < 0 ? line : line.left(colon);
        const QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1).trimmed();
        headers.append(QString::fromLatin1(name).toLower(), QString::fromLatin1(value));
    }
    (void)logNotation(headers);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const int endpoint = data[0] % 7;
    const char *contentType = contentTypes[data[1] % contentTypes.size()];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    if (endpoint == 6) {
        readFailedAnswerHeaders(bytes);
        return 0;
    }
    const QString body =
        decodeHttpBody(bytes, contentType ? std::optional<QString>(QString::fromLatin1(contentType)) : std::nullopt);
    try {
        switch (endpoint) {
        case 0: // generate
        case 1: // namechat
            readChatAnswer(body);
            break;
        case 2: { // analyze
            const json object = serviceAnswer::decodeObject(body);
            if (!serviceAnswer::optionalText(object, "analysis")) {
                (void)logNotation(object);
            }
            break;
        }
        case 3: // predict
            (void)serviceAnswer::optionalText(serviceAnswer::decodeObject(body), "prediction");
            break;
        case 4: // userinfo
            (void)serviceAnswer::extractUserInfo(serviceAnswer::decodeObject(body));
            break;
        default:
            readRefreshAnswer(body);
            break;
        }
    } catch (const std::exception &) {
    }
    return 0;
}
