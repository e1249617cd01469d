#pragma once
// The shell answers the platform's Result and Error (kestrilo/platform/error.hpp) under its own
// names: every fallible operation answers a Result.

#include "kestrilo/platform/error.hpp"

namespace kestrilo::shell {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

}  // namespace kestrilo::shell
