/*
 * Fills a string from OpenSSL's generator and reports a failure with OpenSSL's own error text.
 */
#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace vorta {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes its count as an int, so a larger n would not survive the cast.
  if (n > static_cast<std::size_t>(INT_MAX)) return Error::New("random: too many bytes asked for");
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error::New(std::string("random: ") + buf);
  }
  return out;
}

}  // namespace vorta
