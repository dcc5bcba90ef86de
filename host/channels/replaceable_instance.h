#pragma once

#include <memory>
#include <stdexcept>
#include <string>

// The process-wide implementation of a platform interface: made as Default
// on first use, replaceable by any implementation of the interface (tests
// put theirs in its place).
template<class Platform, class Default>
class ReplaceableInstance
{
public:
    static std::shared_ptr<Platform> shared()
    {
        std::shared_ptr<Platform> &current = slot();
        if (!current) {
            current = std::make_shared<Default>();
        }
        return current;
    }

    static void replace(std::shared_ptr<Platform> platform, const char *what)
    {
        if (!platform) {
            throw std::invalid_argument(std::string("The ") + what + " platform instance cannot be null");
        }
        slot() = std::move(platform);
    }

private:
    static std::shared_ptr<Platform> &slot()
    {
        static std::shared_ptr<Platform> current;
        return current;
    }
};
