#pragma once

#include <QObject>
#include <QString>

#include <optional>

// The identifier of the message whose reply is being typed out, or none.
// One process-wide holder: the conversation store sets and clears it, the
// typing views watch it and clear it.
//
// Listeners connect to changed() (directly, with a context object, so a view
// that goes away is unregistered with it). Assigning the held value does
// nothing; a different value is stored and then every listener is called
// synchronously in the order it connected. A listener may assign again: that
// nested assignment calls every listener before the outer round goes on, and
// the rest of the outer round then sees the newest value.
class CurrentTypingId : public QObject
{
    Q_OBJECT

public:
    static CurrentTypingId &instance();

    std::optional<QString> value() const { return _value; }
    void setValue(std::optional<QString> value);
    void clear() { setValue(std::nullopt); }

Q_SIGNALS:
    void changed();

private:
    CurrentTypingId() = default;

    std::optional<QString> _value;
};

extern CurrentTypingId &currentTypingId;
