#pragma once

#include "app/components/avatar_circle.h"

// Lets tests check the initials drawn for a name without a circle.
class AvatarCircleTestAccess
{
public:
    static QString buildInitials(const QString &name) { return AvatarCircle::_buildInitials(name); }
};
