#include "chz/codes.h"

namespace vorta::chz {

const Error ErrCertTKRejected = Error::Sentinel("codes/check: 401 — CertTK недействителен");
const Error ErrEmergency =
    Error::Sentinel("codes/check: 203 — аварийная ситуация, проверки приостановлены");

}  // namespace vorta::chz
