#pragma once
// Whether a test can play "another computer". On Linux the secrets key is derived from the
// machine identity, which a test may swap for a while; on Windows secrets are protected by the
// system in machine scope, bound to the real computer, so there is nothing to swap.

namespace vorta::testutil {

#if defined(_WIN32)
inline constexpr bool kCanPlayAnotherComputer = false;
#else
inline constexpr bool kCanPlayAnotherComputer = true;
#endif

inline constexpr const char* kNoAnotherComputerHere =
    "the secrets protection is bound to this computer by the system; no other computer to play";

}  // namespace vorta::testutil
