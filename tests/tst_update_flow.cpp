// The update window and its result pages, driven like a user would against the simulated DORV.

#include "support/shell.h"
#include "support/update_flow.h"

#include "common/app_exit.h"
#include "common/global.h"
#include "common/update_failure.h"
#include "my_custom_dialog.h"
#include "store/config_notifiter.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"
#include "widgets/elided_label.h"
#include "widgets/update_view_fail.h"
#include "widgets/update_view_progress.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace updateflow;

namespace {

// Upper bound in milliseconds for a whole update run, from the tap on Start to the result page.
// The QTRY_*_WITH_TIMEOUT checks and runUntil use it where the flow goes through the simulated
// device.
constexpr int flowTimeout = 15000;

// Turns the image into the same list type that bytesOf gives for the simulated flash, so QCOMPARE
// compares two equal types. Each char is converted to uint8_t, so a byte such as 0xFF is the same
// value on both sides.
QList<uint8_t> bytesOf(const QByteArray& data) {
    return QList<uint8_t>(data.cbegin(), data.cend());
}

// Overload for the simulated flash contents, so the flash and the image can be compared element by
// element.
QList<uint8_t> bytesOf(const std::vector<uint8_t>& data) {
    return QList<uint8_t>(data.cbegin(), data.cend());
}

} // namespace

// Qt Test runs each private slot as a test function in declaration order. It calls init before
// each function and cleanup after it, and each *_data slot supplies the rows for the function of
// the same name.
class TestUpdateFlow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void extractBeforeColon_data();
    void extractBeforeColon();
    void windowWithoutDevice();
    void versionTextsShownLiterally();
    void footerWrapsWhenNarrow_data();
    void footerWrapsWhenNarrow();
    void windowSizeOnFirstShow_data();
    void windowSizeOnFirstShow();
    void uncoveredPageKeepsTheWindow();

    void startOnApplicationDevice();
    void startOnBootloaderDevice();
    void deviceNeverReturns();
    void missingAcknowledgement_data();
    void missingAcknowledgement();
    void startWithoutDevice();
    void startWhileTheVersionQueryHangs();
    void startWritesTheDeviceItShowed_data();
    void startWritesTheDeviceItShowed();
    void unwritableImageFailsBeforeTheDevice_data();
    void unwritableImageFailsBeforeTheDevice();
    void surplusAcknowledgementCompletesNothing();
    void imageWithoutHeaderIsWrittenWithANote_data();
    void imageWithoutHeaderIsWrittenWithANote();

    void progressViewPercent_data();
    void progressViewPercent();
    void progressPageBreaksItsTextEvenly();
    void progressCloseTest_data();
    void progressCloseTest();
    void resultPageControls_data();
    void resultPageControls();
    void shortcutsOnlyOnTheVisibleWindow();
    void keyboardStartsOnStart();
    void failurePageSaysWhy_data();
    void failurePageSaysWhy();
    void closeFromOutsideWaitsForTheWrite_data();
    void closeFromOutsideWaitsForTheWrite();

private:
    // The update window on top of the fixture's navigator, as the fixture's top<T>() gives it.
    // Tests that tap "Start" begin from it.
    MyCustomDialog* home() const { return app->top<MyCustomDialog>(); }

    // Recreated in init for every test function and destroyed in cleanup, so no page or focus
    // carries over between tests.
    std::unique_ptr<AppWindow> app;
    // Exit statuses recorded by the handler installed in initTestCase. An empty list proves that
    // nothing tried to end the program, and resultPageControls checks the exact status.
    QList<int> exitCodes;
};

// Runs once before all tests: short waits keep the bootloader and reply timeouts small, and the
// exit handler keeps the test process alive.
void TestUpdateFlow::initTestCase() {
    useShortWaits();
    // Records the status instead of ending the process, so a page that would quit can be checked
    // and the next test still runs.
    setAppExitHandler([this](int status) { exitCodes.append(status); });
    // Later tests compare the flash against firmwareData, so the built-in image must be loaded
    // before any of them starts.
    QVERIFY(testsupport::waitForBuiltInImage());
    QVERIFY(!ConfigNotifier::instance()->firmwareData.isEmpty());
}

void TestUpdateFlow::init() {
    // Each test starts with no simulated device, no pending bootloader wait, no failure reason and
    // empty logs. This lets the log counts in imageWithoutHeaderIsWrittenWithANote see only the
    // current test's messages.
    QVERIFY(emptyRegistry());
    clearBootloaderWait();
    setUpdateFailureReason({});
    LogsNotifiter::instance()->clearLogs();
    exitCodes.clear();
    app = std::make_unique<AppWindow>();
    // Pages are sized and focused only once the window is exposed, so the size and focus checks
    // need this wait.
    QVERIFY(QTest::qWaitForWindowExposed(&app->window));
    QVERIFY(home());
}

void TestUpdateFlow::cleanup() {
    // a wait left running would end its attempt on the next test's window
    clearBootloaderWait();
    // let page transitions finish: the navigator is not taken down in the middle of one here
    QTRY_VERIFY(app->navigator->findChildren<QPropertyAnimation*>().isEmpty());
    // The window goes first, then the simulated devices and the device list. The next init then
    // finds an empty registry.
    app.reset();
    hidsim::reset();
    DevicesNotifier::instance()->clearDevices();
}

// Rows for cutting at the first colon: "a:b:c" gives "a", text without a colon comes back whole,
// and a leading colon or empty input gives an empty string.
void TestUpdateFlow::extractBeforeColon_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::addRow("version and build") << "1.2:7"
                                       << "1.2";
    QTest::addRow("no colon") << "9.9"
                              << "9.9";
    QTest::addRow("colon first") << ":3"
                                 << "";
    QTest::addRow("first colon only") << "a:b:c"
                                      << "a";
    QTest::addRow("empty") << ""
                           << "";
}

void TestUpdateFlow::extractBeforeColon() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(MyCustomDialog::_extractBeforeColon(text), expected);
}

void TestUpdateFlow::windowWithoutDevice() {
    MyCustomDialog* window = home();
    // With no device the current version is "0.0". The update line uses the configured image
    // version, cut at its first colon. The two spaces after "Update Version:" are part of the
    // expected label.
    QCOMPARE(window->currentVersionLabel()->text(), QStringLiteral("Current Version: 0.0"));
    const QString imageVersion = ConfigNotifier::instance()->firmwareVersion;
    QCOMPARE(window->updateVersionLabel()->text(),
             QStringLiteral("Update Version:  ") +
                 MyCustomDialog::_extractBeforeColon(imageVersion));
    QVERIFY(showsText(window, QStringLiteral("Updates the version of your DORV firmware.")));
    QVERIFY(showsText(window,
                      QStringLiteral("Start your DORV in update mode by connecting the PC or mac "
                                     "with a USB cable and pressing the SHIFT button and REC "
                                     "button.")));

    // "Close" then "Start", in that order, on one row at the right edge
    WindowsButton* close = findButton(window->footer(), QStringLiteral("Close"));
    WindowsButton* start = findButton(window->footer(), QStringLiteral("Start"));
    QVERIFY(close && start);
    // Same top edge means one row. Close's right edge left of Start's x means Close comes first.
    // Less than 24 px between Start and the footer's edge means the row sits at the right.
    QCOMPARE(close->y(), start->y());
    QVERIFY(close->geometry().right() < start->x());
    QVERIFY(window->footer()->width() - start->geometry().right() < 24);
}

void TestUpdateFlow::versionTextsShownLiterally() {
    // Markup in the device's product and version must reach the labels as literal text.
    hidsim::DeviceConfig device = dorv();
    device.applicationProduct = L"<b>x</b>";
    device.applicationVersion = "<b>x</b>:1";
    hidsim::attach(device);
    MyCustomDialog* window = home();
    // The version "<b>x</b>:1" is cut at its colon to "<b>x</b>", and PlainText keeps the tags
    // visible instead of rendering bold.
    QTRY_COMPARE(window->currentVersionLabel()->text(),
                 QStringLiteral("Current Version: <b>x</b>"));
    QCOMPARE(window->currentVersionLabel()->textFormat(), Qt::PlainText);

    // the image's version line follows the configuration by itself
    ConfigNotifier* config = ConfigNotifier::instance();
    const QString previous = config->firmwareVersion;
    // Changing the configured image version updates the window's label without a new window. The
    // previous value is put back at the end so later tests see the built-in version.
    QVERIFY(config->updateValue(ConfigType::firmwareVersion, QStringLiteral("<i>7.1</i>:B9")));
    QTRY_COMPARE(window->updateVersionLabel()->text(),
                 QStringLiteral("Update Version:  <i>7.1</i>"));
    QCOMPARE(window->updateVersionLabel()->textFormat(), Qt::PlainText);
    QVERIFY(config->updateValue(ConfigType::firmwareVersion, previous));
}

void TestUpdateFlow::footerWrapsWhenNarrow_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("oneRow");
    // 400 px holds both buttons side by side. 90 px holds only one, so the footer must wrap.
    QTest::addRow("room for both") << 400 << true;
    QTest::addRow("room for one") << 90 << false;
}

void TestUpdateFlow::footerWrapsWhenNarrow() {
    QFETCH(int, width);
    QFETCH(bool, oneRow);
    int taps = 0;
    // A footer built on its own from label/callback pairs. Close gets an empty callback, and Start
    // counts taps so the test can prove the wrapped button still works.
    std::unique_ptr<QWidget> footer(MyCustomDialog::footerView(
        {{QStringLiteral("Close"), {}}, {QStringLiteral("Start"), [&taps] { ++taps; }}}));
    // The height comes from heightForWidth, so the wrapped layout gets room for its second row and
    // the containment check at 211 is meaningful.
    footer->resize(width, footer->heightForWidth(width));
    footer->show();
    QVERIFY(QTest::qWaitForWindowExposed(footer.get()));
    WindowsButton* close = findButton(footer.get(), QStringLiteral("Close"));
    WindowsButton* start = findButton(footer.get(), QStringLiteral("Start"));
    QVERIFY(close && start);
    // both rows end at the same right edge; the second entry is the one that moves down
    QCOMPARE(start->geometry().right() == close->geometry().right(), !oneRow);
    QCOMPARE(start->y() > close->geometry().bottom(), !oneRow);
    QVERIFY(footer->rect().contains(start->geometry()));
    tap(start);
    QCOMPARE(taps, 1);
}

void TestUpdateFlow::windowSizeOnFirstShow_data() {
    QTest::addColumn<QString>("route");
    // Each route's page sets the window to its own size when first shown. Completion is the only
    // row that leaves the size alone.
    QTest::addColumn<QSize>("size"); // invalid: the window keeps its size
    QTest::addRow("update window") << "/home" << QSize(600, 260);
    QTest::addRow("progress") << "/progress" << QSize(500, 200);
    QTest::addRow("no device") << "/nodevcie" << QSize(400, 180);
    QTest::addRow("failure") << "/updatefail" << QSize(550, 180);
    QTest::addRow("up to date") << "/noupdate" << QSize(350, 150);
    QTest::addRow("completion") << "/completed" << QSize();
}

void TestUpdateFlow::windowSizeOnFirstShow() {
    QFETCH(QString, route);
    QFETCH(QSize, size);
    // the fixture's window is not frameless until the first update window asks for it
    QVERIFY(app->window.windowFlags().testFlag(Qt::FramelessWindowHint));
    // The fixture's first update window has already set 600x260.
    QTRY_COMPARE(app->window.size(), QSize(600, 260));
    // A size no page uses, so a page that leaves the size alone can be told apart from one that
    // sets it.
    const QSize other(333, 222);
    app->window.resize(other);
    QTRY_COMPARE(app->window.size(), other);

    app->navigator->pushNamed(route);
    // Lets the push and the page's first show run before the size is polled.
    QCoreApplication::processEvents();
    QTRY_COMPARE(app->window.size(), size.isValid() ? size : other);
}

// Sizes are applied on a page's first show only. When /noupdate is popped, /nodevcie is uncovered
// but the window keeps 350x150 instead of going back to 400x180.
void TestUpdateFlow::uncoveredPageKeepsTheWindow() {
    app->navigator->pushNamed(QStringLiteral("/nodevcie"));
    QTRY_COMPARE(app->window.size(), QSize(400, 180));
    app->navigator->pushNamed(QStringLiteral("/noupdate"));
    QTRY_COMPARE(app->window.size(), QSize(350, 150));
    app->navigator->pop();
    QCOMPARE(app->stack(), QStringList({"/home", "/nodevcie"}));
    QVERIFY(app->navigator->topPage()->isVisible());
    // Gives a re-show a chance to resize, so the unchanged size is a real result.
    QCoreApplication::processEvents();
    QCOMPARE(app->window.size(), QSize(350, 150));
}

void TestUpdateFlow::startOnApplicationDevice() {
    hidsim::DeviceConfig config = dorv();
    // long enough to see the window while the device is away
    config.bootloaderDelay = 400ms;
    // The id addresses this simulated device for its flash, its written reports and its mode.
    const int id = hidsim::attach(config);
    MyCustomDialog* window = home();
    QTRY_COMPARE(window->currentVersionLabel()->text(), QStringLiteral("Current Version: 1.00"));
    // Start acts on startTarget, which is set only once the device has been listed.
    QVERIFY(window->startTarget());

    tap(findButton(window->footer(), QStringLiteral("Start")));
    // Tapping Start pushes the progress page at once, before any report reaches the device.
    QCOMPARE(app->stack(), QStringList({"/home", "/progress"}));
    // A device in its application must come back in its bootloader, so a bootloader wait is
    // pending from the tap.
    QVERIFY(isBootloaderWaitPending());
    // QPointer because the progress page is replaced once the write ends. The checks below accept
    // a page that is already gone.
    QPointer<UpdateViewProgress> progressPage = app->top<UpdateViewProgress>();
    // Progress 0 shows as a busy indicator (see progressViewPercent).
    QVERIFY(progressPage->progressView()->isBusy());

    // away in the bootloader switch: the covered window keeps the last version, and the
    // progress page shows that something is going on
    QTRY_VERIFY(DevicesNotifier::instance()->devices().isEmpty());
    // Lets the device list's change reach the covered window before its stored version is read.
    QCoreApplication::processEvents();
    // The full version string, build part included, stays even though the device left the list.
    QCOMPARE(window->versionText(), QStringLiteral("1.00:B0000001"));
    // While the device is away, the progress page's holder has an empty name, yet the page stays
    // busy instead of showing a stale percentage.
    QTRY_VERIFY(!progressPage ||
                progressPage->progressView()->holder()->deviceModel.name.isEmpty());
    QVERIFY(progressPage && progressPage->progressView()->isBusy());

    // writing: the bar shows the share written
    QTRY_VERIFY_WITH_TIMEOUT(!app->top<UpdateViewProgress>() ||
                                 !app->top<UpdateViewProgress>()->progressView()->isBusy(),
                             flowTimeout);

    // The run ends on /completed in place of /progress, and the pending wait is over.
    QTRY_COMPARE_WITH_TIMEOUT(app->stack(), QStringList({"/home", "/completed"}), flowTimeout);
    QVERIFY(!isBootloaderWaitPending());
    QCOMPARE(bytesOf(hidsim::flash(id)), bytesOf(ConfigNotifier::instance()->firmwareData));
    // 0x02 goes only to a device that starts in its application; startOnBootloaderDevice checks
    // that it is absent there. It must come before the first write address (0xC0).
    const QList<int> codes = commandCodes(hidsim::writtenReports(id));
    QVERIFY(codes.contains(0x02));
    QVERIFY(codes.indexOf(0x02) < codes.indexOf(0xC0));
    // the device is rebooted and leaves the registry; nothing ends the program by itself
    QTRY_VERIFY(commandCodes(hidsim::writtenReports(id)).contains(0x01));
    QVERIFY(exitCodes.isEmpty());
}

void TestUpdateFlow::startOnBootloaderDevice() {
    // A device that is already in its bootloader needs no switch.
    const int id = hidsim::attach(dorv(true));
    MyCustomDialog* window = home();
    QTRY_VERIFY(window->startTarget());

    tap(findButton(window->footer(), QStringLiteral("Start")));
    QCOMPARE(app->stack(), QStringList({"/home", "/progress"}));
    // No wait timer is ever created for a device already in its bootloader, not just one that
    // finished.
    QVERIFY(!bootloaderWaitTimer());

    QTRY_COMPARE_WITH_TIMEOUT(app->stack(), QStringList({"/home", "/completed"}), flowTimeout);
    QCOMPARE(bytesOf(hidsim::flash(id)), bytesOf(ConfigNotifier::instance()->firmwareData));
    QVERIFY(!commandCodes(hidsim::writtenReports(id)).contains(0x02));
    QVERIFY(!bootloaderWaitTimer());
}

void TestUpdateFlow::deviceNeverReturns() {
    const int id = hidsim::attach(dorv());
    // The simulated device leaves for its bootloader and never comes back, so only the bootloader
    // wait can end the run.
    hidsim::setFault(id, {hidsim::FaultKind::NeverReturns});
    MyCustomDialog* window = home();
    QTRY_VERIFY(window->startTarget());

    tap(findButton(window->footer(), QStringLiteral("Start")));
    QCOMPARE(app->stack(), QStringList({"/home", "/progress"}));
    // The wait's expiry replaces /progress with the failure page and stores the reason shown in
    // 320.
    QTRY_COMPARE_WITH_TIMEOUT(app->stack(), QStringList({"/home", "/updatefail"}), flowTimeout);
    QVERIFY(!isBootloaderWaitPending());
    // The write address (0xC0) is never sent to a device that never returned.
    QVERIFY(!commandCodes(hidsim::writtenReports(id)).contains(0xC0));
    QCOMPARE(updateFailureReason(), QStringLiteral("The device did not come back in update mode."));
}

void TestUpdateFlow::missingAcknowledgement_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("onCommand");
    // onCommand is a 0-based count of that command, so 3 picks the fourth chunk (0xC1) and 1 the
    // second block program (0xC2).
    QTest::addColumn<int>("neverSent"); // the command of the step after the failing one
    const int noReply = int(hidsim::FaultKind::NoReply);
    const int nack = int(hidsim::FaultKind::Nack);
    QTest::addRow("write address unanswered") << noReply << 0xC0 << 0 << 0xC1;
    QTest::addRow("fourth chunk unanswered") << noReply << 0xC1 << 3 << 0xC2;
    QTest::addRow("block program unanswered") << noReply << 0xC2 << 0 << 0xC3;
    QTest::addRow("verify unanswered") << noReply << 0xC3 << 0 << 0x01;
    // A refusal (Nack) ends the run the same way as silence. The device gets no verify (0xC3)
    // afterwards.
    QTest::addRow("second block program refused") << nack << 0xC2 << 1 << 0xC3;
}

void TestUpdateFlow::missingAcknowledgement() {
    QFETCH(int, kind);
    QFETCH(int, code);
    QFETCH(int, onCommand);
    QFETCH(int, neverSent);
    // The device starts in its bootloader, so the fault hits the write steps directly, without the
    // switch.
    const int id = hidsim::attach(dorv(true));
    hidsim::setFault(id, {hidsim::FaultKind(kind), code, onCommand});
    MyCustomDialog* window = home();
    QTRY_VERIFY(window->startTarget());

    tap(findButton(window->footer(), QStringLiteral("Start")));
    QTRY_COMPARE_WITH_TIMEOUT(app->stack(), QStringList({"/home", "/updatefail"}), flowTimeout);
    const QList<int> codes = commandCodes(hidsim::writtenReports(id));
    // The failing command was sent, the next step's command never was, and no failure ends the
    // program by itself.
    QVERIFY(codes.contains(code));
    QVERIFY(!codes.contains(neverSent));
    QVERIFY(exitCodes.isEmpty());
}

void TestUpdateFlow::startWithoutDevice() {
    MyCustomDialog* window = home();
    QCOMPARE(window->currentVersionLabel()->text(), QStringLiteral("Current Version: 0.0"));
    tap(findButton(window->footer(), QStringLiteral("Start")));
    // With no device there is nothing to wait for: no wait timer is created and /nodevcie is
    // pushed at once.
    QCOMPARE(app->stack(), QStringList({"/home", "/nodevcie"}));
    QVERIFY(!bootloaderWaitTimer());
    QVERIFY(showsText(app->navigator->topPage(), QStringLiteral("Your DORV is not connected")));

    // Ok pushes a fresh update window on top instead of popping back to the old one.
    tap(findButton(app->navigator->topPage(), QStringLiteral("Ok")));
    QCOMPARE(app->stack(), QStringList({"/home", "/nodevcie", "/home"}));
    QVERIFY(home() && home() != window);
}

void TestUpdateFlow::startWhileTheVersionQueryHangs() {
    // the application does not answer its version query: four attempts of 5 s would hold the
    // device far beyond the bootloader wait
    ConfigNotifier::instance()->receiveTimeout = 5000;
    // Puts the short receive timeout back even if a check below fails.
    const auto restore = qScopeGuard([] { ConfigNotifier::instance()->receiveTimeout = 200; });
    const int id = hidsim::attach(dorv());
    // The fault leaves the command 0x10 unanswered.
    hidsim::setFault(id, {hidsim::FaultKind::NoReply, 0x10, 0, 1000});
    MyCustomDialog* window = home();
    QTRY_VERIFY(window->startTarget());
    // Waits until the reply wait has begun, so Start is tapped while the query is still hanging.
    QTRY_VERIFY(testsupport::logMessages(testsupport::dorvTap())
                    .contains(QStringLiteral("Waiting for device response...")));

    tap(findButton(window->footer(), QStringLiteral("Start")));

    // The run still completes within flowTimeout, so the hanging query does not hold up the write.
    QTRY_COMPARE_WITH_TIMEOUT(app->stack(), QStringList({"/home", "/completed"}), flowTimeout);
    QCOMPARE(bytesOf(hidsim::flash(id)), bytesOf(ConfigNotifier::instance()->firmwareData));
}

void TestUpdateFlow::startWritesTheDeviceItShowed_data() {
    QTest::addColumn<bool>("firstInBootloader");
    QTest::addColumn<bool>("secondInBootloader");
    QTest::addColumn<bool>("serialNumbers");

    // Each row sets the shown (first) device's mode, the other device's mode, and whether devices
    // carry serial numbers. The shown device must be the one written in every row.
    QTest::addRow("another device already in its bootloader") << false << true << true;
    QTest::addRow("two devices in their application") << false << false << true;
    QTest::addRow("two devices without serial numbers") << false << false << false;
    QTest::addRow("the shown device in its bootloader, another in its application")
        << true << false << true;
}

void TestUpdateFlow::startWritesTheDeviceItShowed() {
    QFETCH(bool, firstInBootloader);
    QFETCH(bool, secondInBootloader);
    QFETCH(bool, serialNumbers);

    hidsim::DeviceConfig first = dorv(firstInBootloader);
    hidsim::DeviceConfig second = dorv(secondInBootloader);
    // The second device gets its own paths and serial, so the two can be told apart unless
    // serialNumbers is false.
    second.applicationPath = "/dev/hidraw-sim2";
    second.bootloaderPath = "/dev/hidraw-sim3";
    second.serialNumber = L"SIM0002";
    if (!serialNumbers) {
        first.serialNumber.clear();
        second.serialNumber.clear();
    }
    first.latency = 500us; // slow enough to watch the progress page
    const int shown = hidsim::attach(first);
    const int other = hidsim::attach(second);
    MyCustomDialog* window = home();
    QTRY_COMPARE(DevicesNotifier::instance()->devices().size(), 2);
    // The update window's target is the first listed device, which is the device written at 443.
    QTRY_COMPARE(window->startTarget(), DevicesNotifier::instance()->devices().first().get());
    // Both version reads must be over before the other device's reports are captured, or a late
    // read would break the equality at 446.
    for (const DeviceHolder& holder : DevicesNotifier::instance()->devices()) {
        testsupport::waitIdle(holder); // both versions read
    }
    const std::vector<std::vector<uint8_t>> otherBefore = hidsim::writtenReports(other);

    tap(findButton(window->footer(), QStringLiteral("Start")));

    // the progress page follows the device being written, and will not close in the middle
    auto* progress = app->top<UpdateViewProgress>();
    QVERIFY(progress);
    // runUntil waits until more than a tenth is written, so the close attempt falls in the middle
    // of the write.
    QVERIFY(runUntil(
        [progress] {
            return progress->progressView() &&
                   progress->progressView()->holder()->deviceModel.progress > 0.1;
        },
        flowTimeout));
    // A close while writing is refused with a dialog on top of the page. Popping it lets the write
    // carry on.
    UpdateViewProgress::closeTest();
    QCOMPARE(app->stack(), QStringList({"/home", "/progress", "dialog"}));
    Global::pop();

    QVERIFY(runUntil(
        [this] {
            return app->stack() == QStringList({"/home", "/completed"});
        },
        flowTimeout));
    QCOMPARE(bytesOf(hidsim::flash(shown)), bytesOf(ConfigNotifier::instance()->firmwareData));
    // the other device was not touched by the update
    QVERIFY(hidsim::flash(other).empty());
    QCOMPARE(hidsim::writtenReports(other), otherBefore);
    QCOMPARE(hidsim::mode(other),
             secondInBootloader ? hidsim::Mode::Bootloader : hidsim::Mode::Application);
}

void TestUpdateFlow::unwritableImageFailsBeforeTheDevice_data() {
    QTest::addColumn<bool>("inBootloader");
    QTest::addColumn<QString>("setting"); // what is set wrong
    QTest::addColumn<QString>("reason");

    const QString head = QStringLiteral("The firmware image cannot be written: ");
    // Image and protocol checks happen before any device work, so these rows run once for each
    // starting mode.
    for (const bool inBootloader : {false, true}) {
        const char* mode = inBootloader ? "bootloader" : "application";
        QTest::addRow("%s: empty image", mode)
            << inBootloader << "empty" << head + "the image is empty.";
        // 1 << 20 is 1048576 bytes, larger than the 40960-byte image, which therefore fills no
        // whole block.
        QTest::addRow("%s: block size changed since the image was loaded", mode)
            << inBootloader << "block"
            << head + "the image of 40960 bytes does not fill whole blocks of 1048576 bytes (the "
                      "block size was changed after the image was loaded).";
        // 512 bytes per report cannot be counted in a single length byte, whose maximum is 255.
        QTest::addRow("%s: report length beyond the length byte", mode)
            << inBootloader << "report"
            << head + "a report length of 512 bytes makes chunks longer than the 255 bytes a "
                      "frame can count.";
    }
    QTest::addRow("application: replies of no length")
        << false << "reply" << head + "a reply length of 0 bytes cannot carry an answer.";
    // 0xFFFFF000 is 4294963200. Adding 40960 gives 4295004160, which is more than 2^32 =
    // 4294967296, so the image runs past the 32-bit address space.
    QTest::addRow("application: image beyond the address space")
        << false << "address"
        << head + "the image of 40960 bytes does not fit into the device's 32-bit address space "
                  "from the write address 0xFFFFF000.";
}

void TestUpdateFlow::unwritableImageFailsBeforeTheDevice() {
    QFETCH(bool, inBootloader);
    QFETCH(QString, setting);
    QFETCH(QString, reason);

    ConfigNotifier* config = ConfigNotifier::instance();
    const QByteArray image = config->firmwareData;
    const qint64 address = config->firmwareWriteAddress;
    // Restores the image, the protocol settings and the write address even when a check fails. The
    // address is assigned again after the protocol reset, so whatever that reset does, the next
    // test sees the saved address.
    const auto restore = qScopeGuard([config, image, address] {
        config->firmwareData = image;
        config->firmwareWriteAddress = address;
        testsupport::resetProtocolConfig(200);
        config->firmwareWriteAddress = address;
    });
    const int id = hidsim::attach(dorv(inBootloader));
    MyCustomDialog* window = home();
    QTRY_VERIFY(window->startTarget());
    // The version read must be over before the reports are counted. Otherwise its reports would
    // land after reportsBefore and break the check at 516.
    QTRY_VERIFY(!window->versionText().isEmpty());
    const size_t reportsBefore = hidsim::writtenReports(id).size();
    // Exactly one setting is broken per row, after the device was listed, so the failure can only
    // come from the Start check.
    if (setting == QLatin1String("empty")) {
        config->firmwareData.clear();
    } else if (setting == QLatin1String("block")) {
        config->sRamSize = 1 << 20;
    } else if (setting == QLatin1String("report")) {
        config->sendPacketLength = 512;
    } else if (setting == QLatin1String("reply")) {
        config->receivePacketLength = 0;
    } else if (setting == QLatin1String("address")) {
        config->firmwareWriteAddress = 0xFFFFF000;
    }

    tap(findButton(window->footer(), QStringLiteral("Start")));

    // at once: nothing is waited for
    QCOMPARE(app->stack(), QStringList({"/home", "/updatefail"}));
    QCOMPARE(updateFailureReason(), reason);
    QVERIFY(!isBootloaderWaitPending());
    // Lets anything queued by the tap run, so a report sent late would still show up in the count.
    QCoreApplication::processEvents();
    QCOMPARE(hidsim::writtenReports(id).size(), reportsBefore);
    // An application device is not sent to its bootloader when the image cannot be written.
    QCOMPARE(hidsim::mode(id), inBootloader ? hidsim::Mode::Bootloader : hidsim::Mode::Application);
    // The log line carries the same reason without the page's lead-in.
    QVERIFY(
        testsupport::logMessages(testsupport::dorvTap())
            .contains(QStringLiteral("Update not started: ") +
                      reason.mid(QStringLiteral("The firmware image cannot be written: ").size())));
}

void TestUpdateFlow::surplusAcknowledgementCompletesNothing() {
    // the write address is answered twice, and the first chunk is lost: the spare answer must
    // not stand in for the chunk's
    const int id = hidsim::attach(dorv(true));
    // setFault replaces any earlier fault and addFault adds a second one, so both faults are
    // active on this device.
    hidsim::setFault(id, {hidsim::FaultKind::DoubleReply, 0xC0, 0, 1});
    hidsim::addFault(id, {hidsim::FaultKind::NoReply, 0xC1, 0, 1});
    MyCustomDialog* window = home();
    QTRY_VERIFY(window->startTarget());

    tap(findButton(window->footer(), QStringLiteral("Start")));

    QTRY_COMPARE_WITH_TIMEOUT(app->stack(), QStringList({"/home", "/updatefail"}), flowTimeout);
    // The reason names block 1, and nothing is flashed or rebooted (no 0x01).
    QCOMPARE(updateFailureReason(), QStringLiteral("The device stopped answering during block 1."));
    QVERIFY(hidsim::flash(id).empty());
    QVERIFY(!commandCodes(hidsim::writtenReports(id)).contains(0x01));
}

void TestUpdateFlow::imageWithoutHeaderIsWrittenWithANote_data() {
    QTest::addColumn<bool>("marker");
    QTest::addRow("with the header marker") << true;
    QTest::addRow("without it") << false;
}

void TestUpdateFlow::imageWithoutHeaderIsWrittenWithANote() {
    QFETCH(bool, marker);
    ConfigNotifier* config = ConfigNotifier::instance();
    const QByteArray builtIn = config->firmwareData;
    const auto restore = qScopeGuard([config, builtIn] { config->firmwareData = builtIn; });
    QByteArray image = builtIn;
    // Zeroing byte 304 removes the header marker that the logged note refers to.
    if (!marker) {
        image[304] = '\0';
    }
    config->firmwareData = image;
    const int id = hidsim::attach(dorv(true));
    MyCustomDialog* window = home();
    QTRY_VERIFY(window->startTarget());

    tap(findButton(window->footer(), QStringLiteral("Start")));

    QTRY_COMPARE_WITH_TIMEOUT(app->stack(), QStringList({"/home", "/completed"}), flowTimeout);
    // The image is compared with the altered copy, so it is written unchanged, marker or not.
    QCOMPARE(bytesOf(hidsim::flash(id)), bytesOf(image));
    const QString note = QStringLiteral("The firmware image carries no version header (no marker "
                                        "at byte 304); it is written as it is.");
    // The note is logged exactly once for an image without the marker and never for one with it.
    QCOMPARE(testsupport::logMessages(testsupport::dorvTap()).count(note), marker ? 0 : 1);
}

void TestUpdateFlow::progressViewPercent_data() {
    QTest::addColumn<double>("progress");
    QTest::addColumn<QString>("percent");
    QTest::addColumn<int>("bar");
    // Progress 0 shows a busy bar (maximum 0) instead of "0%" of a bar, so the bar column is -1.
    QTest::addRow("nothing yet: busy") << 0.0 << "0%" << -1;
    QTest::addRow("rounded down") << 0.454 << "45%" << 454;
    QTest::addRow("rounded up") << 0.456 << "46%" << 456;
    // 0.125 gives 12.5%, which is shown as "13%", so a half rounds up.
    QTest::addRow("half goes up") << 0.125 << "13%" << 125;
    QTest::addRow("done") << 1.0 << "100%" << ProgressView::barMaximum;
}

void TestUpdateFlow::progressViewPercent() {
    QFETCH(double, progress);
    QFETCH(QString, percent);
    QFETCH(int, bar);
    // A ProgressView on a fresh holder, outside any window, so only the view's own response to
    // progress is tested.
    const DeviceHolder holder = DevicesModelNotifiter::create(DeviceModel());
    ProgressView view(holder);
    QVERIFY(showsText(&view, QStringLiteral("Updates the version of your DORV firmware")));
    QVERIFY(showsText(
        &view,
        QStringLiteral("Please wait for a few moments until the update process is completed.")));
    // Going through 0.3 first checks that the view follows every update. For the 0.0 row it also
    // checks that falling back to zero makes the view busy again.
    holder->udateProgress(0.3);
    holder->udateProgress(progress);
    QCOMPARE(view.percentLabel()->text(), percent);
    QCOMPARE(view.isBusy(), bar < 0);
    if (bar < 0) {
        // a busy indicator: it moves
        QCOMPARE(view.progressBar()->maximum(), 0);
        view.resize(400, 120);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QImage first = view.progressBar()->grab().toImage();
        QTRY_VERIFY(view.progressBar()->grab().toImage() != first);
    } else {
        QCOMPARE(view.progressBar()->maximum(), ProgressView::barMaximum);
        QCOMPARE(view.progressBar()->value(), bar);
    }
}

void TestUpdateFlow::progressPageBreaksItsTextEvenly() {
    if (!QFontMetrics(QFont()).inFont(QLatin1Char('A'))) {
        QSKIP("no fonts: text has no size");
    }
    app->navigator->pushNamed(QStringLiteral("/progress"));
    // The text wraps only after the page has set its 500 px width.
    QTRY_COMPARE(app->window.width(), 500);
    QCoreApplication::processEvents();
    QLabel* hint = nullptr;
    for (QLabel* label : app->navigator->topPage()->findChildren<QLabel*>()) {
        if (label->text().startsWith(QStringLiteral("Please wait"))) {
            hint = label;
        }
    }
    QVERIFY(hint);
    // the right-most inked pixel of each line of text, top line first
    const QImage image = hint->grab().toImage();
    QList<int> lineEnds;
    bool inLine = false;
    // Each pixel row's right-most dark pixel (lightness below 128) is found, and consecutive inked
    // rows form one text line. For each line, lineEnds keeps its largest right edge.
    for (int y = 0; y < image.height(); ++y) {
        int right = -1;
        for (int x = 0; x < image.width(); ++x) {
            if (QColor(image.pixel(x, y)).lightness() < 128) {
                right = x;
            }
        }
        if (right >= 0 && !inLine) {
            lineEnds.append(right);
        } else if (right >= 0) {
            lineEnds.last() = std::max(lineEnds.last(), right);
        }
        inLine = right >= 0;
    }
    QVERIFY(!lineEnds.isEmpty());
    // on one line, or on two of about the same length: never one word left alone
    QVERIFY2(lineEnds.size() == 1 || lineEnds.last() > lineEnds.first() / 2,
             qPrintable(QStringLiteral("%1 lines, first %2, last %3")
                            .arg(lineEnds.size())
                            .arg(lineEnds.first())
                            .arg(lineEnds.last())));
}

void TestUpdateFlow::progressCloseTest_data() {
    QTest::addColumn<double>("progress");
    QTest::addColumn<bool>("refused");
    // Closing is refused only in the middle of a write. Before it starts and after it ends, the
    // page closes.
    QTest::addRow("not started") << 0.0 << false;
    QTest::addRow("writing") << 0.5 << true;
    QTest::addRow("written") << 1.0 << false;
}

void TestUpdateFlow::progressCloseTest() {
    QFETCH(double, progress);
    QFETCH(bool, refused);
    hidsim::attach(dorv());
    QTRY_COMPARE(DevicesNotifier::instance()->devices().size(), 1);
    const DeviceHolder holder = DevicesNotifier::instance()->devices().first();

    Global::push(RouteEnum::progress);
    auto* page = app->top<UpdateViewProgress>();
    QVERIFY(page);
    // The pushed progress page picks up the listed device's holder, so udateProgress on it drives
    // this page.
    QTRY_COMPARE(page->progressView()->holder(), holder);
    holder->udateProgress(progress);
    QCOMPARE(page->progressView()->percentLabel()->text(), ProgressView::percentText(progress));
    // Starts a wait so the test can tell whether the close attempt ended it.
    startBootloaderWait({});

    tap(page->closeButton());
    if (refused) {
        QCOMPARE(app->stack(), QStringList({"/home", "/progress", "dialog"}));
        QVERIFY(
            showsText(app->navigator->topDialog(), QStringLiteral("Cannot close while updating.")));
        QVERIFY(isBootloaderWaitPending());
        Global::pop();
        QCOMPARE(app->stack(), QStringList({"/home", "/progress"}));
    } else {
        // An accepted close ends the pending wait and pushes a new update window on top.
        QCOMPARE(app->stack(), QStringList({"/home", "/progress", "/home"}));
        QVERIFY(!isBootloaderWaitPending());
    }
}

void TestUpdateFlow::resultPageControls_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("control"); // a footer button's label; empty for the close cross
    // Five rows expect an exit (0 or 1) and four expect a fresh update window on top.
    QTest::addColumn<int>("status");      // the exit status; -1: a new update window is pushed

    const QString complete =
        QStringLiteral("The update of your version of the DORV\nfirmware is now completed.");
    const QString failed =
        QStringLiteral("The update of your version of the DORV firmware has failed.");
    const QString noDevice = QStringLiteral("Your DORV is not connected");
    const QString upToDate = QStringLiteral("Your DORV firmware is up to date.");
    // a failed update ends with status 1, so that a script can tell it from a good one
    QTest::addRow("completion Ok") << "/completed" << complete << "Ok" << 0;
    QTest::addRow("completion close") << "/completed" << complete << "" << 0;
    QTest::addRow("failure Close") << "/updatefail" << failed << "Close" << 1;
    QTest::addRow("failure close") << "/updatefail" << failed << "" << 1;
    QTest::addRow("no device Ok") << "/nodevcie" << noDevice << "Ok" << -1;
    QTest::addRow("no device close") << "/nodevcie" << noDevice << "" << -1;
    QTest::addRow("up to date Ok") << "/noupdate" << upToDate << "Ok" << -1;
    QTest::addRow("up to date close") << "/noupdate" << upToDate << "" << -1;
    QTest::addRow("update window Close") << "/home"
                                         << ""
                                         << "Close" << 0;
}

void TestUpdateFlow::resultPageControls() {
    QFETCH(QString, route);
    QFETCH(QString, text);
    QFETCH(QString, control);
    QFETCH(int, status);
    app->navigator->pushNamed(route);
    // Every route here shows a CustomWindow, which provides the close cross and the footer.
    auto* page = qobject_cast<CustomWindow*>(app->navigator->topPage());
    QVERIFY(page);
    QVERIFY(text.isEmpty() || showsText(page, text));
    const QStringList before = app->stack();

    tap(control.isEmpty() ? page->closeButton() : findButton(page->footer(), control));
    // Pages that exit leave the stack as it was and call the exit handler exactly once. The others
    // push /home on top.
    if (status >= 0) {
        QCOMPARE(exitCodes, QList<int>{status});
        QCOMPARE(app->stack(), before);
    } else {
        QVERIFY(exitCodes.isEmpty());
        QCOMPARE(app->stack(), before + QStringList{"/home"});
    }
}

void TestUpdateFlow::shortcutsOnlyOnTheVisibleWindow() {
    QVERIFY(shell::activate(&app->window));
    // Sends Ctrl+Shift+key to the focused widget, or to the window when nothing has focus.
    const auto press = [this](Qt::Key key) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &app->window;
        QTest::keyClick(target, key, Qt::ControlModifier | Qt::ShiftModifier);
    };

    // Ctrl+Shift+D replaces the whole stack with /device_list. The update window is then brought
    // back as the only page once the transition is over.
    press(Qt::Key_D);
    QCOMPARE(app->stack(), QStringList({"/device_list"}));
    QTRY_VERIFY(app->navigator->findChildren<QPropertyAnimation*>().isEmpty());
    app->navigator->pushReplacementNamed(QStringLiteral("/home"));
    QTRY_VERIFY(app->navigator->findChildren<QPropertyAnimation*>().isEmpty());

    // covered by a page of its own: the update window below does not react
    app->navigator->pushNamed(QStringLiteral("/nodevcie"));
    // Ctrl+Shift+C does nothing while /nodevcie covers the update window.
    press(Qt::Key_C);
    QCOMPARE(app->stack(), QStringList({"/home", "/nodevcie"}));

    // two update windows on the stack: exactly one page opens, in place of the top one
    tap(findButton(app->navigator->topPage(), QStringLiteral("Ok")));
    // Only the top update window reacts. /firmware_update takes its place and the covered /home
    // stays.
    press(Qt::Key_C);
    QCOMPARE(app->stack(), QStringList({"/home", "/nodevcie", "/firmware_update"}));
}

void TestUpdateFlow::keyboardStartsOnStart() {
    QVERIFY(shell::activate(&app->window));
    auto focused = [this] { return qobject_cast<WindowsButton*>(app->window.focusWidget()); };
    // On its first show the update window puts the keyboard focus on Start.
    QVERIFY(focused());
    QCOMPARE(focused()->label(), QStringLiteral("Start"));

    // a device showing up rebuilds the footer; the focus stays on "Start"
    hidsim::attach(dorv(true));
    QTRY_VERIFY(home()->startTarget());
    QVERIFY(focused());
    QCOMPARE(focused()->label(), QStringLiteral("Start"));
    QCOMPARE(focused()->parentWidget(), home()->footer());

    // Enter starts the update
    QTest::keyClick(app->window.focusWidget(), Qt::Key_Return);
    QCOMPARE(app->stack(), QStringList({"/home", "/progress"}));
    QTRY_COMPARE_WITH_TIMEOUT(app->stack(), QStringList({"/home", "/completed"}), flowTimeout);
    QVERIFY(focused());
    // The completion page gives its Ok button the focus.
    QCOMPARE(focused()->label(), QStringLiteral("Ok"));
}

void TestUpdateFlow::failurePageSaysWhy_data() {
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("shortened");
    QTest::addRow("not known: no line") << "" << false;
    QTest::addRow("the device never came back")
        << "The device did not come back in update mode." << false;
    QTest::addRow("markup is text") << "The device refused <b>block 3</b>." << false;
    // Six copies of the phrase are too long for one line of the 550 px page.
    QTest::addRow("too long for the page: shortened")
        << QStringLiteral("The device did not answer ").repeated(6) << true;
}

void TestUpdateFlow::failurePageSaysWhy() {
    QFETCH(QString, reason);
    QFETCH(bool, shortened);
    // The reason is set before the push and cleared after the page has shown it, so the page must
    // keep its own copy.
    setUpdateFailureReason(reason);
    Global::push(RouteEnum::updateFail);
    auto* page = app->top<UpdateViewFail>();
    QVERIFY(page);
    QTRY_COMPARE(app->window.size(), QSize(550, 180));
    QCoreApplication::processEvents();
    setUpdateFailureReason(QString());

    // the message and its footer as always
    QVERIFY(showsText(
        page, QStringLiteral("The update of your version of the DORV firmware has failed.")));
    QVERIFY(findButton(page->footer(), QStringLiteral("Close")));
    auto* line = qobject_cast<ElidedLabel*>(page->reasonLabel());
    QVERIFY(line);
    // An empty reason hides the line altogether.
    QCOMPARE(line->isVisible(), !reason.isEmpty());
    if (reason.isEmpty()) {
        return;
    }
    QCOMPARE(line->text(), reason);
    QCOMPARE(line->textFormat(), Qt::PlainText);
    // under the message, smaller and grey, inside the page
    QLabel* message = nullptr;
    for (QLabel* label : page->findChildren<QLabel*>()) {
        if (label->text().startsWith(QStringLiteral("The update"))) {
            message = label;
        }
    }
    QVERIFY(message);
    // The reason sits below the message in page coordinates, in a smaller font and in reasonColor.
    QVERIFY(line->mapTo(page, QPoint(0, 0)).y() > message->mapTo(page, QPoint(0, 0)).y());
    QVERIFY(line->font().pixelSize() < message->font().pixelSize());
    QCOMPARE(line->palette().color(QPalette::WindowText), UpdateViewFail::reasonColor());
    const QRect inPage(line->mapTo(page, QPoint(0, 0)), line->size());
    QVERIFY(page->rect().contains(inPage));
    // Less than two font heights means one line, so long text is elided rather than wrapped.
    QVERIFY(line->height() < 2 * line->fontMetrics().height()); // one line
    QCOMPARE(line->shownText() != reason, shortened);
    // Elided text ends with U+2026, the ellipsis character, and short text is shown whole.
    QCOMPARE(line->shownText().endsWith(QChar(0x2026)), shortened);
}

void TestUpdateFlow::closeFromOutsideWaitsForTheWrite_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("refused");
    QTest::addRow("update window") << "home" << false;
    QTest::addRow("progress page") << "progress" << true;
    // Rows cover pages with and without a write on screen. The stacked home row checks that only
    // the top page counts.
    QTest::addRow("progress page closed, a new update window over it") << "progress, home" << false;
    QTest::addRow("device list writing in its progress dialog") << "device list" << true;
    QTest::addRow("failure page") << "failure" << false;
}

void TestUpdateFlow::closeFromOutsideWaitsForTheWrite() {
    QFETCH(QString, situation);
    QFETCH(bool, refused);
    if (situation.startsWith(QLatin1String("progress"))) {
        Global::push(RouteEnum::progress);
    }
    if (situation == QLatin1String("progress, home")) {
        Global::push(RouteEnum::home);
    }
    if (situation == QLatin1String("failure")) {
        Global::push(RouteEnum::updateFail);
    }
    if (situation == QLatin1String("device list")) {
        app->navigator->pushReplacementNamed(QStringLiteral("/device_list"));
        // A dialog holding a ProgressView on a fresh holder, shown over the device list.
        auto* dialog = new QWidget;
        (new QVBoxLayout(dialog))
            ->addWidget(new ProgressView(DevicesModelNotifiter::create(DeviceModel())));
        app->navigator->showDialog(dialog, false);
    }
    // Waits for page transitions to end, so before is the settled stack.
    QTRY_VERIFY(app->navigator->findChildren<QPropertyAnimation*>().isEmpty());
    const QStringList before = app->stack();

    // a close from the window manager (Alt+F4, the task bar), not from the application's cross
    const bool closed = app->window.close();

    // QWidget::close returns false when the close event is ignored. The window then stays visible
    // and a refusal dialog is pushed.
    QCOMPARE(closed, !refused);
    QCOMPARE(app->window.isVisible(), refused);
    if (refused) {
        QCOMPARE(app->stack(), before + QStringList{"dialog"});
        QVERIFY(
            showsText(app->navigator->topDialog(), QStringLiteral("Cannot close while updating.")));
        // asked again: still one answer on screen
        QVERIFY(!app->window.close());
        QCOMPARE(app->stack(), before + QStringList{"dialog"});
        Global::pop();
    }
    // Neither an accepted nor a refused close calls the exit handler.
    QVERIFY(exitCodes.isEmpty());
}

// Creates the QApplication the widgets need and runs every test slot.
QTEST_MAIN(TestUpdateFlow)
#include "tst_update_flow.moc"
