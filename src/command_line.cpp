/*
 * Maps the arguments to one of three actions and builds the help and version texts printed for
 * them, the help listing the maintenance shortcuts declared in the header.
 */
#include "command_line.h"

#include "build_info.h"

#include <string_view>

namespace CommandLine {

// Null entries are skipped and the first help or version option returns at once, so "--version
// --help" shows the version; without one the result is run.
Action parse(std::span<const char* const> arguments) {
    for (const char* argument : arguments) {
        if (!argument)
            continue;
        const std::string_view text(argument);
        if (text == "-h" || text == "--help")
            return Action::showHelp;
        if (text == "-v" || text == "--version")
            return Action::showVersion;
    }
    return Action::run;
}

std::string helpText() {
    std::string text =
        "Usage: dorv-updater [--help | --version]\n"
        "\n"
        "Writes the built-in firmware image into a DORV attached over USB. Without an option it\n"
        "opens the update window, whose Start button updates the first DORV found. Do not unplug\n"
        "the DORV or close the program while an update runs.\n"
        "\n"
        "Options:\n"
        "  -h, --help      show this help and exit\n"
        "  -v, --version   show the version of the program and of its firmware image, and exit\n"
        "\n"
        "Keyboard shortcuts of the update window, for service staff:\n";
    for (const Shortcut& shortcut : maintenanceShortcuts) {
        std::string keys(shortcut.keys);
        // Pads keys to a 16-column field: "Ctrl+Shift+D" (12 characters) gets 4 spaces; a longer
        // key still gets one.
        keys.append(keys.size() < 16 ? 16 - keys.size() : 1, ' ');
        text += "  " + keys + shortcut.screen + "\n";
    }
    return text;
}

std::string versionText() {
    return std::string("dorv-updater ") + BuildInfo::version + "\n" + "built-in firmware image " +
           BuildInfo::firmwareImageVersion + "\n";
}

} // namespace CommandLine
