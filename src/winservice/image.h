#pragma once

#include <string_view>

namespace vorta::winservice {

// The NSSM executable image held by this build (empty where there are no Windows services).
std::string_view NSSMImage();

}  // namespace vorta::winservice
