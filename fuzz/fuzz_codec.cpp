// libFuzzer target for the method codec's decoders. Any input must either
// decode or be rejected with DecodeError; whatever decodes must encode again
// to the very same bytes (the wire form of a value is unique).

#include "host/channels/standard_codec.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        const codec::Value value = codec::decodeValue(data, size);
        const codec::Bytes again = codec::encodeValue(value);
        if (again != codec::Bytes(data, data + size)) {
            std::abort();
        }
    } catch (const codec::DecodeError &) {
    }
    try {
        const codec::MethodCall call = codec::decodeMethodCall(data, size);
        if (codec::encodeMethodCall(call) != codec::Bytes(data, data + size)) {
            std::abort();
        }
    } catch (const codec::DecodeError &) {
    }
    try {
        const codec::Reply reply = codec::decodeReply(data, size);
        if (codec::encodeReply(reply) != codec::Bytes(data, data + size)) {
            std::abort();
        }
    } catch (const codec::DecodeError &) {
    }
    return 0;
}
