#pragma once
// Which of the window host's own operations a page may call, and from which windows. Core commands are not
// in here: every window may call every command.
#include <span>
#include <string>
#include <string_view>

namespace kr {

struct PermissionEntry {
    std::string_view key; // "<group>|<operation>"
};

class PermissionSet {
public:
    // The resolved set: 93 host operations, each granted to the twenty window patterns, local pages only.
    static const PermissionSet& built_in();

    [[nodiscard]] bool allows(std::string_view op_key, std::string_view window_label, bool local_page) const;
    [[nodiscard]] std::span<const PermissionEntry> entries() const;
    [[nodiscard]] static std::span<const std::string_view> window_patterns();
};

// "Command <op> not allowed by ACL"
inline std::string acl_refusal(std::string_view op_key) {
    return "Command " + std::string(op_key) + " not allowed by ACL";
}

// Glob match where '*' matches any run of characters and everything else matches itself.
bool label_matches(std::string_view pattern, std::string_view label);

} // namespace kr
