#pragma once

#include "common/firmware_image_file.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

/// The configuration items that have a text form.
enum class ConfigType {
    vendorId,
    productId,
    usagePages,
    sendPacketLength,
    receivePacketLength,
    firmwareWriteAddress,
    firmwareFilePath,
    firmwareVersion,
    isFilter,
    isAutoUpdate,
    sRamSize,
};

/// Outcome of reading a chosen firmware file: its bytes, or why it cannot be used.
struct FirmwareFileRead {
    std::optional<QByteArray> data;
    QString problem; ///< a clause such as "it is a directory" when there is no data
};

/// Outcome of loading a chosen firmware file as the image.
struct FirmwareFileLoad {
    bool applied = false; ///< the path and the image now name and hold this file
    QString problem;      ///< why not, as a clause; empty when applied
    FirmwareFileImage::Format format = FirmwareFileImage::Format::binary;
    qint64 size = 0;        ///< the image's bytes as read or converted, before the zero fill
    quint32 hexAddress = 0; ///< Intel HEX: the device address of image byte 0
};

/// The one configuration record, with the firmware image in use. In memory only: every start
/// begins from the defaults below and the built-in image.
class ConfigNotifier : public QObject {
    Q_OBJECT
public:
    /// The process-wide store. The first call sets the defaults and starts loading the built-in
    /// image without waiting for it.
    static ConfigNotifier* instance();

    /// A chosen file larger than this is refused like an unreadable one.
    static constexpr qint64 maxFirmwareFileSize = qint64(64) * 1024 * 1024;

    QList<qint64> vendorId{0x2B73};
    QList<qint64> productId{0x005C, 0x005D, 0x005E, 0x005F};
    QList<qint64> usagePages{0xFFC0};
    qint64 sendPacketLength = 64;
    qint64 receivePacketLength = 64;
    qint64 sRamSize = 5120;
    qint64 firmwareWriteAddress = 0x0800;
    QString firmwareFilePath;
    QString firmwareVersion = QStringLiteral("9.9");
    QByteArray firmwareData; ///< zero-filled to a multiple of sRamSize once processed
    qint64 receiveTimeout = 5000;
    bool isFilter = true;
    bool isAutoUpdate = true;

    /// Sets one item from its text form and announces the change. Returns false on a format
    /// error: nothing is announced, a list keeps the numbers before the bad piece, a single
    /// number keeps its previous value.
    bool updateValue(ConfigType item, const QString& text);
    /// The item's current value in its text form.
    QString getValueString(ConfigType item) const;

    /// Loads the built-in image from the resource ":/assets/data/MAINDATA".
    QCoro::Task<> loadMyBinaryFile();
    /// True once a load of the built-in image has ended, whatever its outcome (the one that
    /// instance() starts, usually).
    bool isBuiltInImageLoadDone() const { return _builtInLoadDone; }
    /// Reads the file at `path` (off the user-interface thread, on a thread that nothing waits
    /// for) as the image; only then do firmwareFilePath and the image change, together. A file
    /// that parses completely as Intel HEX is converted to its binary image (firmwareFileImage),
    /// which must start at the write address it will be written at; any other file is taken
    /// byte for byte. A file that cannot be used (not a regular file, unreadable, over
    /// maxFirmwareFileSize, a read that makes no progress for the timing settings'
    /// fileReadTimeout, text that is not Intel HEX throughout, Intel HEX that breaks at a line or
    /// starts at another address) leaves both as they were. Either way the
    /// log says what happened under the tag "Firmware file": the format read, or the reason.
    QCoro::Task<FirmwareFileLoad> loadFirmwareFile(QString path);
    /// loadFirmwareFile() for those that need no outcome (the firmware file panel).
    QCoro::Task<> readFile(QString path);

    /// Reads a chosen file: only a regular file is opened, so that a named pipe or a device
    /// node never blocks a thread, and one larger than `limit` is refused before it is read.
    /// Raises `progress` (when given) as bytes arrive. Used by readFile() unless a test replaced
    /// it.
    static FirmwareFileRead readFirmwareFile(const QString& path, qint64 limit,
                                             std::atomic<qint64>* progress = nullptr);
    using FirmwareFileReader =
        std::function<FirmwareFileRead(const QString&, qint64, std::atomic<qint64>*)>;
    /// Test seam: replaces readFirmwareFile() (an empty function restores it).
    static void setFirmwareFileReaderForTests(FirmwareFileReader reader);
    /// Processes the image just stored in firmwareData: marker, zero fill, version text, then
    /// announces the change.
    void initData();

    /// The number syntax of the text forms: optional white space around, optional sign, then
    /// decimal digits or 0x/0X and hexadecimal digits. Anything else gives no value.
    static std::optional<qint64> parseNumber(const QString& text);

signals:
    void changed();
    /// A load of the built-in image has ended (after its changed(), when it changed anything).
    void builtInImageLoadDone();

private:
    ConfigNotifier() = default;
    bool _builtInLoadDone = false;
    /// Counts the reads readFile() has started; only the latest may store its image.
    quint64 _fileReadSerial = 0;
    /// Counts the chosen files whose image has been stored; a built-in load that finishes after
    /// one of them is dropped.
    quint64 _fileImagesApplied = 0;
};
