#pragma once

// The account's picture: its initials in white on a colour of its own,
// drawn as a 96x96 PNG with a small bitmap font, so the service needs no
// graphics library.

#include <string>

namespace varnu::service {

// Up to two initials in capital Latin letters or digits: the first letters
// of the first and last word of the name (accented Latin letters lose their
// accent), "?" for a letter the font does not have, and the e-mail's first
// letter when the name has none.
std::string avatarInitials(const std::string &name, const std::string &email);

// The PNG bytes of the picture for this account.
std::string avatarPng(const std::string &name, const std::string &email);

} // namespace varnu::service
