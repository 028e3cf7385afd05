#pragma once

#include <span>
#include <string>

/// The few command-line options the updater understands. They are answered before any window or
/// device is touched, so they also work without a display. Every other argument is ignored (Qt's
/// own, such as -platform, still reach Qt).
namespace CommandLine {

enum class Action {
    run,         ///< open the update window
    showHelp,    ///< -h, --help
    showVersion, ///< -v, --version
};

/// A keyboard shortcut of the update window that opens a maintenance screen.
struct Shortcut {
    const char* keys; ///< in QKeySequence's portable text form
    const char* screen;
};

/// The shortcuts that --help lists; the update window registers the same keys.
inline constexpr Shortcut maintenanceShortcuts[] = {
    {"Ctrl+Shift+D", "device list: every matching device, a firmware file panel, the log console"},
    {"Ctrl+Shift+C", "configuration: device filter, report lengths, write address, block size"},
};

/// Reads the arguments after the program name: the first one that is an option decides.
Action parse(std::span<const char* const> arguments);

std::string helpText();
/// The program's version, then the version of its built-in firmware image.
std::string versionText();

} // namespace CommandLine
