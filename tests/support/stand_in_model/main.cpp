// stand-in-model: an OpenAI-compatible model server for tests and
// benchmarks (see stand_in_model.h).
//   stand-in-model --listen 127.0.0.1:0 [--record FILE] [--delay-ms N]
//                  [--fail-status N] [--reply TEXT] [--models a,b]
// Prints "stand-in model listening on http://127.0.0.1:PORT" when ready.
#include "stand_in_model.h"

#include "service/net/http_server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

int usage(const char *problem)
{
    std::fprintf(stderr,
                 "stand-in-model: %s\n"
                 "usage: stand-in-model --listen HOST:PORT [--record FILE] [--delay-ms N] [--fail-status N]\n"
                 "                      [--reply TEXT] [--models a,b]\n",
                 problem);
    return 2;
}

bool parseInt(const std::string &text, int &value)
{
    try {
        std::size_t used = 0;
        value = std::stoi(text, &used);
        return used == text.size() && value >= 0;
    } catch (const std::exception &) {
        return false;
    }
}

volatile std::sig_atomic_t stopRequested = 0;

} // namespace

int main(int argc, char **argv)
{
    varnu::testing::StandInModel::Options options;
    bool listenGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            usage("an OpenAI-compatible stand-in model server");
            return 0;
        }
        if (i + 1 >= argc) {
            return usage(("missing value for " + flag).c_str());
        }
        const std::string value = argv[++i];
        if (flag == "--listen") {
            const auto colon = value.rfind(':');
            int port = 0;
            if (colon == std::string::npos || !parseInt(value.substr(colon + 1), port) || port > 65535) {
                return usage("--listen needs HOST:PORT");
            }
            options.host = value.substr(0, colon);
            options.port = static_cast<unsigned short>(port);
            listenGiven = true;
        } else if (flag == "--record") {
            options.recordFile = value;
        } else if (flag == "--delay-ms") {
            if (!parseInt(value, options.behaviour.delayMs)) {
                return usage("--delay-ms needs a number");
            }
        } else if (flag == "--fail-status") {
            if (!parseInt(value, options.behaviour.failStatus) || options.behaviour.failStatus > 599) {
                return usage("--fail-status needs an HTTP status");
            }
        } else if (flag == "--reply") {
            options.behaviour.reply = value;
        } else if (flag == "--models") {
            options.models.clear();
            std::size_t start = 0;
            while (start <= value.size()) {
                const auto comma = value.find(',', start);
                const std::string name = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (!name.empty()) {
                    options.models.push_back(name);
                }
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
        } else {
            return usage(("unknown flag " + flag).c_str());
        }
    }
    if (!listenGiven) {
        return usage("--listen HOST:PORT is required");
    }

    varnu::service::raiseOpenFileLimit();
    varnu::testing::StandInModel model(options);
    try {
        model.start();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "stand-in-model: %s\n", error.what());
        return 1;
    }
    std::printf("stand-in model listening on http://%s:%u\n", options.host.c_str(), static_cast<unsigned>(model.port()));
    std::fflush(stdout);

    std::signal(SIGINT, [](int) { stopRequested = 1; });
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    sigset_t none;
    sigemptyset(&none);
    while (!stopRequested) {
        sigsuspend(&none);
    }
    model.stop();
    return 0;
}
