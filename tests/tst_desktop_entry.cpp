// The program and its installed desktop file must name each other: desktops match a window to
// its launcher and icon by the desktop file name (Wayland) or by the window class, which Qt takes
// from the application name (X11, StartupWMClass). The window icon must load, which it only does
// with the SVG plugins at hand.

#include "my_app.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMap>
#include <QTest>

namespace {

/// The keys of the [Desktop Entry] group; empty when the file cannot be read.
QMap<QString, QString> desktopEntry(const QString& path) {
    QMap<QString, QString> entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entry;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            inGroup = line == QLatin1String("[Desktop Entry]");
        else if (const qsizetype equals = line.indexOf(QLatin1Char('=')); inGroup && equals > 0)
            entry.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return entry;
}

} // namespace

class TstDesktopEntry : public QObject {
    Q_OBJECT

private slots:
    void programAndDesktopFileNameEachOther();
};

void TstDesktopEntry::programAndDesktopFileNameEachOther() {
    const QString path = QStringLiteral(DORV_DESKTOP_FILE);
    const QMap<QString, QString> entry = desktopEntry(path);
    QVERIFY2(!entry.isEmpty(), qPrintable(path));

    MyApp::configure(*qobject_cast<QApplication*>(QCoreApplication::instance()));

    QCOMPARE(QGuiApplication::desktopFileName() + QStringLiteral(".desktop"),
             QFileInfo(path).fileName());
    QCOMPARE(entry.value(QStringLiteral("Icon")), QGuiApplication::desktopFileName());
    QCOMPARE(entry.value(QStringLiteral("StartupWMClass")), QCoreApplication::applicationName());
    QCOMPARE(entry.value(QStringLiteral("Name")), QString::fromLatin1(MyApp::title));

    const QPixmap icon = QApplication::windowIcon().pixmap(64, 64);
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.size(), QSize(64, 64));
}

QTEST_MAIN(TstDesktopEntry)
#include "tst_desktop_entry.moc"
