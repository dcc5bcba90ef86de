#pragma once

// The method codec shared by the program and its native plug-ins.
//
// Plain standard C++ on purpose: the same source is compiled into the
// program, into the Windows plug-in (mingw-w64) and into the fuzz target.
//
// Wire format
// ===========
// All integers are little-endian. A "length" is an unsigned LEB128 varint
// (7 bits per byte, low group first, high bit set on every byte but the
// last, at most 10 bytes, value below 2^63, and no redundant trailing zero
// groups).
//
// Value: one tag byte, then the payload.
//   0x00 null
//   0x01 true
//   0x02 false
//   0x03 int32   4 bytes, two's complement
//   0x04 int64   8 bytes, two's complement
//   0x05 double  8 bytes, IEEE 754 binary64
//   0x06 string  length, then that many bytes of UTF-8 (checked on decode)
//   0x07 bytes   length, then that many bytes
//   0x08 list    length = element count, then the elements (values)
//   0x09 map     length = entry count, then key value, value value per entry
//                (keys are any value; entries keep their order; a key
//                whose wire bytes repeat an earlier key's is rejected on
//                decode)
//
// Method call: the method name as a string value (tag 0x06), then the
// arguments as one value. Nothing may follow.
//
// Reply envelope: one kind byte, then the kind's payload. Nothing may follow.
//   0x00 success          the result value
//   0x01 error            code (string value), message (string or null
//                         value), details (any value)
//   0x02 not implemented  nothing
//
// Decoding trusts nothing: every length and count is checked against the
// bytes that remain before anything is allocated (each element takes at
// least one byte), nesting is limited to kMaxDepth, memory grows only with
// the elements actually decoded (never with a claimed count), and any byte
// string either decodes or is rejected with DecodeError.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace codec {

using Bytes = std::vector<std::uint8_t>;

class Value;
using List = std::vector<Value>;
struct MapEntry;
using Map = std::vector<MapEntry>;

enum class Type { Null, Bool, Int32, Int64, Double, String, Bytes, List, Map };

// Name of a type for error messages ("int32", "string", ...).
const char *typeName(Type type);

// A variant value as the codec carries it.
class Value
{
public:
    // Constructors and special members are defined out of line, where
    // MapEntry is complete.
    Value();
    Value(std::nullptr_t);
    Value(bool value);
    Value(std::int32_t value);
    Value(std::int64_t value);
    Value(double value);
    Value(std::string value);
    Value(const char *value);
    Value(Bytes value);
    Value(List value);
    Value(Map value);
    Value(const Value &other);
    Value(Value &&other) noexcept;
    Value &operator=(const Value &other);
    Value &operator=(Value &&other) noexcept;
    ~Value();

    Type type() const { return static_cast<Type>(_data.index()); }
    bool isNull() const { return type() == Type::Null; }
    // True for both integer widths.
    bool isInteger() const { return type() == Type::Int32 || type() == Type::Int64; }

    // Typed access; each throws std::bad_variant_access on another type.
    bool asBool() const { return std::get<bool>(_data); }
    std::int32_t asInt32() const { return std::get<std::int32_t>(_data); }
    // Either integer width, widened.
    std::int64_t asInteger() const;
    double asDouble() const { return std::get<double>(_data); }
    const std::string &asString() const { return std::get<std::string>(_data); }
    const Bytes &asBytes() const { return std::get<Bytes>(_data); }
    Bytes &asBytes() { return std::get<Bytes>(_data); }
    const List &asList() const { return std::get<List>(_data); }
    List &asList() { return std::get<List>(_data); }
    const Map &asMap() const { return std::get<Map>(_data); }
    Map &asMap() { return std::get<Map>(_data); }

    // In a map value, the value under the string key, or null when the
    // key is absent (or this is not a map).
    const Value *find(std::string_view key) const;

    bool operator==(const Value &other) const;
    bool operator!=(const Value &other) const { return !(*this == other); }

private:
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, Bytes, List, Map> _data;
};

struct MapEntry
{
    Value key;
    Value value;
    bool operator==(const MapEntry &other) const { return key == other.key && value == other.value; }
};

// Any input the codec cannot decode.
class DecodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

constexpr int kMaxDepth = 64;

Bytes encodeValue(const Value &value);
// Decodes exactly one value that fills the whole input.
Value decodeValue(const std::uint8_t *data, std::size_t size);
inline Value decodeValue(const Bytes &bytes) { return decodeValue(bytes.data(), bytes.size()); }

struct MethodCall
{
    std::string method;
    Value arguments;
};

Bytes encodeMethodCall(const MethodCall &call);
MethodCall decodeMethodCall(const std::uint8_t *data, std::size_t size);
inline MethodCall decodeMethodCall(const Bytes &bytes) { return decodeMethodCall(bytes.data(), bytes.size()); }

// One reply to a method call.
struct Reply
{
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    Value result;                        // success
    std::string errorCode;               // error
    std::optional<std::string> errorMessage; // error
    Value errorDetails;                  // error

    static Reply success(Value result);
    static Reply error(std::string code, std::optional<std::string> message = std::nullopt, Value details = {});
    static Reply notImplemented();
};

Bytes encodeReply(const Reply &reply);
Reply decodeReply(const std::uint8_t *data, std::size_t size);
inline Reply decodeReply(const Bytes &bytes) { return decodeReply(bytes.data(), bytes.size()); }

} // namespace codec
