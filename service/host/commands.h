#pragma once

// The commands of varnu-service: serve, add-user, list-users, disable-user.

#include "service/core/settings.h"
#include "service/store/store.h"

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace varnu::service {

// Creates the state folder owner-only (or makes an existing one so).
void prepareStateFolder(const std::filesystem::path &folder);
// The 32-byte signing key in DIR/signing.key, made on the first start.
std::string loadOrCreateSigningKey(const std::filesystem::path &folder);
// The keys the service signs with: those of --signing-key (the first signs),
// or DIR/signing.key.
std::vector<std::string> signingKeys(const Settings &settings);
// The database of the settings: PostgreSQL for --database, otherwise the
// SQLite file in the state folder.
std::unique_ptr<Store> openStore(const Settings &settings, int connections);

// Each returns the process's exit code; failures are printed to err.
int serve(const Settings &settings, std::ostream &out, std::ostream &err);
int addUser(const Settings &settings, std::istream &in, std::ostream &out, std::ostream &err);
int listUsers(const Settings &settings, std::ostream &out, std::ostream &err);
int disableUser(const Settings &settings, std::ostream &out, std::ostream &err);

} // namespace varnu::service
