// varnu-service: the Varnu service host. See docs/SERVICE.md and --help.
#include "service/core/settings.h"
#include "service/host/commands.h"

#include <sys/stat.h>

#include <exception>
#include <iostream>

int main(int argc, char **argv)
{
    using namespace varnu::service;
    // Everything the service writes is for its owner only.
    ::umask(077);
    Settings settings;
    try {
        settings = parseSettings(argc, argv);
    } catch (const UsageError &error) {
        std::cerr << "varnu-service: " << error.what() << "\n(varnu-service --help lists the commands and options)\n";
        return 2;
    }
    try {
        switch (settings.command) {
        case Command::help: std::cout << helpText(); return 0;
        case Command::serve: return serve(settings, std::cout, std::cerr);
        case Command::addUser: return addUser(settings, std::cin, std::cout, std::cerr);
        case Command::listUsers: return listUsers(settings, std::cout, std::cerr);
        case Command::disableUser: return disableUser(settings, std::cout, std::cerr);
        }
    } catch (const std::exception &error) {
        std::cerr << "varnu-service: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
