#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

// One replaceable, process-wide implementation of a platform interface.
// Start-up registers the real backends; tests put fakes in their place.
//
// The holder shares ownership of the implementation. Replacing or resetting
// it only drops the holder's own reference: whoever took shared() keeps the
// old implementation alive until it lets go, so a coroutine suspended in it
// resumes into a live object. get() is for synchronous use; code that
// awaits while it uses an implementation holds shared() across the await.
//
// An interface may name a default implementation by declaring
//     static std::shared_ptr<Interface> makeDefault();
// The default is made on first use when nothing was installed, and made
// afresh on the next use after reset(). An interface without a default
// reports "The <facilityName> facility is not registered" instead.
template<class Interface>
class Facility
{
public:
    static Interface &get() { return *shared(); }

    static std::shared_ptr<Interface> shared()
    {
        std::shared_ptr<Interface> &current = slot();
        if (!current) {
            if constexpr (requires { Interface::makeDefault(); }) {
                current = Interface::makeDefault();
            }
            if (!current) {
                throw std::logic_error(std::string("The ") + Interface::facilityName + " facility is not registered");
            }
        }
        return current;
    }

    // Whether an implementation is installed now (a default not made yet
    // does not count).
    static bool isRegistered() { return slot() != nullptr; }

    // Installs a new Impl made from the arguments and returns it; the
    // facility shares its ownership from then on.
    template<class Impl, class... Args>
    static Impl *install(Args &&...args)
    {
        auto implementation = std::make_shared<Impl>(std::forward<Args>(args)...);
        set(implementation);
        return implementation.get();
    }

    // Installs an implementation and returns the one it replaces (null when
    // there was none). Installing nothing is the same as reset().
    static std::shared_ptr<Interface> set(std::shared_ptr<Interface> implementation)
    {
        std::swap(slot(), implementation);
        return implementation;
    }

    // Drops the current implementation, so that a test starts from a fresh
    // state: the next use makes a new default, or reports the facility as
    // not registered when the interface has none.
    static void reset() { slot().reset(); }

private:
    static std::shared_ptr<Interface> &slot()
    {
        static std::shared_ptr<Interface> current;
        return current;
    }
};
