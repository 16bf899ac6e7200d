/*
 * Turns the output of a failed signing run into an error whose message starts with a class word.
 * mapSignError lower-cases the text and walks kClasses from the top until a substring matches;
 * without a match it wraps the run error as sign_failed. isCertNotFound later recognises its class
 * from the message text alone.
 */
#include "chz/sign_errors.h"

#include <initializer_list>
#include <string>

#include "base/text.h"
#include "base/utf8.h"

namespace vorta::chz {

namespace {

struct SignErrorClass {
  const char* word;
  std::initializer_list<const char*> substrings;
};

// Order decides when a text fits two classes: "unknown command" together with "no certificate"
// gives bad_csptest_args. Substrings must be written in lower case, or they can't match the
// lowered text.
const SignErrorClass kClasses[] = {
    {"bad_csptest_args", {"useless positional arguments", "unknown argument", "unknown command"}},
    {"cert_not_found",
     {"no certificate", "сертификат не найден", "certificate not found", "cannot find user certificate",
      "cannot find machine certificate", "certfindcertificateinstore", "0x80092004"}},
    {"token_not_plugged",
     {"no smart card", "device not found", "контейнер не найден", "ключ не найден", "smart card not present"}},
    {"pin_required",
     {"wrong pin", "wrong password", "неверный пин", "неверный пароль", "pin incorrect", "container is locked",
      "контейнер заблокирован", "errorcode: 0x80090010", "errorcode: 0x8010002e"}},
};

}  // namespace

Error mapSignError(const Error& runErr, std::string_view text) {
  const std::string lower = ToLower(text);
  for (const auto& cls : kClasses) {
    for (const char* s : cls.substrings) {
      // The original spelling is kept: "Wrong PIN" matches "wrong pin" and yields "pin_required:
      // Wrong PIN".
      if (lower.find(s) != std::string::npos) return Error::New(std::string(cls.word) + ": " + std::string(text));
    }
  }
  return Error::Wrapped("sign_failed: " + runErr.Message() + " (stderr: " + std::string(text) + ")", runErr);
}

bool isCertNotFound(const Error& err) { return err.Message().find("cert_not_found") != std::string::npos; }

}  // namespace vorta::chz
