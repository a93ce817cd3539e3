#pragma once
// The command table: every page command by exact name, with its kind, owning subsystem and handler.
#include "base/result.h"
#include "lib/invoke.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kr {

enum class CommandKind : std::uint8_t { Sync, Async };
enum class BodyKind : std::uint8_t { Json, Raw };

// Subsystems that own commands, numbered as the product's subsystems are.
enum class Owner : std::uint8_t { Shell = 1, Settings = 2, Capture = 4, Pins = 5, Text = 7, Recording = 9 };

using Handler = std::function<void(Invoke&&)>;

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    Owner owner;
    BodyKind body = BodyKind::Json;
};

// The 131 commands the pages may call, with kinds and owners. Registration is checked against it in tests.
std::span<const CommandSpec> known_commands();

class CommandRegistry {
public:
    // A name registered twice is a programming error and fails start-up.
    Result<void> add(CommandSpec spec, Handler handler);

    // The dispatcher: routes by exact name. Sync handlers run inside this call (on the calling thread, which
    // the host makes the main thread); async handlers run on the task pool and answer from there. Returns false
    // for an unknown name without answering: the host then rejects "Command <name> not found".
    bool dispatch(Invoke&& invoke) const;

    [[nodiscard]] const CommandSpec* find(std::string_view name) const;
    [[nodiscard]] std::vector<CommandSpec> registered() const;

private:
    struct Entry {
        CommandSpec spec;
        std::string name; // owns the key text
        Handler handler;
    };
    std::unordered_map<std::string, Entry> m_entries;
};

inline std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Used by the host when the registry says "not handled".
bool invoke_handler(const CommandRegistry& registry, Invoke&& invoke);

} // namespace kr
