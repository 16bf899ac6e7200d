// Builds without an embedded NSSM image (every build for a platform without Windows services).
#if !defined(VORTA_HAVE_NSSM_IMAGE)

#include "winservice/image.h"

namespace vorta::winservice {

std::string_view NSSMImage() { return {}; }

}  // namespace vorta::winservice

#endif
