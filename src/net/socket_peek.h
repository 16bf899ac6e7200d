#pragma once
// A look at a connected socket without taking anything from it and without blocking.

#include <cstdint>

namespace vorta::net {

enum class PeekResult {
  Data,    // at least one byte waits to be read
  Closed,  // the peer closed its side
  Empty,   // nothing yet
  Failed,  // the connection is broken
};

PeekResult PeekSocket(std::intptr_t socket);

}  // namespace vorta::net
