// Writes a small seed corpus for fuzz_codec: one file per well-formed
// message of each kind.

#include "host/channels/standard_codec.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];

    codec::Map grabbed;
    grabbed.push_back({codec::Value("width"), codec::Value(std::int64_t(1920))});
    grabbed.push_back({codec::Value("height"), codec::Value(std::int64_t(1080))});
    grabbed.push_back({codec::Value("pngBytes"), codec::Value(codec::Bytes{0x89, 'P', 'N', 'G'})});
    codec::List mixed = {codec::Value(), codec::Value(true), codec::Value(false), codec::Value(std::int32_t(-7)),
                         codec::Value(2.5), codec::Value("Vārnu ✓"), codec::Value(codec::List{codec::Value(1.0)})};

    const std::vector<codec::Bytes> seeds = {
        codec::encodeValue(codec::Value()),
        codec::encodeValue(codec::Value(grabbed)),
        codec::encodeValue(codec::Value(mixed)),
        codec::encodeValue(codec::Value(std::string(300, 'x'))),
        codec::encodeMethodCall({"blockScreenshots", codec::Value()}),
        codec::encodeMethodCall({"grabScreen", codec::Value(grabbed)}),
        codec::encodeReply(codec::Reply::success(codec::Value(true))),
        codec::encodeReply(codec::Reply::success(codec::Value(grabbed))),
        codec::encodeReply(codec::Reply::error("code", std::string("message"), codec::Value(mixed))),
        codec::encodeReply(codec::Reply::notImplemented()),
    };
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = folder + "/seed-" + std::to_string(i);
        std::FILE *file = std::fopen(path.c_str(), "wb");
        if (!file) {
            std::perror(path.c_str());
            return 1;
        }
        std::fwrite(seeds[i].data(), 1, seeds[i].size(), file);
        std::fclose(file);
    }
    return 0;
}
