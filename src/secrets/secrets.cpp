/*
 * Puts the empty-input rule, error prefixes and a text form on top of the platform's
 * protectForMachine and unprotectForMachine. Unwrap hides a failure by returning its input, while
 * UnwrapString goes through unwrapStrict, so a marked value that cannot be opened is an error and
 * is not mistaken for plain text.
 */
#include "secrets/secrets.h"

#include "base/base64.h"
#include "secrets/machine_protect.h"

namespace vorta::secrets {

Result<std::string> Wrap(std::string_view data) {
  if (data.empty()) return std::string();
  auto blob = protectForMachine(data);
  if (blob.has_error()) return Error::Wrap("secrets: CryptProtectData", blob.error());
  return std::move(*blob);
}

Result<std::string> unwrapStrict(std::string_view blob) {
  if (blob.empty()) return std::string();
  auto plain = unprotectForMachine(blob);
  if (plain.has_error()) return Error::Wrap("secrets: CryptUnprotectData", plain.error());
  return std::move(*plain);
}

std::string Unwrap(std::string_view data) {
  if (data.empty()) return std::string();
  auto plain = unprotectForMachine(data);
  // The caller cannot tell this copy from unwrapped content and must validate what it gets.
  if (plain.has_error()) return std::string(data);
  return std::move(*plain);
}

Result<std::string> WrapString(std::string_view value) {
  if (value.empty()) return std::string();
  auto blob = Wrap(value);
  if (blob.has_error()) return blob.error();
  return std::string(kStringPrefix) + Base64Encode(*blob);
}

Result<std::string> UnwrapString(std::string_view text) {
  // substr stops at the end of the text, so one shorter than the prefix compares unequal instead
  // of throwing.
  if (text.substr(0, kStringPrefix.size()) != kStringPrefix) return std::string(text);
  auto blob = Base64Decode(text.substr(kStringPrefix.size()));
  if (blob.has_error()) {
    return Error::Wrap("secrets: " + std::string(kStringPrefix) + " value is not valid base64",
                       blob.error());
  }
  return unwrapStrict(*blob);
}

}  // namespace vorta::secrets
