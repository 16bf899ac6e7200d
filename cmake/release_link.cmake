# VORTA_RELEASE_LINK: the binary that ships. OpenSSL, yaml-cpp, RE2, Expat and the C++ runtime are
# linked in from their static archives and unused sections are dropped, so the executable needs
# nothing on the shop's computer but glibc, and maps less memory than the shared libraries would.
# Off by default: every object is compiled into its own sections and the links take longer.
#
# Included before the find_package calls (it makes them find the static archives);
# vorta_release_link_fixups() runs after them for the packages whose CMake files name the
# shared library outright.
option(VORTA_RELEASE_LINK "Link the libraries and the C++ runtime statically and drop unused sections (the shipped build)" OFF)

if(VORTA_RELEASE_LINK)
  if(VORTA_SANITIZE OR VORTA_FUZZ)
    message(FATAL_ERROR "VORTA_RELEASE_LINK is for the shipped build, not with VORTA_SANITIZE or VORTA_FUZZ")
  endif()
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-static-libstdc++ -static-libgcc LINKER:--gc-sections LINKER:--as-needed)
endif()

function(vorta_release_link_fixups)
  if(NOT VORTA_RELEASE_LINK)
    return()
  endif()
  find_library(VORTA_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION "${VORTA_YAML_CPP_ARCHIVE}"
    IMPORTED_LOCATION_NONE "${VORTA_YAML_CPP_ARCHIVE}"
    IMPORTED_SONAME_NONE "")
endfunction()
