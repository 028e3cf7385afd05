// The command line: which action the arguments ask for, and that --help lists the very keys the
// update window listens to. (tests/packaging/check_command_line.sh runs the real program.)

#include "command_line.h"

// my_custom_dialog.h needs QLabel complete
#include <QLabel>

#include "my_custom_dialog.h"

#include <QKeySequence>
#include <QSet>
#include <QShortcut>
#include <QTest>

#include <vector>

// Registers the action enum with Qt's meta-type system, so that addColumn and QFETCH can carry it
// as a data column.
Q_DECLARE_METATYPE(CommandLine::Action)

class TstCommandLine : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void helpListsTheUpdateWindowShortcuts();
};

// Each row holds the arguments without a program name and the action parse must choose. The rows
// show that the first recognised option wins, that the toolkit's own options before it do not hide
// it, and that anything that is not an exact option, such as "--help=all" or "-vh", leaves the
// default run.
void TstCommandLine::parse_data() {
    using CommandLine::Action;
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Action>("action");

    QTest::addRow("none") << QStringList{} << Action::run;
    QTest::addRow("--help") << QStringList{"--help"} << Action::showHelp;
    QTest::addRow("-h") << QStringList{"-h"} << Action::showHelp;
    QTest::addRow("--version") << QStringList{"--version"} << Action::showVersion;
    QTest::addRow("-v") << QStringList{"-v"} << Action::showVersion;
    QTest::addRow("the first option decides")
        << QStringList{"--version", "--help"} << Action::showVersion;
    QTest::addRow("the first option decides, short") << QStringList{"-h", "-v"} << Action::showHelp;
    QTest::addRow("after the toolkit's own options")
        << QStringList{"-platform", "offscreen", "--help"} << Action::showHelp;
    QTest::addRow("other arguments are ignored")
        << QStringList{"--verbose", "firmware.bin", "-x"} << Action::run;
    QTest::addRow("only whole options count")
        << QStringList{"--help=all", "--versions", "help", "-vh", ""} << Action::run;
}

void TstCommandLine::parse() {
    QFETCH(QStringList, arguments);
    QFETCH(CommandLine::Action, action);

    // The byte arrays stay in storage for the whole call, so the char pointers collected from them
    // next remain valid while parse reads them.
    std::vector<QByteArray> storage;
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<const char*> argv;
    for (const QByteArray& argument : storage)
        argv.push_back(argument.constData());

    QCOMPARE(CommandLine::parse(argv), action);
}

// A fresh update window's QShortcuts and the help table's keys are brought to one spelling through
// QKeySequence's portable text and compared as sets. A shortcut in the window but not in the
// table, or the reverse, fails the comparison. Each table entry's raw key text must also appear
// word for word in the help text.
void TstCommandLine::helpListsTheUpdateWindowShortcuts() {
    MyCustomDialog window;
    QSet<QString> registered;
    for (const QShortcut* shortcut : window.findChildren<QShortcut*>())
        registered.insert(shortcut->key().toString(QKeySequence::PortableText));
    // Without this check, a window with no shortcuts and an empty table would compare equal and
    // pass.
    QVERIFY(!registered.isEmpty());

    const std::string help = CommandLine::helpText();
    QSet<QString> listed;
    for (const CommandLine::Shortcut& shortcut : CommandLine::maintenanceShortcuts) {
        listed.insert(
            QKeySequence(QString::fromLatin1(shortcut.keys)).toString(QKeySequence::PortableText));
        QVERIFY2(help.find(shortcut.keys) != std::string::npos, shortcut.keys);
    }
    QCOMPARE(listed, registered);
}

QTEST_MAIN(TstCommandLine)
#include "tst_command_line.moc"
