#pragma once

#include <memory>
#include <stdexcept>
#include <string>

// One replaceable, process-wide implementation of a platform facility.
// Start-up registers the real backends; tests put fakes in their place.
template<class Interface>
class Facility
{
public:
    static Interface &get()
    {
        if (!slot()) {
            throw std::logic_error(std::string("The ") + Interface::facilityName + " facility is not registered");
        }
        return *slot();
    }

    static bool isRegistered() { return slot() != nullptr; }

    // Installs an implementation and returns the one it replaces.
    static std::unique_ptr<Interface> set(std::unique_ptr<Interface> implementation)
    {
        std::swap(slot(), implementation);
        return implementation;
    }

private:
    static std::unique_ptr<Interface> &slot()
    {
        static std::unique_ptr<Interface> current;
        return current;
    }
};
