#include "common/device_claim.h"

#include "common/hid_io.h"
#include "store/logs_notifiter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <mutex>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

const QString unknownHolder = QStringLiteral("another program");

/// This process's locks: one descriptor per lock file, with the counts of claims that use it.
struct Held {
    int fd = -1;
    int shared = 0;
    int exclusive = 0;
};

struct Registry {
    std::mutex mutex;
    QHash<QString, Held> files;
    QString programName;
    QSet<QString> logged; ///< problems already logged, each once per process
};

Registry& registry() {
    static Registry* instance = new Registry; // outlives every claim, also at exit
    return *instance;
}

/// A lock file name for `key`: letters, digits, '.', '_' and '-' as they are, the rest escaped,
/// and a long key cut and completed with its hash so that the name stays within a file name.
QString fileNameFor(const QString& prefix, const QString& key) {
    QString escaped;
    for (const char c : key.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            u == '.' || u == '_' || u == '-') {
            escaped += QLatin1Char(c);
        } else {
            escaped += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0'));
        }
    }
    if (escaped.size() > 160) {
        const QByteArray hash =
            QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex();
        escaped = escaped.left(100) + QLatin1Char('~') + QString::fromLatin1(hash);
    }
    return QStringLiteral("dorv-%1%2.lock").arg(prefix, escaped);
}

QString nodeFileName(const QByteArray& path) {
    return fileNameFor(QStringLiteral("node-"), QString::fromLocal8Bit(path));
}

#ifdef Q_OS_UNIX

const QString logTag = QStringLiteral("DeviceClaim");

void logOnce(const QString& key, const QString& text) {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.logged.contains(key)) {
            return;
        }
        r.logged.insert(key);
    }
    LogsNotifiter::instance()->addLog(logTag, text);
}

/// Only a plain program name goes into a sentence: the file may have been written by anyone.
QString cleanName(const QString& text) {
    QString name;
    for (const QChar c : text) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_') ||
            c == QLatin1Char('.') || c == QLatin1Char('+')) {
            name += c;
        }
    }
    return name.left(40);
}

/// The processes that hold an exclusive flock on the file behind `fd`, as /proc/locks lists
/// them; empty where it cannot be read.
QList<qint64> exclusiveHolders(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return {};
    }
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QString id = QStringLiteral("%1:%2:%3")
                           .arg(major(st.st_dev), 2, 16, QLatin1Char('0'))
                           .arg(minor(st.st_dev), 2, 16, QLatin1Char('0'))
                           .arg(quint64(st.st_ino));
    QList<qint64> pids;
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter has "->" after the number
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(3) != "WRITE" ||
            QString::fromLatin1(fields.at(5)).compare(id, Qt::CaseInsensitive) != 0) {
            continue;
        }
        pids.append(fields.at(4).toLongLong());
    }
    return pids;
}

/// "<program> (process <pid>)" of the exclusive holder of the file behind `fd`: what the file
/// records when the kernel agrees that process holds it, else the kernel's holder and its
/// command name, else "another program".
QString holderOf(int fd) {
    char buffer[128] = {};
    const ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
    const QStringList recorded =
        got > 0 ? QString::fromUtf8(buffer, int(got)).simplified().split(QLatin1Char(' '))
                : QStringList();
    const QString recordedName = recorded.size() == 2 ? cleanName(recorded.at(0)) : QString();
    const qint64 recordedPid = recorded.size() == 2 ? recorded.at(1).toLongLong() : 0;
    const QList<qint64> holders = exclusiveHolders(fd);
    if (!recordedName.isEmpty() && recordedPid > 0 &&
        (holders.isEmpty() || holders.contains(recordedPid))) {
        return QStringLiteral("%1 (process %2)").arg(recordedName).arg(recordedPid);
    }
    if (!holders.isEmpty()) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(holders.first()));
        const QString name = comm.open(QIODevice::ReadOnly)
                                 ? cleanName(QString::fromUtf8(comm.readAll()))
                                 : QString();
        return QStringLiteral("%1 (process %2)")
            .arg(name.isEmpty() ? QStringLiteral("a program") : name)
            .arg(holders.first());
    }
    return unknownHolder;
}

enum class Opened { ok, notAFile, failed };

/// Opens (creating when missing) the lock file `path`. A shared lock directory is writable by
/// everyone and we may run as root, so a symbolic link, a second hard link or anything but a
/// regular file is not followed but reported as notAFile. `ours` tells whether we may write
/// the holder into it.
Opened openLockFile(const QByteArray& path, bool create, int* fd, bool* ours) {
    *ours = false;
    *fd = -1;
    if (create) {
        *fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (*fd >= 0) {
            fchmod(*fd, 0666); // every user's programs lock and record in it
        } else if (errno != EEXIST) {
            return errno == ELOOP ? Opened::notAFile : Opened::failed;
        }
    }
    if (*fd < 0) {
        const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        *fd = ::open(path.constData(), O_RDWR | flags);
        if (*fd < 0 && errno == EACCES) {
            *fd = ::open(path.constData(), O_RDONLY | flags);
        }
        if (*fd < 0) {
            const int error = errno;
            struct stat st {};
            if (error == ELOOP || (::lstat(path.constData(), &st) == 0 && !S_ISREG(st.st_mode))) {
                return Opened::notAFile;
            }
            errno = error;
            return Opened::failed;
        }
    }
    struct stat st {};
    if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(*fd);
        *fd = -1;
        return Opened::notAFile;
    }
    *ours = st.st_uid == geteuid();
    return Opened::ok;
}

void recordHolder(int fd, const QString& program) {
    const QByteArray line = program.toUtf8() + ' ' + QByteArray::number(qint64(getpid())) + '\n';
    if (ftruncate(fd, 0) != 0 || pwrite(fd, line.constData(), size_t(line.size()), 0) < 0) {
        return; // the kernel's lock table still names us
    }
}

/// The directory when it can hold lock files, else empty (logged once).
QString usableDirectory() {
    const QString dir = DeviceClaim::lockDirectory();
    if (::access(QFile::encodeName(dir).constData(), W_OK | X_OK) != 0) {
        logOnce(QStringLiteral("dir"),
                QStringLiteral("The lock directory %1 cannot be written; updates go on without "
                               "keeping other programs of ours away from the device.")
                    .arg(dir));
        return {};
    }
    return dir;
}

#endif

} // namespace

DeviceClaim::DeviceClaim(Kind kind)
    : _kind(kind) {}

DeviceClaim::~DeviceClaim() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const QString& name : std::as_const(_files)) {
        const auto it = r.files.find(name);
        if (it == r.files.end()) {
            continue;
        }
        Held& held = it.value();
        (_kind == Kind::exclusive ? held.exclusive : held.shared) -= 1;
#ifdef Q_OS_UNIX
        if (held.shared + held.exclusive == 0) {
            ::close(held.fd); // the kernel lets the lock go with the last descriptor
            r.files.erase(it);
        } else if (_kind == Kind::exclusive && held.exclusive == 0) {
            flock(held.fd, LOCK_SH); // this process's short commands still hold it
        }
#endif
    }
}

std::unique_ptr<DeviceClaim> DeviceClaim::take(const HidEntry& entry, Kind kind, Refusal* refusal) {
    std::unique_ptr<DeviceClaim> claim(new DeviceClaim(kind));
    if (!claim->_addFile(fileNameFor(QString(), identityOf(entry)), refusal)) {
        return nullptr;
    }
    if (!entry.path.isEmpty() && !claim->addNode(entry.path, refusal)) {
        return nullptr;
    }
    return claim;
}

bool DeviceClaim::addNode(const QByteArray& path, Refusal* refusal) {
    return _addFile(nodeFileName(path), refusal);
}

bool DeviceClaim::_addFile(const QString& name, Refusal* refusal) {
    Refusal ignored;
    Refusal& why = refusal != nullptr ? *refusal : ignored;
    why = {};
    if (_files.contains(name)) {
        return true;
    }
#ifdef Q_OS_UNIX
    const QString dir = usableDirectory();
    if (dir.isEmpty()) {
        return true;
    }
    const QString program = programName();
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    if (const auto it = r.files.find(name); it != r.files.end()) {
        Held& held = it.value();
        if (_kind == Kind::shared) {
            ++held.shared;
        } else if (held.exclusive > 0) {
            ++held.exclusive;
        } else if (!_files.isEmpty() && flock(held.fd, LOCK_EX | LOCK_NB) == 0) {
            // the device came back under a node this process's own version query already
            // holds, while this claim holds its identity: only another process could object
            ++held.exclusive;
        } else {
            if (!_files.isEmpty()) {
                flock(held.fd, LOCK_SH | LOCK_NB); // a failed conversion dropped the old lock
            }
            // this process's own short command runs; it ends soon
            why.onlyShortHolders = true;
            return false;
        }
        _files.append(name);
        return true;
    }
    const QByteArray path = QFile::encodeName(QDir(dir).filePath(name));
    int fd = -1;
    bool ours = false;
    switch (openLockFile(path, true, &fd, &ours)) {
    case Opened::ok:
        break;
    case Opened::notAFile:
        lock.unlock();
        logOnce(name, QStringLiteral("The lock file %1 is not a plain file; the device is taken "
                                     "as held by another program.")
                          .arg(QString::fromLocal8Bit(path)));
        why.holder = unknownHolder;
        return false;
    case Opened::failed:
        lock.unlock();
        logOnce(name, QStringLiteral("The lock file %1 cannot be opened (%2); going on without it.")
                          .arg(QString::fromLocal8Bit(path), qt_error_string(errno)));
        return true;
    }
    if (flock(fd, (_kind == Kind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        // a shared lock that can be had means only short commands stand in the way
        if (_kind == Kind::exclusive && flock(fd, LOCK_SH | LOCK_NB) == 0) {
            why.onlyShortHolders = true;
        } else {
            why.holder = holderOf(fd);
        }
        ::close(fd);
        return false;
    }
    if (_kind == Kind::exclusive && ours) {
        recordHolder(fd, program);
    }
    Held held;
    held.fd = fd;
    (_kind == Kind::exclusive ? held.exclusive : held.shared) = 1;
    r.files.insert(name, held);
#endif
    _files.append(name);
    return true;
}

QString DeviceClaim::updatedElsewhere(const HidEntry& entry) {
#ifdef Q_OS_UNIX
    const QString dir = usableDirectory();
    if (dir.isEmpty()) {
        return {};
    }
    QStringList names{fileNameFor(QString(), identityOf(entry))};
    if (!entry.path.isEmpty()) {
        names.append(nodeFileName(entry.path));
    }
    for (const QString& name : std::as_const(names)) {
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            if (r.files.contains(name)) {
                continue; // held by this process: nobody else holds it exclusively
            }
        }
        int fd = -1;
        bool ours = false;
        const QByteArray path = QFile::encodeName(QDir(dir).filePath(name));
        const Opened opened = openLockFile(path, false, &fd, &ours);
        if (opened == Opened::notAFile) {
            return unknownHolder;
        }
        if (opened == Opened::failed) {
            continue; // no such file: nobody ever claimed it
        }
        QString holder;
        if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
            holder = holderOf(fd);
        }
        ::close(fd);
        if (!holder.isEmpty()) {
            return holder;
        }
    }
#else
    Q_UNUSED(entry);
#endif
    return {};
}

QString DeviceClaim::busyText(const QString& holder) {
    return QStringLiteral("This DORV is being updated by %1.")
        .arg(holder.isEmpty() ? unknownHolder : holder);
}

QString DeviceClaim::identityOf(const HidEntry& entry) {
    if (!entry.serial_number.isEmpty()) {
        return QStringLiteral("serial-") + entry.serial_number;
    }
#ifdef Q_OS_LINUX
    // the USB port survives the jump: /sys/class/hidraw/hidrawN/device leads through
    // .../usb3/3-1.4/3-1.4:1.0/0003:VVVV:PPPP.NNNN, and "3-1.4" is the port
    const QString node = QFileInfo(QString::fromLocal8Bit(entry.path)).fileName();
    if (!node.isEmpty()) {
        const QString device =
            QFileInfo(QStringLiteral("/sys/class/hidraw/%1/device").arg(node)).canonicalFilePath();
        static const QRegularExpression port(QStringLiteral("^\\d+-\\d+(\\.\\d+)*$"));
        const QStringList parts = device.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
            if (port.match(*it).hasMatch()) {
                return QStringLiteral("usb-") + *it;
            }
        }
    }
#endif
    // nothing tells this DORV from another one without a serial number: one claim for them all
    return QStringLiteral("unidentified");
}

QString DeviceClaim::lockDirectory() {
    if (const QString dir = qEnvironmentVariable("DORV_LOCK_DIR"); !dir.isEmpty()) {
        return dir;
    }
#ifdef Q_OS_UNIX
    if (::access("/run/lock", W_OK | X_OK) == 0) {
        return QStringLiteral("/run/lock");
    }
#endif
    if (const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR"); !dir.isEmpty()) {
        return dir;
    }
    return QDir::tempPath();
}

void DeviceClaim::setProgramName(const QString& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.programName = name;
}

QString DeviceClaim::programName() {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (!r.programName.isEmpty()) {
            return r.programName;
        }
    }
    const QString file = QCoreApplication::instance() != nullptr
                             ? QFileInfo(QCoreApplication::applicationFilePath()).fileName()
                             : QString();
    return file.isEmpty() ? QStringLiteral("dorv") : file;
}
