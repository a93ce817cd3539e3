/*
 * Takes an update from the endpoint list to the replaced install tree in three steps, run in this
 * order: check turns a manifest into a Release, download stores its package in a mapped file, and
 * install verifies and unpacks those bytes. The Release carries the running version and the
 * timeout along, so the later steps don't need the original request. Download tests the package
 * address again and install compares the versions again, so neither relies on check having done
 * it.
 */
#include "update/facility.h"

#include "update/endpoint.h"
#include "update/version.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

    // The endpoint list is not empty here, so reaching the end of the loop means every endpoint
    // failed and this holds the last one's error.
    std::string last_error;
    for (const auto& url : *endpoints) {
        // The limit applies to each endpoint anew: three silent ones at 30 s can take 90 s in all.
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
        // The first manifest that parses decides the outcome. From here every path returns, so a
        // bad version or a missing package does not lead on to the next endpoint.
        auto announced = parse_semver(manifest->version);
        if (!announced)
            return fail("the release manifest announces " + announced.error());
        // Equal versions count as no update. This comes before the package lookup, so an
        // up-to-date program gets no error when the manifest lacks its platform.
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

Result<Package> Package::map_file(int fd, std::size_t size) {
    Package p;
    p.m_fd = fd;
    // mmap rejects a length of zero, so an empty file gets no map and bytes() falls back to the
    // empty vector.
    if (size == 0)
        return p;
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return fail("could not read the downloaded update package: " + std::string(std::strerror(errno)));
    ::madvise(map, size, MADV_SEQUENTIAL);
    p.m_map = static_cast<const std::uint8_t*>(map);
    p.m_map_size = size;
    return p;
}

// The members' default values are set first, so the release() inside the assignment finds nothing
// to free.
Package::Package(Package&& other) noexcept { *this = std::move(other); }

Package& Package::operator=(Package&& other) noexcept {
    if (this != &other) {
        // Frees the old map and descriptor before they are overwritten. The exchanges below leave
        // `other` with null and -1, so its destructor can't free what now belongs here.
        release();
        m_bytes = std::move(other.m_bytes);
        m_map = std::exchange(other.m_map, nullptr);
        m_map_size = std::exchange(other.m_map_size, 0);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Package::~Package() { release(); }

void Package::release() {
    if (m_map)
        ::munmap(const_cast<std::uint8_t*>(m_map), m_map_size);
    if (m_fd >= 0)
        ::close(m_fd);
    m_map = nullptr;
    m_map_size = 0;
    m_fd = -1;
}

std::span<const std::uint8_t> Package::bytes() const {
    // The span is only a view: it must not outlive this package or the one its contents are moved
    // into.
    if (m_map)
        return {m_map, m_map_size};
    return m_bytes;
}

namespace {

// An unnamed file in `folder`: removed from the folder at once, so a crash mid-download leaves nothing.
int unnamed_file(const std::filesystem::path& folder) {
    // Opened for reading too, because the file is written by the download and then mapped from the
    // same descriptor.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // Without O_TMPFILE on that file system: a named file, unlinked right away.
    std::string pattern = (folder / ".kr-update-download-XXXXXX").string();
    // mkostemp puts the chosen name into `pattern`, which is what lets unlink find the file.
    const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink(pattern.c_str());
    return named;
}

} // namespace

Result<Package> NetFacility::download(const Release& release, const ChunkFn& on_chunk) {
    if (!address_allowed(release.url))
        return fail(std::string(kInsecurePackage));
    // Beside the install tree: on the file system the package unpacks to, not in a small /tmp.
    std::error_code ec;
    // Without an install tree the download still runs, into the temporary folder; install is the
    // step that then fails with the layout's error.
    const std::filesystem::path folder =
        m_config.layout ? m_config.layout->root.parent_path() : std::filesystem::temp_directory_path(ec);
    const int fd = unnamed_file(folder);
    if (fd < 0)
        return fail("could not create a file for the update package in " + folder.string() + ": " +
                    std::strerror(errno));
    // A package can take longer than the manifest's time limit on a slow line; a stall or a trickle fails it.
    FetchOptions options{release.timeout, TimeLimit::Stall, m_config.max_package_bytes, m_config.user_agent};
    options.write_to_fd = fd;
    auto fetched = http_get(release.url, options, on_chunk);
    struct stat st {};
    if (!fetched || ::fstat(fd, &st) != 0) {
        // The text is built before the close, which could change errno.
        const std::string why = fetched ? std::string("could not read the downloaded update package: ") +
                                              std::strerror(errno)
                                        : fetched.error();
        ::close(fd);
        return fail(why);
    }
    // The length comes from the file, since http_get returns an empty body when it writes to a
    // descriptor.
    auto package = Package::map_file(fd, static_cast<std::size_t>(st.st_size));
    if (!package)
        ::close(fd);
    return package;
}

Result<void> NetFacility::install(const Release& release, std::span<const std::uint8_t> package) {
    auto running = parse_semver(release.running_version);
    auto offered = parse_semver(release.version);
    if (!running || !offered || !version_newer(*running, *offered))
        return fail(not_newer_text(release.version, release.running_version));
    // Must stay ahead of install_package, which unpacks and swaps trees without looking at a
    // signature.
    if (auto ok = verify_release_package(m_config.signature, release.version, release.signature, package);
        !ok)
        return ok;
    if (!m_config.layout)
        return fail(m_config.layout.error());
    return install_package(*m_config.layout, package);
}

} // namespace kr::update
