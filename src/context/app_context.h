#pragma once
// The built-in application context: fixed when the program is built, built once at start on the 8 MiB
// configuration thread and then only read, from any thread, without locking.
#include "base/app_paths.h"
#include "context/assets.h"
#include "context/permissions.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kr {

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey; // base64 of a minisign public-key file (152 characters)
    bool require_signed_version = true;
};

struct AppContext {
    std::string product_name;
    std::string main_binary;
    std::string version;
    std::string identifier;
    std::string description;
    std::vector<std::string> icons;
    UpdaterConfig updater;
    const AssetTable* assets = nullptr;
    const PermissionSet* permissions = nullptr;
    // Served with every page document. Not in the original design: added so a page can never run code
    // from anywhere but its own bundle.
    std::string content_security_policy;
};

AppContext build_context();

// The application data folder (base/app_paths.h); empty when no home folder is known. Not created here.
std::filesystem::path app_data_dir();

inline constexpr const char* kAppVersion = "0.1.18";
inline constexpr const char* kProductName = "Corvane Capture";

} // namespace kr
