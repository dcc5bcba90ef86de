#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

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

    // Installs a new Impl made from the arguments and returns it; the
    // facility owns it from then on.
    template<class Impl, class... Args>
    static Impl *install(Args &&...args)
    {
        auto implementation = std::make_unique<Impl>(std::forward<Args>(args)...);
        Impl *installed = implementation.get();
        set(std::move(implementation));
        return installed;
    }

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
