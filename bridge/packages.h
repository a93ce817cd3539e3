#pragma once
// Pairs that are not installed yet: which Debian package carries a pair, and PackageKit on the system bus to
// ask whether it can be installed and to install it (polkit asks the user in the desktop's own dialog).
#include <atomic>
#include <optional>
#include <string>

namespace cvb {

// The package carrying source ↔ target, if Debian has one.
std::optional<std::string> package_for(const std::string& source, const std::string& target);

// Whether PackageKit can install the package. Answers are kept for the life of the process; no PackageKit (or
// no system bus) counts as no.
bool package_installable(const std::string& package);

// Installs the package: "" when it is installed, else "userCancelled" (authentication refused or cancelled) or
// "failed". `abandoned` is polled: once true the caller no longer waits for the answer.
std::string install_package(const std::string& package, const std::atomic<bool>* abandoned = nullptr);

// Drops the kept answers (tests; a later install changes them).
void forget_package_answers();

} // namespace cvb
