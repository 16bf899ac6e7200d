#pragma once
// Machine-bound protection of data at rest. A blob wrapped on this computer can be unwrapped by
// any account on the same computer and by no other one. Two layers:
//  - bytes: Wrap / Unwrap, for whole store files and queued payloads;
//  - configuration values: WrapString / UnwrapString, text "enc:v1:" + standard base64 of a blob.
// Empty input is never wrapped: empty stays empty. All functions are stateless and thread-safe.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorta::secrets {

// The marker of a wrapped configuration value.
inline constexpr std::string_view kStringPrefix = "enc:v1:";

// Wraps data; fails with "secrets: CryptProtectData: <cause>".
Result<std::string> Wrap(std::string_view data);

// Unwraps a blob made on this computer; anything else (plain JSON, a blob from another computer,
// damaged bytes) comes back unchanged. Never fails.
std::string Unwrap(std::string_view data);

// "" for "", else "enc:v1:" + base64 of Wrap(value); the error of Wrap unchanged.
Result<std::string> WrapString(std::string_view value);

// A text without the exact (case-sensitive) "enc:v1:" prefix is returned as it is. Otherwise
// fails with "secrets: enc:v1: value is not valid base64: <cause>" or
// "secrets: CryptUnprotectData: <cause>".
Result<std::string> UnwrapString(std::string_view text);

}  // namespace vorta::secrets
