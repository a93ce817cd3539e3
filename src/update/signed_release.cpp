/*
 * Decides whether a downloaded package may be accepted, by parsing the key and signature,
 * verifying both signatures and then comparing versions. Each step runs only if the one before it
 * succeeded, and the first failure is returned with its own text.
 */
#include "update/signed_release.h"

#include "update/minisign.h"

namespace kr::update {

std::string signed_version_mismatch(std::string_view signed_version, std::string_view announced) {
    return "The update was signed for version " + std::string(signed_version) +
           " but the update endpoint announced version " + std::string(announced) +
           ". The endpoint response may have been tampered with to force installing a different release.";
}

Result<void> verify_release_package(const SignaturePolicy& policy, std::string_view announced_version,
                                    std::string_view signature, std::span<const std::uint8_t> package) {
    auto key = parse_minisign_key(policy.pubkey);
    if (!key)
        return fail(key.error());
    auto sig = parse_minisign_signature(signature);
    if (!sig)
        return fail(sig.error());
    // A failed result is already a Result<void>, so it is passed on unchanged.
    if (auto ok = minisign_verify(*key, *sig, package); !ok)
        return ok;
    if (!policy.require_signed_version)
        return {};
    // Only now is the trusted comment authentic; before verification it is just text from the network.
    std::string signed_version = signed_version_of(sig->trusted_comment);
    if (signed_version.empty())
        return fail(std::string(kNoSignedVersion));
    // The comparison is exact text, not version order: "0.2.0" and "v0.2.0" do not match.
    if (signed_version != announced_version)
        return fail(signed_version_mismatch(signed_version, announced_version));
    return {};
}

} // namespace kr::update
