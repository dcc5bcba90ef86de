// libFuzzer target for the loopback listener's request reader. Any bytes,
// in any pieces, must end in one of its three states without a fault; the
// outcome must not depend on how the bytes were cut into pieces; a
// complete head always has a method and a path; and a refused head always
// says why. Small limits let the fuzzer reach them with short inputs.

#include "host/network/loopback_request.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

struct Outcome
{
    LoopbackRequestReader::Status status;
    LoopbackRequest request;
};

Outcome readInPieces(std::string_view bytes, std::size_t lineLimit, std::size_t blockLimit, std::uint8_t cut)
{
    LoopbackRequestReader reader(lineLimit, blockLimit);
    const std::size_t piece = cut == 0 ? bytes.size() + 1 : cut;
    while (!bytes.empty()) {
        const std::size_t take = piece < bytes.size() ? piece : bytes.size();
        reader.feed(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    if (reader.status() == LoopbackRequestReader::Status::Bad && reader.error().empty()) {
        std::abort();
    }
    return {reader.status(), reader.request()};
}

bool same(const Outcome &a, const Outcome &b)
{
    if (a.status != b.status) {
        return false;
    }
    if (a.status != LoopbackRequestReader::Status::Complete) {
        return true;
    }
    return a.request.method == b.request.method && a.request.target == b.request.target &&
        a.request.path == b.request.path && a.request.query == b.request.query;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    // The first byte picks the piece size; the rest is what the peer sent.
    const std::uint8_t cut = data[0];
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    for (const auto &[line, block] : {std::pair<std::size_t, std::size_t>{LoopbackRequestReader::maxRequestLine,
                                                                          LoopbackRequestReader::maxHeaderBlock},
                                      std::pair<std::size_t, std::size_t>{40, 64}}) {
        const Outcome whole = readInPieces(bytes, line, block, 0);
        const Outcome pieces = readInPieces(bytes, line, block, cut);
        if (!same(whole, pieces)) {
            std::abort();
        }
        if (whole.status == LoopbackRequestReader::Status::Complete &&
            (whole.request.method.empty() || whole.request.path.empty() || whole.request.target.size() > line)) {
            std::abort();
        }
        (void)whole.request.queryValue("token");
        (void)whole.request.description();
    }
    return 0;
}
