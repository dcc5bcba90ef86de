#pragma once

#include "app/models/chat.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

// The content of a conversation file: one compact JSON object
//   {"iv":"<URL-safe base64, padded>","cipher":"<standard base64, padded>"}
// where the cipher is AES-256-CBC with PKCS#7 padding of the plaintext under
// the 32-byte key and the 16-byte initialisation vector.
namespace ChatFile {

// The file content for the plaintext, under a fresh random vector.
QByteArray encrypt(const QByteArray &key, QByteArrayView plaintext);

// As encrypt, given to `sink` in pieces (the base64 text of
// encryptionPiece bytes of plaintext each, the head and the tail, in order)
// instead of whole: only one piece of the cipher text and its base64 text
// is in memory at a time. A throw from the sink ends the encryption. A
// piece is a few hundred KB: smaller ones made a save's writes cost
// markedly more than one write of the whole file.
constexpr qsizetype encryptionPiece = 3 * 16 * 4096; // whole AES blocks and whole base64 groups
void encryptTo(const QByteArray &key, QByteArrayView plaintext, const std::function<void(QByteArrayView)> &sink);

// The length of the file content that encrypt gives for a plaintext of
// that many bytes.
qint64 encryptedLength(qint64 plaintextLength);

// The plaintext of a file content. Any JSON object with the two string
// members is read, whatever its spacing, member order or escapes; the form
// that encrypt writes is read without a JSON parser. Throws
// std::runtime_error when the content is not readable: not such an object,
// not valid base64, not whole blocks, or a padding that is not valid (which
// a wrong key gives too).
QByteArray decrypt(const QByteArray &key, const QByteArray &content);

// Working memory for reading many files in a row. Kept from one file to the
// next, it spares the heap a grow and shrink (and the memory system its
// page faults) for every file.
struct ReadBuffers
{
    QByteArray content;
    QByteArray iv;
    QByteArray cipher;
    QByteArray plaintext;
};
// As decrypt, into buffers.plaintext; buffers.content is not touched.
void decryptInto(const QByteArray &key, QByteArrayView content, ReadBuffers &buffers);

// The conversation in a file's content, read the way the store loads it:
// decrypted, each malformed UTF-8 sequence of the plaintext made U+FFFD,
// then its JSON form read. Throws std::runtime_error (or a JSON error) when
// the content is not readable. buffers.content is not touched. The caller
// sets lastUpdated.
ChatPtr readChat(const QByteArray &key, QByteArrayView content, ReadBuffers &buffers);

// Decodes base64 in its canonical form only: a length that is a multiple
// of four, characters of the alphabet (standard, or URL-safe with
// QByteArray::Base64UrlEncoding), at most two "=" at the end. Gives false
// for any other text, for which QByteArray::fromBase64Encoding decides;
// what this accepts, that decodes to the same bytes, only several times
// slower.
bool decodeCanonicalBase64(QByteArrayView text, QByteArray::Base64Options alphabet, QByteArray &out);

} // namespace ChatFile
