#include "store/config_notifiter.h"

#include "common/future_result.h"

#include "common/bin_version_reader.h"
#include "common/int_extensions.h"
#include "common/timing.h"
#include "store/logs_notifiter.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QScopeGuard>
#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorosignal.h>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <limits>
#include <thread>

namespace {

const QString builtInImagePath = QStringLiteral(":/assets/data/MAINDATA");
const QString fileTap = QStringLiteral("Firmware file");

/// The whole file, or nothing when it cannot be opened or read, or holds more than `limit`
/// bytes. Runs on a worker thread: it touches nothing but its arguments.
std::optional<QByteArray> readWholeFile(const QString& path, qint64 limit) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Refuse an oversized file by its size before reading any of it. Pipes and devices report
    // no size, so the read below is bounded as well.
    if (file.size() > limit)
        return std::nullopt;

    constexpr qint64 chunk = qint64(1) << 20;
    QByteArray data;
    data.reserve(qsizetype(file.size()));
    for (;;) {
        const qsizetype oldSize = data.size();
        data.resize(oldSize + qsizetype(chunk));
        const qint64 got = file.read(data.data() + oldSize, chunk);
        if (got < 0)
            return std::nullopt;
        data.resize(oldSize + qsizetype(got));
        if (qint64(data.size()) > limit)
            return std::nullopt;
        if (got == 0)
            break;
    }
    data.squeeze();
    return data;
}

ConfigNotifier::FirmwareFileReader& fileReaderSlot() {
    static ConfigNotifier::FirmwareFileReader reader;
    return reader;
}

FirmwareFileRead refused(const QString& problem) {
    return {std::nullopt, problem};
}

QString tooLarge(qint64 size) {
    return QStringLiteral("it is larger than 64 MiB (%1 bytes)").arg(size);
}

/// Runs `work` on a thread of its own that nobody waits for: a read that never returns (a hung
/// network mount) keeps that thread, not the program, from ending.
template<typename T> QFuture<T> runDetached(std::function<T()> work) {
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    std::thread([promise, work = std::move(work)] {
        promise->addResult(work());
        promise->finish();
    }).detach();
    return future;
}

#ifdef Q_OS_UNIX
/// Why a node of this type is not a firmware file, or empty text for a regular file.
QString nodeProblem(mode_t mode) {
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return QStringLiteral("it is a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a named pipe, not a regular file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device, not a regular file");
    return QStringLiteral("it is not a regular file");
}

QString systemError(int code) {
    return QStringLiteral("it cannot be read (%1)").arg(qt_error_string(code));
}
#endif

/// Decimal or 0x-prefixed hexadecimal digits, accumulated into a magnitude of at most `limit`.
std::optional<quint64> parseMagnitude(QStringView digits, int base, quint64 limit) {
    if (digits.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (const QChar c : digits) {
        const char16_t u = c.unicode();
        int digit;
        if (u >= '0' && u <= '9')
            digit = u - '0';
        else if (base == 16 && u >= 'a' && u <= 'f')
            digit = u - 'a' + 10;
        else if (base == 16 && u >= 'A' && u <= 'F')
            digit = u - 'A' + 10;
        else
            return std::nullopt;
        if (value > (limit - quint64(digit)) / quint64(base))
            return std::nullopt;
        value = value * quint64(base) + quint64(digit);
    }
    return value;
}

QString joinHex(const QList<qint64>& values, const QString& separator) {
    QStringList parts;
    parts.reserve(values.size());
    for (const qint64 value : values)
        parts.append(toHexString(value));
    return parts.join(separator);
}

/// Replaces `list` by the numbers of the comma-separated `text`. On a bad piece the list keeps
/// the numbers before it.
bool parseList(QList<qint64>& list, const QString& text) {
    list = QList<qint64>();
    const QStringList pieces = text.split(QLatin1Char(','));
    for (const QString& piece : pieces) {
        const std::optional<qint64> value = ConfigNotifier::parseNumber(piece);
        if (!value)
            return false;
        list.append(*value);
    }
    return true;
}

bool parseSingle(qint64& field, const QString& text) {
    const std::optional<qint64> value = ConfigNotifier::parseNumber(text);
    if (!value)
        return false;
    field = *value;
    return true;
}

QString flagText(bool flag) {
    return flag ? QStringLiteral("T") : QStringLiteral("F");
}

} // namespace

ConfigNotifier* ConfigNotifier::instance() {
    static ConfigNotifier* const store = [] {
        auto* created = new ConfigNotifier;
        // Fire and forget: the task's frame lives on until the load completes.
        created->loadMyBinaryFile();
        return created;
    }();
    return store;
}

std::optional<qint64> ConfigNotifier::parseNumber(const QString& text) {
    QStringView rest = QStringView(text).trimmed();
    bool negative = false;
    if (rest.startsWith(QLatin1Char('+')) || rest.startsWith(QLatin1Char('-'))) {
        negative = rest.front() == QLatin1Char('-');
        rest = rest.mid(1);
    }
    int base = 10;
    if (rest.startsWith(QLatin1String("0x")) || rest.startsWith(QLatin1String("0X"))) {
        base = 16;
        rest = rest.mid(2);
    }
    constexpr quint64 maxPositive = quint64(std::numeric_limits<qint64>::max());
    const std::optional<quint64> magnitude =
        parseMagnitude(rest, base, negative ? maxPositive + 1 : maxPositive);
    if (!magnitude)
        return std::nullopt;
    if (!negative)
        return qint64(*magnitude);
    // -(2^63) has no positive counterpart; two's-complement negation of the magnitude gives it.
    return qint64(quint64(0) - *magnitude);
}

bool ConfigNotifier::updateValue(ConfigType item, const QString& text) {
    bool ok = true;
    switch (item) {
    case ConfigType::vendorId:
        ok = parseList(vendorId, text);
        break;
    case ConfigType::productId:
        ok = parseList(productId, text);
        break;
    case ConfigType::usagePages:
        ok = parseList(usagePages, text);
        break;
    case ConfigType::sendPacketLength:
        ok = parseSingle(sendPacketLength, text);
        break;
    case ConfigType::receivePacketLength:
        ok = parseSingle(receivePacketLength, text);
        break;
    case ConfigType::firmwareWriteAddress:
        ok = parseSingle(firmwareWriteAddress, text);
        break;
    case ConfigType::firmwareFilePath:
        // Path and image change together once the file has been read, so that the path shown
        // always names the image in use; a file that cannot be used changes neither.
        readFile(text);
        return true;
    case ConfigType::firmwareVersion:
        firmwareVersion = text;
        break;
    case ConfigType::isFilter:
        isFilter = text == QLatin1String("T");
        break;
    case ConfigType::isAutoUpdate:
        isAutoUpdate = text == QLatin1String("T");
        break;
    case ConfigType::sRamSize:
        ok = parseSingle(sRamSize, text);
        break;
    }
    if (!ok)
        return false;
    emit changed();
    return true;
}

QString ConfigNotifier::getValueString(ConfigType item) const {
    switch (item) {
    case ConfigType::vendorId:
        return joinHex(vendorId, QStringLiteral(","));
    case ConfigType::productId:
        return joinHex(productId, QStringLiteral(","));
    case ConfigType::usagePages:
        return joinHex(usagePages, QStringLiteral(", "));
    case ConfigType::sendPacketLength:
        return QString::number(sendPacketLength);
    case ConfigType::receivePacketLength:
        return QString::number(receivePacketLength);
    case ConfigType::firmwareWriteAddress:
        return toHexString(firmwareWriteAddress);
    case ConfigType::firmwareFilePath:
        return firmwareFilePath;
    case ConfigType::firmwareVersion:
        return firmwareVersion;
    case ConfigType::isFilter:
        return flagText(isFilter);
    case ConfigType::isAutoUpdate:
        return flagText(isAutoUpdate);
    case ConfigType::sRamSize:
        return QString::number(sRamSize);
    }
    return {};
}

QCoro::Task<> ConfigNotifier::loadMyBinaryFile() {
    const quint64 fileImagesBefore = _fileImagesApplied;
    const std::optional<QByteArray> image = co_await resultFromEventLoop(
        QtConcurrent::run(readWholeFile, builtInImagePath, std::numeric_limits<qint64>::max()));
    // A file the user chose while the built-in image was loading wins over it.
    if (image && _fileImagesApplied == fileImagesBefore) {
        firmwareData = *image;
        if (!firmwareData.isEmpty())
            initData();
    }
    _builtInLoadDone = true;
    emit builtInImageLoadDone();
}

FirmwareFileRead ConfigNotifier::readFirmwareFile(const QString& path, qint64 limit,
                                                  std::atomic<qint64>* progress) {
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    // Looked at before it is opened: opening a named pipe waits for a writer, and opening a
    // device node can have effects of its own.
    struct stat status {};
    if (::stat(native.constData(), &status) != 0)
        return refused(systemError(errno));
    if (QString problem = nodeProblem(status.st_mode); !problem.isEmpty())
        return refused(problem);
    if (qint64(status.st_size) > limit)
        return refused(tooLarge(qint64(status.st_size)));

    // Non-blocking, and checked again once open, in case the path was replaced meanwhile.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return refused(systemError(errno));
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    if (::fstat(fd, &status) != 0)
        return refused(systemError(errno));
    if (QString problem = nodeProblem(status.st_mode); !problem.isEmpty())
        return refused(problem);

    QByteArray data;
    constexpr qsizetype chunk = qsizetype(1) << 20;
    // room for the whole file at once: growing a chunk at a time would copy it over and over
    data.reserve(qsizetype(status.st_size) + chunk);
    for (;;) {
        const qsizetype oldSize = data.size();
        data.resize(oldSize + chunk);
        const ssize_t got = ::read(fd, data.data() + oldSize, size_t(chunk));
        if (got < 0 && errno == EINTR) {
            data.resize(oldSize);
            continue;
        }
        if (got < 0)
            return refused(systemError(errno));
        data.resize(oldSize + qsizetype(got));
        if (progress)
            progress->fetch_add(got, std::memory_order_relaxed);
        // the file may have grown since it was looked at
        if (qint64(data.size()) > limit)
            return refused(tooLarge(qint64(data.size())));
        if (got == 0)
            break;
    }
    data.squeeze();
    return {data, {}};
#else
    const QFileInfo info(path);
    if (info.isDir())
        return refused(QStringLiteral("it is a directory"));
    if (info.exists() && !info.isFile())
        return refused(QStringLiteral("it is not a regular file"));
    if (info.size() > limit)
        return refused(tooLarge(info.size()));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refused(QStringLiteral("it cannot be read (%1)").arg(file.errorString()));
    QByteArray data;
    constexpr qint64 chunk = qint64(1) << 20;
    for (;;) {
        const QByteArray piece = file.read(chunk);
        if (piece.isEmpty()) {
            if (file.error() != QFileDevice::NoError)
                return refused(QStringLiteral("it cannot be read (%1)").arg(file.errorString()));
            break;
        }
        data += piece;
        if (progress)
            progress->fetch_add(piece.size(), std::memory_order_relaxed);
        if (qint64(data.size()) > limit)
            return refused(tooLarge(qint64(data.size())));
    }
    return {data, {}};
#endif
}

void ConfigNotifier::setFirmwareFileReaderForTests(FirmwareFileReader reader) {
    fileReaderSlot() = std::move(reader);
}

QCoro::Task<> ConfigNotifier::readFile(QString path) {
    // a task before it is awaited: g++ 12 mishandles the temporaries of a call inside co_await
    QCoro::Task<FirmwareFileLoad> loading = loadFirmwareFile(std::move(path));
    co_await loading;
}

QCoro::Task<FirmwareFileLoad> ConfigNotifier::loadFirmwareFile(QString path) {
    struct Read {
        FirmwareFileRead read;
        FirmwareFileImage file;
    };
    const quint64 serial = ++_fileReadSerial;
    const FirmwareFileReader reader =
        fileReaderSlot() ? fileReaderSlot() : FirmwareFileReader(&ConfigNotifier::readFirmwareFile);
    // Raised by the worker as it reads and parses; shared, since a read given up on may still
    // run after this coroutine has ended.
    const auto progress = std::make_shared<std::atomic<qint64>>(0);
    const QFuture<Read> future =
        runDetached<Read>([reader, path, progress, limit = maxFirmwareFileSize]() -> Read {
            Read result{reader(path, limit, progress.get()), {}};
            if (result.read.data) {
                // an Intel HEX file of 64 MiB takes a while to parse: not on the caller's thread
                result.file = firmwareFileImage(*result.read.data, limit,
                                                QFileInfo(path).fileName(), progress.get());
            }
            return result;
        });
    QFutureWatcher<Read> watcher;
    watcher.setFuture(future); // finished() is posted, also for a read that is done already
    // A large image on a slow share may take long: only a read that stands still is given up.
    bool finished = false;
    qint64 seen = 0;
    for (;;) {
        const auto ended = co_await qCoro(&watcher, &QFutureWatcherBase::finished,
                                          timingSettings().fileReadTimeout);
        if (ended || watcher.isFinished()) {
            finished = true;
            break;
        }
        const qint64 now = progress->load(std::memory_order_relaxed);
        if (now == seen) {
            break;
        }
        seen = now;
    }
    FirmwareFileLoad outcome;
    // Only the most recently chosen file may replace the image; an older read that finishes
    // late is dropped, whatever its outcome.
    if (serial != _fileReadSerial) {
        outcome.problem = QStringLiteral("another file was chosen meanwhile");
        co_return outcome;
    }
    const auto giveUp = [&path, &outcome](const QString& problem) {
        LogsNotifiter::instance()->addLog(fileTap, QStringLiteral("Cannot use the firmware file ") +
                                                       path + QStringLiteral(": ") + problem +
                                                       QLatin1Char('.'));
        outcome.problem = problem;
    };
    if (!finished) {
        giveUp(QStringLiteral("reading it made no progress for %1 ms")
                   .arg(timingSettings().fileReadTimeout.count()));
        co_return outcome;
    }
    const Read read = future.result();
    if (!read.read.data) {
        giveUp(read.read.problem);
        co_return outcome;
    }
    outcome.format = read.file.format;
    QString problem = read.file.problem;
    if (problem.isEmpty()) {
        problem = hexAddressProblem(read.file, firmwareWriteAddress);
    }
    if (!problem.isEmpty()) {
        giveUp(problem);
        co_return outcome;
    }
    outcome.applied = true;
    outcome.size = read.file.image.size();
    outcome.hexAddress = read.file.hexAddress;
    LogsNotifiter::instance()->addLog(
        fileTap, QStringLiteral("Read the firmware file ") + path + QStringLiteral(" as ") +
                     firmwareFormatName(read.file.format) +
                     (read.file.format == FirmwareFileImage::Format::intelHex
                          ? QStringLiteral(": %1 bytes from address %2.")
                                .arg(outcome.size)
                                .arg(toHexString(read.file.hexAddress))
                          : QStringLiteral(": %1 bytes.").arg(outcome.size)));
    ++_fileImagesApplied;
    firmwareFilePath = path;
    firmwareData = read.file.image;
    initData();
    co_return outcome;
}

void ConfigNotifier::initData() {
    const QByteArray image = firmwareData;
    const qsizetype n = image.size();

    // The marker decides on the image as read, before the fill. An image too short to hold the
    // marker and the address counts as carrying none.
    if (const std::optional<qint64> address = headerWriteAddress(image)) {
        firmwareWriteAddress = *address;
    }

    // Round up to a whole number of blocks. The configuration page lets any number through: a
    // block size of zero or less has no multiple to round to, and one larger than the largest
    // image we accept is no real block size (filling to it could exhaust memory). In both cases
    // the image stays as read.
    if (sRamSize > 0 && sRamSize <= maxFirmwareFileSize) {
        const qint64 remainder = qint64(n) % sRamSize;
        if (remainder != 0) {
            QByteArray filled(qsizetype(qint64(n) + sRamSize - remainder), '\0');
            std::copy(image.cbegin(), image.cend(), filled.begin());
            firmwareData = filled;
        }
    }

    firmwareVersion = BinVersionReader::getBinVersion(firmwareData) + QLatin1Char(':') +
                      BinVersionReader::getBinBuildNum(firmwareData);
    emit changed();
}
