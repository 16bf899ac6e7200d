// The secret fields of the configuration and their wrapping on save / unwrapping on load.

#include <array>
#include <utility>

#include "config/internal.h"
#include "secrets/secrets.h"

namespace vorta::config {

const Error ErrCoreCredentials = Error::Sentinel(
    "config: the agent's core credentials cannot be decrypted on this computer because their "
    "protection is bound to the machine they were saved on");

namespace {

// In this order; the session token comes first because it decides whether loading goes on.
std::array<std::string*, 8> secretFields(Config& c) {
  return {&c.session.token,        &c.chestnyznak.bearer,   &c.chestnyznak.relay_key,
          &c.chestnyznak.cert_tk,  &c.cloud_chz.auth_secret, &c.lmchz.username,
          &c.lmchz.password,       &c.local_api.shared_secret};
}

}  // namespace

Result<void> encryptSecrets(Config& cfg) {
  for (std::string* field : secretFields(cfg)) {
    auto wrapped = secrets::WrapString(*field);
    if (wrapped.has_error()) return wrapped.error();
    *field = std::move(*wrapped);
  }
  return {};
}

Result<void> decryptSecrets(Config& cfg) {
  auto fields = secretFields(cfg);
  for (size_t i = 0; i < fields.size(); ++i) {
    auto plain = secrets::UnwrapString(*fields[i]);
    if (plain.has_error()) {
      if (i == 0) return ErrCoreCredentials;
      // Protected elsewhere or damaged: drop it, so the next save leaves the key out and the
      // owning part fetches or asks for the value again.
      fields[i]->clear();
      continue;
    }
    *fields[i] = std::move(*plain);
  }
  return {};
}

}  // namespace vorta::config
