#include "host/channels/standard_codec.h"

#include <cstring>
#include <string_view>
#include <unordered_set>

namespace codec {

namespace {

enum Tag : std::uint8_t {
    TagNull = 0x00,
    TagTrue = 0x01,
    TagFalse = 0x02,
    TagInt32 = 0x03,
    TagInt64 = 0x04,
    TagDouble = 0x05,
    TagString = 0x06,
    TagBytes = 0x07,
    TagList = 0x08,
    TagMap = 0x09,
};

enum ReplyKind : std::uint8_t {
    KindSuccess = 0x00,
    KindError = 0x01,
    KindNotImplemented = 0x02,
};

// ---- writing ----------------------------------------------------------

void writeFixed(Bytes &out, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void writeLength(Bytes &out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void writeValue(Bytes &out, const Value &value)
{
    switch (value.type()) {
    case Type::Null:
        out.push_back(TagNull);
        break;
    case Type::Bool:
        out.push_back(value.asBool() ? TagTrue : TagFalse);
        break;
    case Type::Int32:
        out.push_back(TagInt32);
        writeFixed(out, static_cast<std::uint32_t>(value.asInt32()), 4);
        break;
    case Type::Int64:
        out.push_back(TagInt64);
        writeFixed(out, static_cast<std::uint64_t>(value.asInteger()), 8);
        break;
    case Type::Double: {
        out.push_back(TagDouble);
        const double number = value.asDouble();
        std::uint64_t bits = 0;
        std::memcpy(&bits, &number, sizeof bits);
        writeFixed(out, bits, 8);
        break;
    }
    case Type::String: {
        const std::string &text = value.asString();
        out.push_back(TagString);
        writeLength(out, text.size());
        out.insert(out.end(), text.begin(), text.end());
        break;
    }
    case Type::Bytes: {
        const Bytes &bytes = value.asBytes();
        out.push_back(TagBytes);
        writeLength(out, bytes.size());
        out.insert(out.end(), bytes.begin(), bytes.end());
        break;
    }
    case Type::List:
        out.push_back(TagList);
        writeLength(out, value.asList().size());
        for (const Value &element : value.asList()) {
            writeValue(out, element);
        }
        break;
    case Type::Map:
        out.push_back(TagMap);
        writeLength(out, value.asMap().size());
        for (const MapEntry &entry : value.asMap()) {
            writeValue(out, entry.key);
            writeValue(out, entry.value);
        }
        break;
    }
}

// ---- reading ----------------------------------------------------------

bool isValidUtf8(const std::uint8_t *text, std::size_t size)
{
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = text[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t codePoint = 0;
        std::uint32_t minimum = 0;
        if ((lead & 0xe0) == 0xc0) {
            extra = 1;
            codePoint = lead & 0x1f;
            minimum = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2;
            codePoint = lead & 0x0f;
            minimum = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        if (size - i - 1 < extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t next = text[i + k];
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

class Reader
{
public:
    Reader(const std::uint8_t *data, std::size_t size) : _data(data), _size(size) {}

    std::size_t remaining() const { return _size - _pos; }
    bool atEnd() const { return _pos == _size; }

    std::uint8_t byte()
    {
        if (remaining() < 1) {
            throw DecodeError("Message ends early");
        }
        return _data[_pos++];
    }

    std::uint64_t fixed(int size)
    {
        if (remaining() < static_cast<std::size_t>(size)) {
            throw DecodeError("Message ends early");
        }
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i) {
            value |= static_cast<std::uint64_t>(_data[_pos + static_cast<std::size_t>(i)]) << (8 * i);
        }
        _pos += static_cast<std::size_t>(size);
        return value;
    }

    // A length that is at most what remains divided by the smallest size
    // of one item, so nothing is ever allocated for data that is not there.
    std::size_t length(std::size_t minimumItemSize)
    {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            if (shift > 63) {
                throw DecodeError("Length is too long");
            }
            const std::uint8_t next = byte();
            const std::uint64_t group = next & 0x7f;
            if (shift == 63 && group > 0) {
                throw DecodeError("Length is too large");
            }
            value |= group << shift;
            if ((next & 0x80) == 0) {
                if (next == 0 && shift > 0) {
                    throw DecodeError("Length is not in its shortest form");
                }
                break;
            }
        }
        if (value > remaining() / minimumItemSize) {
            throw DecodeError("Length exceeds the message");
        }
        return static_cast<std::size_t>(value);
    }

    const std::uint8_t *take(std::size_t size)
    {
        // length() has already checked that size bytes remain.
        const std::uint8_t *start = _data + _pos;
        _pos += size;
        return start;
    }

    Value value(int depth)
    {
        if (depth > kMaxDepth) {
            throw DecodeError("Values are nested too deeply");
        }
        const std::uint8_t tag = byte();
        switch (tag) {
        case TagNull:
            return Value();
        case TagTrue:
            return Value(true);
        case TagFalse:
            return Value(false);
        case TagInt32:
            return Value(static_cast<std::int32_t>(static_cast<std::uint32_t>(fixed(4))));
        case TagInt64:
            return Value(static_cast<std::int64_t>(fixed(8)));
        case TagDouble: {
            const std::uint64_t bits = fixed(8);
            double number = 0;
            std::memcpy(&number, &bits, sizeof number);
            return Value(number);
        }
        case TagString: {
            const std::size_t size = length(1);
            const std::uint8_t *text = take(size);
            if (!isValidUtf8(text, size)) {
                throw DecodeError("String is not valid UTF-8");
            }
            return Value(std::string(reinterpret_cast<const char *>(text), size));
        }
        case TagBytes: {
            const std::size_t size = length(1);
            const std::uint8_t *bytes = take(size);
            return Value(Bytes(bytes, bytes + size));
        }
        case TagList: {
            const std::size_t count = length(1);
            // No reserve(count): a count is only a claim. Growing as elements
            // actually decode keeps memory proportional to the input even
            // when every level of a deep nest claims the whole rest.
            List list;
            for (std::size_t i = 0; i < count; ++i) {
                list.push_back(value(depth + 1));
            }
            return Value(std::move(list));
        }
        case TagMap: {
            const std::size_t count = length(2);
            Map map;
            // The wire form of a value is unique, so a repeated key is a
            // repeated run of key bytes.
            std::unordered_set<std::string_view> keys;
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t keyStart = _pos;
                Value key = value(depth + 1);
                const std::string_view keyBytes(reinterpret_cast<const char *>(_data + keyStart), _pos - keyStart);
                if (!keys.insert(keyBytes).second) {
                    throw DecodeError("Map repeats a key");
                }
                Value item = value(depth + 1);
                map.push_back(MapEntry{std::move(key), std::move(item)});
            }
            return Value(std::move(map));
        }
        default:
            throw DecodeError("Unknown value tag " + std::to_string(tag));
        }
    }

    void expectEnd() const
    {
        if (!atEnd()) {
            throw DecodeError("Unexpected bytes after the message");
        }
    }

private:
    const std::uint8_t *_data;
    std::size_t _size;
    std::size_t _pos = 0;
};

} // namespace

const char *typeName(Type type)
{
    switch (type) {
    case Type::Null:
        return "null";
    case Type::Bool:
        return "bool";
    case Type::Int32:
        return "int32";
    case Type::Int64:
        return "int64";
    case Type::Double:
        return "double";
    case Type::String:
        return "string";
    case Type::Bytes:
        return "bytes";
    case Type::List:
        return "list";
    case Type::Map:
        return "map";
    }
    return "unknown";
}

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool value) : _data(value) {}
Value::Value(std::int32_t value) : _data(value) {}
Value::Value(std::int64_t value) : _data(value) {}
Value::Value(double value) : _data(value) {}
Value::Value(std::string value) : _data(std::move(value)) {}
Value::Value(const char *value) : _data(std::string(value)) {}
Value::Value(Bytes value) : _data(std::move(value)) {}
Value::Value(List value) : _data(std::move(value)) {}
Value::Value(Map value) : _data(std::move(value)) {}
Value::Value(const Value &other) = default;
Value::Value(Value &&other) noexcept = default;
Value &Value::operator=(const Value &other) = default;
Value &Value::operator=(Value &&other) noexcept = default;
Value::~Value() = default;

std::int64_t Value::asInteger() const
{
    if (type() == Type::Int32) {
        return asInt32();
    }
    return std::get<std::int64_t>(_data);
}

const Value *Value::find(std::string_view key) const
{
    if (type() != Type::Map) {
        return nullptr;
    }
    for (const MapEntry &entry : asMap()) {
        if (entry.key.type() == Type::String && entry.key.asString() == key) {
            return &entry.value;
        }
    }
    return nullptr;
}

bool Value::operator==(const Value &other) const
{
    return _data == other._data;
}

Bytes encodeValue(const Value &value)
{
    Bytes out;
    writeValue(out, value);
    return out;
}

Value decodeValue(const std::uint8_t *data, std::size_t size)
{
    Reader reader(data, size);
    Value value = reader.value(0);
    reader.expectEnd();
    return value;
}

Bytes encodeMethodCall(const MethodCall &call)
{
    Bytes out;
    writeValue(out, Value(call.method));
    writeValue(out, call.arguments);
    return out;
}

MethodCall decodeMethodCall(const std::uint8_t *data, std::size_t size)
{
    Reader reader(data, size);
    Value method = reader.value(0);
    if (method.type() != Type::String) {
        throw DecodeError("Method name is not a string");
    }
    Value arguments = reader.value(0);
    reader.expectEnd();
    return MethodCall{method.asString(), std::move(arguments)};
}

Reply Reply::success(Value result)
{
    Reply reply;
    reply.kind = Kind::Success;
    reply.result = std::move(result);
    return reply;
}

Reply Reply::error(std::string code, std::optional<std::string> message, Value details)
{
    Reply reply;
    reply.kind = Kind::Error;
    reply.errorCode = std::move(code);
    reply.errorMessage = std::move(message);
    reply.errorDetails = std::move(details);
    return reply;
}

Reply Reply::notImplemented()
{
    return Reply();
}

Bytes encodeReply(const Reply &reply)
{
    Bytes out;
    switch (reply.kind) {
    case Reply::Kind::Success:
        out.push_back(KindSuccess);
        writeValue(out, reply.result);
        break;
    case Reply::Kind::Error:
        out.push_back(KindError);
        writeValue(out, Value(reply.errorCode));
        writeValue(out, reply.errorMessage ? Value(*reply.errorMessage) : Value());
        writeValue(out, reply.errorDetails);
        break;
    case Reply::Kind::NotImplemented:
        out.push_back(KindNotImplemented);
        break;
    }
    return out;
}

Reply decodeReply(const std::uint8_t *data, std::size_t size)
{
    Reader reader(data, size);
    Reply reply;
    switch (reader.byte()) {
    case KindSuccess:
        reply.kind = Reply::Kind::Success;
        reply.result = reader.value(0);
        break;
    case KindError: {
        reply.kind = Reply::Kind::Error;
        Value code = reader.value(0);
        if (code.type() != Type::String) {
            throw DecodeError("Error code is not a string");
        }
        reply.errorCode = code.asString();
        Value message = reader.value(0);
        if (message.type() == Type::String) {
            reply.errorMessage = message.asString();
        } else if (!message.isNull()) {
            throw DecodeError("Error message is neither a string nor null");
        }
        reply.errorDetails = reader.value(0);
        break;
    }
    case KindNotImplemented:
        reply.kind = Reply::Kind::NotImplemented;
        break;
    default:
        throw DecodeError("Unknown reply kind");
    }
    reader.expectEnd();
    return reply;
}

} // namespace codec
