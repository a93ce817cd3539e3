#include "commands/desktop_entry.h"

namespace kr {
namespace {
// The characters the desktop-entry rules reserve in an Exec argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#`()";
// The characters that still need a backslash inside double quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// Reserved characters, and control characters, which some readers take as word breaks (carriage return).
bool needs_quotes(std::string_view argument) {
    if (argument.empty())
        return true;
    for (char c : argument)
        if (kReserved.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

std::string quote_exec_argument(std::string_view argument) {
    bool quote = needs_quotes(argument);
    std::string out;
    if (quote)
        out += '"';
    for (char c : argument) {
        if (c == '%') {
            out += "%%"; // a lone "%" would start a field code
            continue;
        }
        if (quote && kEscapedInQuotes.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    if (quote)
        out += '"';
    return out;
}

std::string escape_key_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    // A leading space would be dropped by the reader.
    if (!out.empty() && out.front() == ' ')
        out.replace(0, 1, "\\s");
    return out;
}

std::string exec_value(const std::vector<std::string>& argv) {
    std::string joined;
    for (const auto& a : argv) {
        if (!joined.empty())
            joined += ' ';
        joined += quote_exec_argument(a);
    }
    return escape_key_value(joined);
}

std::string autostart_entry_text(std::string_view program) {
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=";
    text += escape_key_value(kAutostartName);
    text += "\nExec=";
    // Autostart readers check that the program exists before they expand "%%", so a program path holding "%"
    // would never start; started through env, the path is an ordinary argument and is expanded correctly.
    std::vector<std::string> argv{std::string(program), kAutostartArgument};
    if (program.find('%') != std::string_view::npos)
        argv.insert(argv.begin(), kEnvProgram);
    text += exec_value(argv);
    text += "\nIcon=";
    text += kAppIcon;
    text += "\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n";
    return text;
}

} // namespace kr
