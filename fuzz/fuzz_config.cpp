// The configuration's text forms: every item through updateValue, as the configuration page and
// the file panel hand them over, and back through getValueString.
//
// Input: 1 byte choosing the item, then the text (UTF-8).

#include "store/config_notifiter.h"
#include "store/logs_notifiter.h"

#include "fuzz_support.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int itemCount = 11;

/// Runs the event loop until `done()` or one second has passed.
template<typename Done> void runUntil(Done done) {
    if (done()) {
        return;
    }
    QEventLoop loop;
    QTimer check;
    check.setInterval(0);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    startFuzzedProgram(argc, argv);
    // a chosen file's bytes are the file name's own, so no input reaches the file system
    ConfigNotifier::setFirmwareFileReaderForTests(
        [](const QString& path, qint64 limit, std::atomic<qint64>*) {
            const QByteArray bytes = path.toUtf8();
            if (bytes.size() > limit) {
                return FirmwareFileRead{std::nullopt, QStringLiteral("too large")};
            }
            return FirmwareFileRead{bytes, {}};
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const auto item = static_cast<ConfigType>(data[0] % itemCount);
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    ConfigNotifier* store = ConfigNotifier::instance();
    store->sRamSize = 5120; // a fill of any image stays small
    LogsNotifiter::instance()->clearLogs();

    if (item == ConfigType::firmwareFilePath) {
        // The file's bytes are its name. Binary bytes are a usable raw image, but bytes that
        // start as Intel HEX and break somewhere (":d2…"), and text that is not Intel HEX, are
        // refused: then path and image stay as they were, and the log says why.
        const QString previousPath = store->firmwareFilePath;
        const QByteArray previousImage = store->firmwareData;
        const auto refused = [] {
            const LogsNotifiter* logs = LogsNotifiter::instance();
            return logs->size() > 0 && logs->at(logs->size() - 1)
                                           .log.startsWith(QLatin1String("Cannot use the firmware "
                                                                         "file "));
        };
        store->updateValue(item, text);
        runUntil([&] { return store->firmwareFilePath == text || refused(); });
        if (store->firmwareFilePath == text) {
            return 0;
        }
        if (!refused() || store->firmwareFilePath != previousPath ||
            store->firmwareData != previousImage) {
            std::abort(); // a file is either taken whole or refused with a reason, never silently
        }
        return 0;
    }
    const bool accepted = store->updateValue(item, text);
    const QString shown = store->getValueString(item);
    switch (item) {
    case ConfigType::firmwareVersion:
        if (!accepted || shown != text) {
            std::abort(); // any text is a version text, kept as it is
        }
        break;
    case ConfigType::isFilter:
    case ConfigType::isAutoUpdate:
        if (!accepted ||
            shown != (text == QLatin1String("T") ? QLatin1String("T") : QLatin1String("F"))) {
            std::abort();
        }
        break;
    default:
        // A number that was taken reads back as itself. Negative numbers shown in hexadecimal
        // ("0x00-5") are the one exception: the number syntax has no such form.
        const bool negativeHex =
            shown.contains(QLatin1String("0x")) && shown.contains(QLatin1Char('-'));
        if (accepted && !negativeHex) {
            if (!store->updateValue(item, shown) || store->getValueString(item) != shown) {
                std::abort();
            }
        }
        break;
    }
    return 0;
}
