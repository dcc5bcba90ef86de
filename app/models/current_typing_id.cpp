#include "app/models/current_typing_id.h"

CurrentTypingId &CurrentTypingId::instance()
{
    static CurrentTypingId *const holder = new CurrentTypingId();
    return *holder;
}

CurrentTypingId &currentTypingId = CurrentTypingId::instance();

void CurrentTypingId::setValue(std::optional<QString> value)
{
    if (value == _value) {
        return;
    }
    _value = std::move(value);
    Q_EMIT changed();
}
