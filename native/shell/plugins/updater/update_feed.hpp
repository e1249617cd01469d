#pragma once
// The update feed's document and the choice of the package for this program.
//
//   {"version": "1.5.0" (or "name"), "notes": "...", "pub_date": "<RFC 3339>",
//    "platforms": {"<target>": {"url": "https://...", "signature": "<base64 of .minisig>"}}}
//
// or, for one package that serves every target, top-level "url" and "signature" instead of
// "platforms".

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "semantic_version.hpp"

namespace kestrilo::updater {

// Any reason why a check, a download or an install failed; the message is the page's error.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdateOffer {
  std::string version;   // as the feed wrote it
  std::string notes;     // empty when the feed gave none
  std::string pub_date;  // empty when the feed gave none
  std::string url;
  std::string signature;
};

// Reads a feed document. `targets` are the platform member names that serve this program, the
// preferred one first ("windows-x86_64-nsis", "windows-x86_64"). Answers nullopt when the
// offered version is not greater than `current`; throws UpdateError when the document cannot
// be used.
std::optional<UpdateOffer> read_update_feed(std::string_view body, const SemanticVersion& current,
                                            const std::vector<std::string>& targets);

}  // namespace kestrilo::updater
