#pragma once

// The commands of varnu-service: serve, add-user, list-users, disable-user.

#include "service/core/settings.h"

#include <filesystem>
#include <iosfwd>
#include <string>

namespace varnu::service {

// Creates the state folder owner-only (or makes an existing one so).
void prepareStateFolder(const std::filesystem::path &folder);
// The 32-byte signing key in DIR/signing.key, made on the first start.
std::string loadOrCreateSigningKey(const std::filesystem::path &folder);

// Each returns the process's exit code; failures are printed to err.
int serve(const Settings &settings, std::ostream &out, std::ostream &err);
int addUser(const Settings &settings, std::istream &in, std::ostream &out, std::ostream &err);
int listUsers(const Settings &settings, std::ostream &out, std::ostream &err);
int disableUser(const Settings &settings, std::ostream &out, std::ostream &err);

} // namespace varnu::service
