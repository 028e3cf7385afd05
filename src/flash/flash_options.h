#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

/// The exit statuses of dorv-flash.
namespace FlashExit {
inline constexpr int ok = 0;        ///< every device updated or up to date; listed; described
inline constexpr int failed = 1;    ///< an update failed or was stopped
inline constexpr int noDevice = 2;  ///< no matching device
inline constexpr int usage = 64;    ///< the command line is wrong
inline constexpr int badImage = 65; ///< the image cannot be used (or has no version header)
} // namespace FlashExit

/// What the command line asks for.
struct FlashOptions {
    enum class Command { list, update, info, help, version };
    Command command = Command::help;

    QString image;  ///< update: --image; info: the file
    QString device; ///< --device PATH
    bool all = false;
    bool ifNewer = false;
    bool noHeaderCheck = false; ///< update: also write an image without the version header
    double waitSeconds = 0;     ///< --wait; 0: look once
    bool json = false;
    bool quiet = false;
    bool verbose = false;

    /// Configuration items as typed (--vid ... --receive-length), in the configuration store's
    /// text forms; applied in this order.
    QList<std::pair<int, QString>> settings; ///< (ConfigType as int, text)
};

/// The outcome of reading the command line: the options, or why they make no sense.
struct FlashParse {
    std::optional<FlashOptions> options;
    QString error; ///< one line, without the program name; empty when options are set
};

/// Reads the arguments after the program name. Checks every value: numbers in the configuration
/// page's syntax and within what a device can take, and options that the command uses.
FlashParse parseFlashArguments(const QStringList& arguments);

QString flashHelpText();
/// The short usage printed with a usage error.
QString flashUsageText();
QString flashVersionText();

/// Orders two version texts as dotted numbers ("1.10" after "1.9", "1.0" equal to "1.00"),
/// looking only at the part before a ":" (the build number). Negative, zero or positive like
/// strcmp; nothing when either is not a dotted number (empty, "1.0a").
std::optional<int> compareVersions(const QString& left, const QString& right);
