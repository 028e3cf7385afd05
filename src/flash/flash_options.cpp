/*
 * Reads the flashing tool's command line into FlashOptions, and supplies its help, usage and
 * version texts and a dotted-version comparison. parseFlashArguments registers the fixed options
 * plus one option per row of the settings table, lets QCommandLineParser split the arguments, then
 * checks in turn: help and version, the command word, the count of positional arguments, which
 * flags the command accepts (the flags table), empty or conflicting values, --wait, and each
 * configuration number through validateNumbers. The first failed check fills FlashParse::error and
 * leaves options unset. The settings table also drives the configuration section of the help text,
 * so one new row adds its option, its check and its help line together.
 */
#include "flash/flash_options.h"

#include "build_info.h"
#include "common/firmware_write_check.h"
#include "store/config_notifiter.h"

#include <QCommandLineParser>

#include <cmath>

namespace {

/// A configuration item the command line sets, with its bounds.
struct Setting {
    // Long option name without dashes; error messages print it as --option.
    const char* option;
    const char* valueName;
    // Kept as int in FlashOptions::settings, next to the text as typed.
    ConfigType item;
    // true: the value is a comma-separated list and each piece is checked on its own.
    bool list;
    // min and max are inclusive bounds for each number, or each list piece.
    qint64 min;
    qint64 max;
    // Printed after the padded option name in the configuration section of the help.
    const char* help;
};

// The bounds are what a device and a frame can carry; the configuration page lets anything
// through, a script should hear at once that a value makes no sense.
const Setting settings[] = {
    {"vid", "LIST", ConfigType::vendorId, true, 0, 0xFFFF, "USB vendor IDs (default 0x2B73)"},
    {"pid", "LIST", ConfigType::productId, true, 0, 0xFFFF,
     "USB product IDs (default 0x005C,0x005D,0x005E,0x005F)"},
    {"usage-page", "LIST", ConfigType::usagePages, true, 0, 0xFFFF,
     "HID usage pages (default 0xFFC0)"},
    {"address", "N", ConfigType::firmwareWriteAddress, false, 0, 0xFFFFFFFF,
     "firmware write address (default 0x0800; an image's header sets its own)"},
    {"block-size", "N", ConfigType::sRamSize, false, 1, FirmwareLimits::maxBlockSize,
     "bytes programmed per block (default 5120)"},
    {"send-length", "N", ConfigType::sendPacketLength, false,
     FirmwareLimits::minPacketLengthForAddress, FirmwareLimits::maxChunk + 2,
     "bytes in each report sent to a device (default 64)"},
    {"receive-length", "N", ConfigType::receivePacketLength, false, 1, 65536,
     "bytes that make one reply of a device (default 64)"},
};

// Bit values, so a Flag can name all the commands it goes with as one mask; anyCommand holds all
// three bits, 1 | 2 | 4 = 7.
enum class Use { list = 1, update = 2, info = 4 };
constexpr int anyCommand = 7;

struct Flag {
    const char* option;
    int usedBy;
};

// Options here are refused with the commands missing from their mask. The configuration options
// are not listed, so every command accepts them; help and version return before this table is
// consulted.
const Flag flags[] = {
    {"image", int(Use::update)},
    {"device", int(Use::update)},
    {"all", int(Use::update)},
    {"if-newer", int(Use::update)},
    {"no-header-check", int(Use::update)},
    {"wait", int(Use::update) | int(Use::list)},
    {"json", anyCommand},
    {"quiet", int(Use::update)},
    {"verbose", anyCommand},
};

// Returns an empty string when every piece parses and lies within [min, max], else the message for
// the first bad piece; --vid 0x2B73,70000 fails on 70000, which exceeds 65535.
QString validateNumbers(const Setting& setting, const QString& text) {
    // A non-list setting takes the whole text as one piece, so a comma there reaches parseNumber
    // unsplit.
    const QStringList pieces = setting.list ? text.split(QLatin1Char(',')) : QStringList{text};
    for (const QString& piece : pieces) {
        const std::optional<qint64> value = ConfigNotifier::parseNumber(piece);
        if (!value) {
            return QStringLiteral("--%1: '%2' is not a number (decimal, or hexadecimal after 0x)")
                .arg(QLatin1String(setting.option), piece.trimmed());
        }
        if (*value < setting.min || *value > setting.max) {
            return QStringLiteral("--%1: %2 is not between %3 and %4")
                .arg(QLatin1String(setting.option), piece.trimmed())
                .arg(setting.min)
                .arg(setting.max);
        }
    }
    return {};
}

/// Splits "1.02:B0000007" into its dotted numbers before the colon.
std::optional<QList<quint64>> dottedNumbers(const QString& text) {
    // Only the text before the first ':' counts: "1.02:B0000007" gives "1.02" and then [1, 2]. A
    // blank text, or one that starts with ':', is refused.
    const QString version = text.section(QLatin1Char(':'), 0, 0).trimmed();
    if (version.isEmpty()) {
        return std::nullopt;
    }
    QList<quint64> numbers;
    for (const QString& part : version.split(QLatin1Char('.'))) {
        bool ok = false;
        const quint64 number = part.toULongLong(&ok, 10);
        // Each part must also be non-empty and consist of digits only, so "1..2", "1.0a" and "+1"
        // are refused; a part too large for 64 bits fails through ok.
        if (!ok || part.isEmpty() || !std::all_of(part.cbegin(), part.cend(), [](QChar c) {
                return c >= QLatin1Char('0') && c <= QLatin1Char('9');
            })) {
            return std::nullopt;
        }
        numbers.append(number);
    }
    return numbers;
}

} // namespace

// Missing trailing parts count as 0, so [1] equals [1, 0, 0]; the first differing part decides:
// "1.9" against "1.10" compares 9 with 10 and returns -1.
std::optional<int> compareVersions(const QString& left, const QString& right) {
    const auto a = dottedNumbers(left);
    const auto b = dottedNumbers(right);
    if (!a || !b) {
        return std::nullopt;
    }
    for (qsizetype i = 0; i < std::max(a->size(), b->size()); ++i) {
        const quint64 x = i < a->size() ? a->at(i) : 0;
        const quint64 y = i < b->size() ? b->at(i) : 0;
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

// Each early return leaves result.options unset and result.error filled; options are stored only
// at the end or for help and version.
FlashParse parseFlashArguments(const QStringList& arguments) {
    FlashParse result;
    QCommandLineParser parser;
    // A single dash before a word reads as a long option: -verbose means --verbose, and -qv is the
    // unknown option "qv", not -q -v.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Options may come after the command word, as in "update --all".
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser.addOptions({
        {{QStringLiteral("h"), QStringLiteral("help")}, {}},
        {QStringLiteral("version"), {}},
        {QStringLiteral("image"), {}, QStringLiteral("FILE")},
        {QStringLiteral("device"), {}, QStringLiteral("PATH")},
        {QStringLiteral("all"), {}},
        {QStringLiteral("if-newer"), {}},
        {QStringLiteral("no-header-check"), {}},
        {QStringLiteral("wait"), {}, QStringLiteral("SECONDS")},
        {QStringLiteral("json"), {}},
        {{QStringLiteral("q"), QStringLiteral("quiet")}, {}},
        {{QStringLiteral("v"), QStringLiteral("verbose")}, {}},
    });
    // Each configuration option takes a value; its description lives in the settings table and is
    // used only by flashHelpText.
    for (const Setting& setting : settings) {
        parser.addOption({QLatin1String(setting.option), {}, QLatin1String(setting.valueName)});
    }
    // the program name is expected in front
    if (!parser.parse(QStringList{QStringLiteral("dorv-flash")} + arguments)) {
        result.error = parser.errorText();
        return result;
    }

    FlashOptions options;
    // Help and version win over everything else on the line, even a missing or unknown command,
    // once parsing has succeeded.
    if (parser.isSet(QStringLiteral("help"))) {
        options.command = FlashOptions::Command::help;
        result.options = options;
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        options.command = FlashOptions::Command::version;
        result.options = options;
        return result;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        result.error = QStringLiteral("no command given");
        return result;
    }
    // Only the first positional argument names the command; for info the second one is the file.
    const QString command = positional.first();
    Use use;
    if (command == QLatin1String("list")) {
        options.command = FlashOptions::Command::list;
        use = Use::list;
    } else if (command == QLatin1String("update")) {
        options.command = FlashOptions::Command::update;
        use = Use::update;
    } else if (command == QLatin1String("info")) {
        options.command = FlashOptions::Command::info;
        use = Use::info;
    } else {
        result.error = QStringLiteral("unknown command '%1'").arg(command);
        return result;
    }
    // info takes the command and exactly one file, list and update the command alone; positional
    // is non-empty here, so the shortfall check can only be reached by info, which is why its
    // message names info.
    const qsizetype wanted = use == Use::info ? 2 : 1;
    if (positional.size() < wanted) {
        result.error = QStringLiteral("info needs the firmware file to describe");
        return result;
    }
    if (positional.size() > wanted) {
        result.error = QStringLiteral("unexpected argument '%1'").arg(positional.at(wanted));
        return result;
    }
    // Example: "info FILE --wait 5": the mask of wait is 1 | 2 = 3, info is 4, and 3 & 4 = 0, so
    // --wait is refused.
    for (const Flag& flag : flags) {
        if (parser.isSet(QLatin1String(flag.option)) && !(flag.usedBy & int(use))) {
            result.error = QStringLiteral("--%1 does not apply to %2")
                               .arg(QLatin1String(flag.option), command);
            return result;
        }
    }

    if (use == Use::info) {
        options.image = positional.at(1);
    } else {
        // For update, an --image that is not given leaves image empty.
        options.image = parser.value(QStringLiteral("image"));
    }
    options.device = parser.value(QStringLiteral("device"));
    options.all = parser.isSet(QStringLiteral("all"));
    options.ifNewer = parser.isSet(QStringLiteral("if-newer"));
    options.noHeaderCheck = parser.isSet(QStringLiteral("no-header-check"));
    options.json = parser.isSet(QStringLiteral("json"));
    options.quiet = parser.isSet(QStringLiteral("quiet"));
    options.verbose = parser.isSet(QStringLiteral("verbose"));
    // Catches an option given with an empty value, such as --image "", which value() alone cannot
    // tell apart from an option not given.
    if (parser.isSet(QStringLiteral("image")) && options.image.isEmpty()) {
        result.error = QStringLiteral("--image needs a file");
        return result;
    }
    if (parser.isSet(QStringLiteral("device")) && options.device.isEmpty()) {
        result.error = QStringLiteral("--device needs a device path (see dorv-flash list)");
        return result;
    }
    if (options.all && !options.device.isEmpty()) {
        result.error = QStringLiteral("--device and --all exclude each other");
        return result;
    }
    if (options.quiet && options.verbose) {
        result.error = QStringLiteral("--quiet and --verbose exclude each other");
        return result;
    }
    if (parser.isSet(QStringLiteral("wait"))) {
        bool ok = false;
        const QString text = parser.value(QStringLiteral("wait"));
        options.waitSeconds = text.toDouble(&ok);
        // a week is more than any bench waits; the bound keeps the timer arithmetic sane
        if (!ok || !std::isfinite(options.waitSeconds) || options.waitSeconds < 0 ||
            options.waitSeconds > 7 * 24 * 3600) {
            result.error = QStringLiteral("--wait: '%1' is not a number of seconds").arg(text);
            return result;
        }
    }
    // Entries are grouped by table row (every --vid value, then every --pid value, and so on) and
    // kept in typed order within a row; a repeated option adds one entry per occurrence, and the
    // stored text is the one typed, not the parsed number.
    for (const Setting& setting : settings) {
        const QStringList values = parser.values(QLatin1String(setting.option));
        for (const QString& value : values) {
            if (QString problem = validateNumbers(setting, value); !problem.isEmpty()) {
                result.error = problem;
                return result;
            }
            options.settings.append({int(setting.item), value});
        }
    }
    result.options = options;
    return result;
}

QString flashUsageText() {
    return QStringLiteral(
        "Usage: dorv-flash list [--json] [--wait SECONDS] [OPTIONS]\n"
        "       dorv-flash update [--image FILE] [--device PATH | --all] [--if-newer]\n"
        "                         [--no-header-check]\n"
        "                         [--wait SECONDS] [--json] [--quiet | -v] [OPTIONS]\n"
        "       dorv-flash info FILE [--json] [OPTIONS]\n"
        "       dorv-flash --help | --version\n");
}

QString flashHelpText() {
    QString text = flashUsageText() + QStringLiteral(R"(
Updates the firmware of DORV devices attached over USB, without a window, as the DORV Updater's
Start button does: the device is sent into its bootloader, the program waits up to 10 s for it to
come back, writes the image block by block, verifies it, restarts the device and waits for it to
report its new version. Do not unplug a device while it is written.

Commands:
  list               every matching device: path, IDs, usage page, product, serial number,
                     mode (application or bootloader) and firmware version ("0.0": unreadable)
  update             updates one device (the only one attached, or --device), or --all
  info FILE          what a firmware file holds: size, format (binary or Intel HEX), header,
                     base address, version and build texts

Update options:
  --image FILE       write this file instead of the built-in image; an Intel HEX file is
                     converted, and must start at the write address; text that is not
                     Intel HEX throughout is refused
  --no-header-check  write an image that carries no version header (no marker at byte
                     304); without it such an image is refused with exit status 65
  --device PATH      the device to update, by the path that list shows
  --all              update every matching device at the same time, each on its own
  --if-newer         leave a device alone whose version equals or exceeds the image's
                     (compared as dotted numbers); reported as up to date
  --wait SECONDS     wait this long for a first device to be attached (also for list)
  --json             one JSON object per event and line on standard output
  -q, --quiet        print only errors and the summary
  -v, --verbose      also print every log entry ([time] [tag] message)

Configuration (numbers in decimal or hexadecimal after 0x; lists separated by commas):
)");
    // Pads the "  --option NAME" column to 21 characters so it lines up with the option column
    // above; leftJustified does not cut a longer name, it only pushes the help text to the right.
    for (const Setting& setting : settings) {
        QString name = QStringLiteral("  --%1 %2")
                           .arg(QLatin1String(setting.option), QLatin1String(setting.valueName));
        name = name.leftJustified(21, QLatin1Char(' '));
        text += name + QLatin1String(setting.help) + QLatin1Char('\n');
    }
    text += QStringLiteral(R"(
Exit status:
  0   every device updated or up to date (list, info: done)
  1   an update failed, or was stopped (the device is then left in its bootloader)
  2   no matching device
  64  the command line is wrong
  65  the image cannot be used, or carries no version header (see --no-header-check)

Ctrl+C while a firmware write runs asks to press it again; the second press stops the write
after the block under way and leaves the device in its bootloader, where a later update finds
it. At any other moment Ctrl+C ends the program at once.
)");
    return text;
}

// Both version strings come from the build configuration; the second names the firmware image
// compiled into the program.
QString flashVersionText() {
    return QStringLiteral("dorv-flash %1\nbuilt-in firmware image %2\n")
        .arg(QLatin1String(BuildInfo::version), QLatin1String(BuildInfo::firmwareImageVersion));
}
