#pragma once
// The updater facility: the network and package work behind the update state. The state machine talks to
// the interface only, so its tests can drive downloads and failures without a network.
#include "base/result.h"
#include "update/http.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/signed_release.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kr::update {

struct CheckRequest {
    std::vector<std::string> endpoints; // tried in order until one answers
    std::string running_version;
    std::chrono::seconds timeout{30};
};

// A downloaded package. The network facility streams it into an unnamed temporary file beside the install
// tree and maps it read-only, so even the largest package is never held in the heap; tests hand in bytes.
class Package {
  public:
    Package() = default;
    Package(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {} // NOLINT: tests return bytes
    // Maps the first `size` bytes of `fd` and takes the descriptor over.
    static Result<Package> map_file(int fd, std::size_t size);
    Package(Package&& other) noexcept;
    Package& operator=(Package&& other) noexcept;
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    ~Package();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const;
    operator std::span<const std::uint8_t>() const { return bytes(); } // NOLINT

  private:
    void release();
    std::vector<std::uint8_t> m_bytes;
    const std::uint8_t* m_map = nullptr;
    std::size_t m_map_size = 0;
    int m_fd = -1;
};

class UpdateFacility {
  public:
    virtual ~UpdateFacility() = default;
    // A release when the manifest announces a version strictly newer than the running one, else nothing.
    virtual Result<std::optional<Release>> check(const CheckRequest& request) = 0;
    virtual Result<Package> download(const Release& release, const ChunkFn& on_chunk) = 0;
    // Verifies the signature with the built-in key first; nothing is unpacked unless it passes.
    virtual Result<void> install(const Release& release, std::span<const std::uint8_t> package) = 0;
};

struct NetFacilityConfig {
    SignaturePolicy signature;
    // Where the program is installed; an error (the program runs from a build folder, or outside any
    // install tree) is the text every install fails with.
    Result<InstallLayout> layout;
    std::string user_agent;
    std::size_t max_manifest_bytes = 1 << 20;
    std::size_t max_package_bytes = std::size_t{1} << 30;
};

// libcurl for the manifest and package, libsodium for the signature, the staged install of install.h.
class NetFacility final : public UpdateFacility {
  public:
    explicit NetFacility(NetFacilityConfig config) : m_config(std::move(config)) {}
    Result<std::optional<Release>> check(const CheckRequest& request) override;
    Result<Package> download(const Release& release, const ChunkFn& on_chunk) override;
    Result<void> install(const Release& release, std::span<const std::uint8_t> package) override;

  private:
    NetFacilityConfig m_config;
};

inline constexpr const char* kInsecurePackage =
    "The update package address must use a secure protocol like `https`.";

// "the release 0.1.18 is not newer than the running version 0.1.18"
[[nodiscard]] std::string not_newer_text(std::string_view release, std::string_view running);

} // namespace kr::update
