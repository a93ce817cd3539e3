#include "update/facility.h"

#include "update/endpoint.h"
#include "update/version.h"

namespace kr::update {

std::string not_newer_text(std::string_view release, std::string_view running) {
    return "the release " + std::string(release) + " is not newer than the running version " +
           std::string(running);
}

Result<std::optional<Release>> NetFacility::check(const CheckRequest& request) {
    auto endpoints = checked_endpoints(request.endpoints);
    if (!endpoints)
        return fail(endpoints.error());
    auto running = parse_semver(request.running_version);
    if (!running)
        return fail("the running version is not valid: " + running.error());

    std::string last_error;
    for (const auto& url : *endpoints) {
        FetchOptions options{request.timeout, TimeLimit::Whole, m_config.max_manifest_bytes,
                             m_config.user_agent};
        auto body = http_get(url, options);
        if (!body) {
            last_error = body.error();
            continue;
        }
        auto manifest =
            parse_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        if (!manifest) {
            last_error = manifest.error();
            continue;
        }
        auto announced = parse_semver(manifest->version);
        if (!announced)
            return fail("the release manifest announces " + announced.error());
        if (!version_newer(*running, *announced))
            return std::optional<Release>{};
        auto package = manifest->platforms.find(std::string(kPlatformKey));
        if (package == manifest->platforms.end())
            return fail("the release manifest has no package for " + std::string(kPlatformKey));
        if (!address_allowed(package->second.url))
            return fail(std::string(kInsecurePackage));
        return std::optional<Release>{Release{manifest->version, manifest->notes, package->second.url,
                                              package->second.signature, request.running_version,
                                              request.timeout}};
    }
    return fail(last_error);
}

Result<std::vector<std::uint8_t>> NetFacility::download(const Release& release, const ChunkFn& on_chunk) {
    if (!address_allowed(release.url))
        return fail(std::string(kInsecurePackage));
    // A package can take longer than the manifest's time limit on a slow line; only a stall fails it.
    FetchOptions options{release.timeout, TimeLimit::Stall, m_config.max_package_bytes, m_config.user_agent};
    return http_get(release.url, options, on_chunk);
}

Result<void> NetFacility::install(const Release& release, std::span<const std::uint8_t> package) {
    auto running = parse_semver(release.running_version);
    auto offered = parse_semver(release.version);
    if (!running || !offered || !version_newer(*running, *offered))
        return fail(not_newer_text(release.version, release.running_version));
    if (auto ok = verify_release_package(m_config.signature, release.version, release.signature, package);
        !ok)
        return ok;
    if (!m_config.layout)
        return fail(m_config.layout.error());
    return install_package(*m_config.layout, package);
}

} // namespace kr::update
