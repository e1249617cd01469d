#pragma once
// The updater compares the offered version with the running one by the semantic-version rule
// that the service's release catalog uses too.

#include "kestrilo/formats/semantic_version.hpp"

namespace kestrilo::updater {

using formats::compare;
using formats::SemanticVersion;

}  // namespace kestrilo::updater
