// libFuzzer target for reading one conversation file the way the store
// loads it: the envelope, base64, decryption under a fixed key, JSON and the
// conversation record. The first byte picks what the rest is:
//   even: the file content itself;
//   odd:  the plaintext, put into a file under a fixed vector first, so that
//         the JSON and record readers see bytes the fuzzer chose.
// Not readable is a valid outcome. Besides crashes, undefined behaviour,
// leaks and hangs, the target stops on any difference from the plain way of
// reading (a JSON parser for everything, Qt's base64 decoder), and on a
// conversation that does not read back the same after the store writes it.

#include "app/models/chat.h"
#include "app/models/chat_file.h"
#include "fuzz/chat_file_key.h"
#include "host/crypto/aes_cipher.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

using json = nlohmann::ordered_json;

namespace {

const QByteArray key = chatFileFuzzKey();
// Kept from one input to the next, as the store keeps them from one file to
// the next.
ChatFile::ReadBuffers buffers;

// The compact content for the plaintext under an all-zero vector.
QByteArray fileFor(const QByteArray &plaintext)
{
    const QByteArray iv(AesCipher::ivLength, '\0');
    return QByteArray("{\"iv\":\"") + iv.toBase64(QByteArray::Base64UrlEncoding) + "\",\"cipher\":\""
        + AesCipher::encrypt(key, iv, plaintext).toBase64() + "\"}";
}

// The compact JSON form of what the reader gives, or none when it throws.
template<typename Read>
std::optional<std::string> formOf(Read read)
{
    try {
        const ChatPtr chat = read();
        return compactJson(chat->toJson());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The plain way: a JSON parser for the envelope and the record, Qt's strict
// base64 decoder for both members.
ChatPtr plainRead(const QByteArray &content)
{
    const json file = json::parse(content.cbegin(), content.cend());
    const auto member = [&](const char *name, QByteArray::Base64Options alphabet) {
        const std::string &text = file.at(name).get_ref<const std::string &>();
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                            alphabet | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            throw std::runtime_error("not base64");
        }
        return decoded.decoded;
    };
    QByteArray plaintext = AesCipher::decrypt(key, member("iv", QByteArray::Base64UrlEncoding),
                                              member("cipher", QByteArray::Base64Encoding));
    if (!plaintext.isValidUtf8()) {
        plaintext = QString::fromUtf8(plaintext).toUtf8();
    }
    return Chat::fromJson(json::parse(plaintext.cbegin(), plaintext.cend()));
}

[[noreturn]] void mismatch(const char *what, const std::optional<std::string> &a, const std::optional<std::string> &b)
{
    std::fprintf(stderr, "%s:\n  %s\n  %s\n", what, a ? a->c_str() : "(not readable)",
                 b ? b->c_str() : "(not readable)");
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QByteArray content = (data[0] & 1) ? fileFor(rest) : rest;

    const std::optional<std::string> read = formOf([&] { return ChatFile::readChat(key, content, buffers); });
    const std::optional<std::string> plain = formOf([&] { return plainRead(content); });
    if (read != plain) {
        mismatch("The store and the plain way read the file differently", read, plain);
    }
    if (read) {
        // What the store writes for the conversation it read.
        const QByteArray written = ChatFile::encrypt(key, QByteArray::fromStdString(*read));
        const std::optional<std::string> again = formOf([&] { return ChatFile::readChat(key, written, buffers); });
        if (again != read) {
            mismatch("A conversation read back differently after it was written", read, again);
        }
    }
    return 0;
}
