#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/semver.h"

// The check that an update archive comes from the maker of the agent, and which version it is: a minisign
// signature (Ed25519 over the archive, or over its BLAKE2b-512 hash), verified with the public key built
// into the program, whose signed trusted comment names the version.
namespace orvidel::update {

// The public key this build trusts (the build setting UPDATE_PUBLIC_KEY), in minisign's text form: the
// base64 line of a minisign public key file. Empty when the program was built without one.
std::string_view BuiltInPublicKey();

// The words of a trusted comment as a map: each run of non-space text (Unicode white space separates) is
// a key, with the text between its first and second colon as the value ("" without a colon); a later word
// with the same key wins. The "trusted comment: " prefix itself yields the keys "trusted" and "comment".
std::map<std::string, std::string> parseTrustedComment(std::string_view comment);

// The largest signature file the check reads. minisign's own are a few hundred bytes: two comments (the
// trusted one at most 8 KiB) and two lines of base64.
inline constexpr std::size_t kMaxSignatureFileSize = 64 * 1024;

// Verifies the signature file against the archive with the public key text and gives the signed version.
// Its memory does not grow with the archive: a prehashed signature ("ED", minisign's default) hashes the
// archive as it reads it; a legacy one ("Ed") is checked over the archive mapped read-only, which takes as
// much address space as the archive is large, and fails with the failure of the mapping when there is not
// that much. A signature file larger than kMaxSignatureFileSize fails once that much of it is read. The
// failures of the check itself carry no prefix ("Invalid signature", "Incompatible key identifiers", ...); a
// file that cannot be read gives the file system's failure; an empty key gives a failure that names the
// missing build setting, so an agent built without a key never installs an update.
base::Result<base::SemVer> validateUpdateFiles(const std::string& archivePath,
                                               const std::string& signaturePath,
                                               std::string_view publicKey = BuiltInPublicKey());

}  // namespace orvidel::update
