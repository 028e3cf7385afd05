// The device list screen against the simulated DORV: the table's rows, colours and cells, the
// action buttons, the update dialogs, and the firmware file panel.

#include "common/device_claim.h"
#include "common/int_extensions.h"
#include "device_list_screen.h"
#include "widgets/console_log_widget.h"
#include "widgets/elided_label.h"
#include "widgets/file_select_component.h"
#include "widgets/hid_device_grid.h"
#include "widgets/update_progress_dialog.h"
#include "widgets/update_view_progress.h"

#include "support/screens.h"
#include "support/shell.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <memory>

using namespace screens;

namespace {

QString cellText(QWidget* row, const QString& column) {
    auto* cell = row->findChild<DeviceModelView*>(QStringLiteral("cell_") + column);
    auto* label = cell ? cell->findChild<QLabel*>(QStringLiteral("cellText")) : nullptr;
    return label && label->isVisible() ? label->text() : QStringLiteral("<none>");
}

// The action widget of a row, or null when the row has no cell_action or its content is not an
// ActionCell.
ActionCell* actionCell(QWidget* row) {
    auto* cell = row->findChild<DeviceModelView*>(QStringLiteral("cell_action"));
    return cell ? qobject_cast<ActionCell*>(cell->content()) : nullptr;
}

// Tests tell an acting button from an inert one by its label colour, compared with
// ActionCell::activeColor and ActionCell::inactiveColor.
QColor labelColour(QPushButton* button) {
    return button->palette().color(QPalette::ButtonText);
}

// A left click without modifiers at the centre of the widget's own rectangle.
void click(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

} // namespace

// Each test shows a fresh DeviceListScreen through a ScreenHost against simulated devices. init
// resets the devices and the configuration store, and cleanup drops the host.
class TestDeviceList : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenHost> _host;
    // The firmware image and version loaded at start, kept so that init can restore them after a
    // test clears the image or picks a file.
    QByteArray _builtInImage;
    QString _builtInVersion;

    // Assigning the new host destroys the one before it, together with its screen. Returns null
    // when the window was never exposed, which the callers' QVERIFY turns into a failure.
    DeviceListScreen* showScreen() {
        _host = std::make_unique<ScreenHost>([] { return new DeviceListScreen; });
        return _host->exposed() ? _host->page<DeviceListScreen>() : nullptr;
    }
    // Valid only after showScreen, since it goes through _host.
    HidDeviceGrid* grid() const { return _host->page<DeviceListScreen>()->grid(); }

    /// The row of the holder at `path`, once the table shows it with a version.
    QWidget* waitForRow(const std::string& path) {
        // Waits first for the registry to hold a device at the path, and gives null if it never
        // does.
        const DeviceHolder holder = waitForHolderAt(path);
        if (!holder) {
            return nullptr;
        }
        // Rows are searched anew on every pass because the grid may rebuild them between polls. A
        // row counts once its name cell holds this holder and its version cell shows that holder's
        // version, which must not be empty. A device whose version never arrives gives null after
        // 5000 ms, since the qWaitFor result is dropped and found stays null.
        QWidget* found = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                for (QWidget* row : grid()->rows()) {
                    auto* cell = row->findChild<DeviceModelView*>(QStringLiteral("cell_name"));
                    if (cell && cell->holder() == holder &&
                        !holder->deviceModel.version.isEmpty() &&
                        cellText(row, QStringLiteral("version")) == holder->deviceModel.version) {
                        found = row;
                        return true;
                    }
                }
                return false;
            },
            5000);
        return found;
    }

private slots:
    // Runs once: the built-in firmware must have reached the store before its image and version
    // can be kept.
    void initTestCase() {
        useFastTiming();
        QVERIFY(waitForBuiltInImage());
        _builtInImage = ConfigNotifier::instance()->firmwareData;
        _builtInVersion = ConfigNotifier::instance()->firmwareVersion;
    }
    // Every test starts with no simulated devices, an empty map of old versions, the built-in
    // image at write address 0x0800, no chosen file and the default file dialog.
    void init() {
        QVERIFY(resetDevices());
        oldVersion().clear();
        auto* config = ConfigNotifier::instance();
        config->firmwareData = _builtInImage;
        config->firmwareVersion = _builtInVersion;
        config->firmwareWriteAddress = 0x0800;
        config->firmwareFilePath.clear();
        setFileOpenDialogForTests({});
    }
    // Destroying the host before the next init keeps one test's screen out of the next test.
    void cleanup() {
        _host.reset();
        setFileOpenDialogForTests({});
    }

    // The frame is 1200 × 800 unless the display is smaller; on an area of 1024 × 768 it would be
    // 1024 × 768. The grid takes what the 90-pixel file panel and the 100-pixel console leave,
    // hence height − 190, and the console ends on the last pixel row.
    void screenLayout() {
        DeviceListScreen* screen = showScreen();
        QVERIFY(screen);
        // set when first shown, cut down to the display when it is smaller
        const QRect area = _host->window().screen()->availableGeometry();
        QCOMPARE(_host->window().frameGeometry().size(), QSize(1200, 800).boundedTo(area.size()));
        QVERIFY(area.contains(_host->window().frameGeometry()));
        QCOMPARE(screen->filePanel()->height(), 90);
        QCOMPARE(screen->console()->height(), 100);
        QCOMPARE(screen->grid()->height(), screen->height() - 190);
        QCOMPARE(screen->grid()->width(), screen->width());
        QCOMPARE(screen->console()->geometry().bottom(), screen->height() - 1);
    }

    // Number of devices per case; the row names spell out the stripes expected.
    void rowsAndColours_data() {
        QTest::addColumn<int>("devices");
        QTest::addRow("none: header only") << 0;
        QTest::addRow("one: white") << 1;
        QTest::addRow("two: white, grey") << 2;
        QTest::addRow("three: white, grey, white") << 3;
    }
    void rowsAndColours() {
        QFETCH(int, devices);
        // Each device gets its own product name and version so that the rows differ: device 2 is
        // "DORV 2" with version "1.02:B0000001".
        for (int i = 0; i < devices; ++i) {
            auto config = dorv(i);
            config.applicationProduct = L"DORV " + std::to_wstring(i);
            config.applicationVersion = "1.0" + std::to_string(i) + ":B0000001";
            hidsim::attach(config);
        }
        QVERIFY(showScreen());
        for (int i = 0; i < devices; ++i) {
            QVERIFY(waitForRow(dorv(i).applicationPath));
        }

        QStringList titles;
        // For each header cell the grid is grabbed again. The pixel on the cell's last row must be
        // 0xFFE0E0E0, and the one two rows above it white.
        for (auto* cell : grid()->header()->findChildren<QLabel*>(QStringLiteral("headerCell"))) {
            titles << cell->text();
            // a thin light-grey line along the bottom edge, on the card's white
            const QImage image = grid()->grab().toImage();
            const QPoint bottom =
                cell->mapTo(grid(), QPoint(cell->width() / 2, cell->height() - 1));
            QCOMPARE(image.pixelColor(bottom), QColor(0xFFE0E0E0));
            QCOMPARE(image.pixelColor(bottom - QPoint(0, 2)), QColor(Qt::white));
        }
        QCOMPARE(titles,
                 (QStringList{"name", "vid", "pid", "usage page", "usage", "version", "action"}));

        // One row per device and none for the header, so zero devices give an empty list.
        const QList<QWidget*> rows = grid()->rows();
        QCOMPARE(rows.size(), devices);
        const QList<DeviceHolder> holders = DevicesNotifier::instance()->devices();
        for (int i = 0; i < devices; ++i) {
            QWidget* row = rows.at(i);
            // Even rows are white and odd rows 0xFFE0E0E0, so three devices give white, grey,
            // white. The palette and the painted pixel at (2, 2) must agree.
            const QColor expected = i % 2 == 0 ? QColor(Qt::white) : QColor(0xFFE0E0E0);
            QCOMPARE(row->palette().color(QPalette::Window), expected);
            QCOMPARE(row->grab().toImage().pixelColor(2, 2), expected);
            // rows follow the registry's order
            QCOMPARE(cellText(row, "name"), holders.at(i)->deviceModel.name);
            QCOMPARE(cellText(row, "vid"), QStringLiteral("0x2B73"));
            QCOMPARE(cellText(row, "pid"), QStringLiteral("0x005C"));
            QCOMPARE(cellText(row, "usagePage"), QStringLiteral("0xFFC0"));
            QCOMPARE(cellText(row, "usage"), QStringLiteral("0x0001"));
            QCOMPARE(cellText(row, "version"), holders.at(i)->deviceModel.version);
        }
        if (devices > 0) {
            // body cells sit under their header cells: widths by weight 3:1:1:1:1:1:2
            const auto headerCells =
                grid()->header()->findChildren<QLabel*>(QStringLiteral("headerCell"));
            const QStringList names{"name",  "vid",     "pid",   "usagePage",
                                    "usage", "version", "action"};
            // The weights add up to 10, so a column's expected width is the header width times its
            // flex over ten. On a 1000-pixel header the name column is 300 and the action column
            // 200. Integer division and layout rounding are allowed two pixels.
            const int total = grid()->header()->width();
            for (int c = 0; c < names.size(); ++c) {
                // Header cells are matched by index, in the same order whose titles were compared
                // above.
                auto* cell = rows.first()->findChild<QWidget*>("cell_" + names.at(c));
                QCOMPARE(cell->x(), headerCells.at(c)->x());
                QCOMPARE(cell->width(), headerCells.at(c)->width());
                const int flex = HidDeviceGrid::columns().at(c).flex;
                QVERIFY(qAbs(cell->width() - total * flex / 10) <= 2);
            }
        }
    }

    // Markup in a product name must reach the screen as literal text.
    void productNameIsPlainText() {
        auto config = dorv(0);
        config.applicationProduct = L"<b>DORV</b>";
        hidsim::attach(config);
        QVERIFY(showScreen());
        QWidget* row = waitForRow(config.applicationPath);
        QVERIFY(row);
        // Takes the first QLabel in the name cell, whatever its object name.
        auto* label = row->findChild<DeviceModelView*>("cell_name")->findChild<QLabel*>();
        QCOMPARE(label->text(), QStringLiteral("<b>DORV</b>"));
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    // Only the first device's row is awaited with its version before the slow device is attached.
    void versionFillsInWithoutRebuildingOtherRows() {
        hidsim::attach(dorv(0));
        QVERIFY(showScreen());
        QVERIFY(waitForRow(dorv(0).applicationPath));

        // the second device answers slowly, so its row shows before its version does
        auto slow = dorv(1);
        // A 150 ms reply delay on the second device keeps its version query open long enough to
        // catch its row still empty.
        slow.applicationVersion = "2.50:B0000002";
        slow.latency = 150ms;
        hidsim::attach(slow);
        const DeviceHolder holder = waitForHolderAt(slow.applicationPath);
        QVERIFY(holder);
        // The two row pointers are taken after the rebuild that adds the second device; the
        // version arriving later must not replace them.
        QTRY_COMPARE(grid()->rows().size(), 2); // the whole table was built again
        QWidget* first = grid()->rows().at(0);
        QWidget* second = grid()->rows().at(1);
        QVERIFY(holder->deviceModel.version.isEmpty());
        QCOMPARE(cellText(second, "version"), QString());

        // every row keeps every widget: the version cell's label takes the new text in place
        QList<QPointer<QWidget>> survivors{first, second};
        // A QPointer goes null when its widget is deleted, so each row, cell and cell content is
        // tracked across the version update.
        for (QWidget* row : {first, second}) {
            for (auto* cell : row->findChildren<DeviceModelView*>()) {
                survivors << cell << cell->content();
            }
        }

        QTRY_COMPARE(cellText(second, "version"), QStringLiteral("2.50:B0000002"));
        for (const auto& widget : survivors) {
            QVERIFY(!widget.isNull());
        }
    }

    void enterBootloaderRemovesTheRow_data() {
        QTest::addColumn<bool>("requestFails");
        QTest::addRow("device switches") << false;
        QTest::addRow("request fails") << true;
    }
    void enterBootloaderRemovesTheRow() {
        QFETCH(bool, requestFails);
        const int device = hidsim::attach(dorv(0));
        // In the failing case the jump request, command 0x02, gets a write error; either way the
        // row must go.
        if (requestFails) {
            hidsim::setFault(device, {hidsim::FaultKind::WriteError, 0x02, 0, 100});
        }
        QVERIFY(showScreen());
        QPointer<QWidget> row = waitForRow(dorv(0).applicationPath);
        QVERIFY(row);
        // There is only one device, so the registry's first holder is the one in the row.
        const DeviceHolder holder = DevicesNotifier::instance()->devices().first();
        ActionCell* cell = actionCell(row);
        // An application device: Enter BL acts, and Update is inert until the device is in its
        // bootloader.
        QCOMPARE(labelColour(cell->enterBlButton()), ActionCell::activeColor());
        QCOMPARE(labelColour(cell->updateButton()), ActionCell::inactiveColor());

        click(cell->enterBlButton());
        QTRY_VERIFY(!DevicesNotifier::instance()->devices().contains(holder));
        QTRY_VERIFY(row.isNull());

        // the device comes back as a new row: in its bootloader, or as it was
        const std::string path = requestFails ? dorv(0).applicationPath : dorv(0).bootloaderPath;
        QWidget* back = waitForRow(path);
        QVERIFY(back);
        ActionCell* backCell = actionCell(back);
        QCOMPARE(backCell->inBootloader(), !requestFails);
        QCOMPARE(labelColour(backCell->enterBlButton()),
                 requestFails ? ActionCell::activeColor() : ActionCell::inactiveColor());
        QCOMPARE(labelColour(backCell->updateButton()),
                 requestFails ? ActionCell::inactiveColor() : ActionCell::activeColor());
        if (!requestFails) {
            // nothing was read under the bootloader's path
            QCOMPARE(cellText(back, "version"), QStringLiteral("0.0:0"));
        }
    }

    void focusFollowsItsDevice_data() {
        QTest::addColumn<int>("pressed"); // the row whose "Enter BL" gets Enter
        QTest::addRow("top row") << 0;
        QTest::addRow("bottom row") << 1;
    }
    void focusFollowsItsDevice() {
        QFETCH(int, pressed);
        // Simulator indexes, kept to read the other device's sent commands later.
        const int devices[] = {hidsim::attach(dorv(0)), hidsim::attach(dorv(1))};
        QVERIFY(showScreen());
        QVERIFY(waitForRow(dorv(0).applicationPath) && waitForRow(dorv(1).applicationPath));
        QWidget* window = &_host->window();
        QVERIFY(shell::activate(window));
        QWidget* row = grid()->rows().at(pressed);
        // The pressed row's holder is read from the row rather than assumed from its index. The
        // other device's path and simulator index are derived from it.
        const DeviceHolder leaving = row->findChild<DeviceModelView*>()->holder();
        const QString otherPath = QString::fromStdString(
            leaving->deviceModel.id == QString::fromStdString(dorv(0).applicationPath)
                ? dorv(1).applicationPath
                : dorv(0).applicationPath);
        const int other =
            devices[otherPath == QString::fromStdString(dorv(1).applicationPath) ? 1 : 0];
        // Focus is set as Tab would set it, so Return triggers this button.
        actionCell(row)->enterBlButton()->setFocus(Qt::TabFocusReason);

        shell::pressKey(window, Qt::Key_Return);
        // Searches the current rows on each call, since the grid is rebuilt as devices come and
        // go; gives null when no row matches.
        const auto rowOf = [this](const std::function<bool(const DeviceHolder&)>& match) {
            for (QWidget* candidate : grid()->rows()) {
                if (match(candidate->findChild<DeviceModelView*>()->holder())) {
                    return candidate;
                }
            }
            return static_cast<QWidget*>(nullptr);
        };
        // the table was built without the device (it may be back in its bootloader already)
        QTRY_VERIFY_WITH_TIMEOUT(!rowOf([&](const DeviceHolder& h) { return h == leaving; }),
                                 20000);

        // none of the other device's buttons may have the focus
        QWidget* focus = window->focusWidget();
        QWidget* otherRow =
            rowOf([&](const DeviceHolder& h) { return h->deviceModel.id == otherPath; });
        QVERIFY(otherRow);
        QVERIFY2(!otherRow->isAncestorOf(focus), qPrintable(shell::describe(focus)));
        // and a second Enter sends nothing to that device
        shell::pressKey(window, Qt::Key_Return);
        // 20 s covers the leaving device's trip through its bootloader and back as the second row.
        // Only after that is the other device's command log checked for 0x02.
        QTRY_COMPARE_WITH_TIMEOUT(grid()->rows().size(), 2, 20000); // the first one is back
        QVERIFY(!commandsSent(other).contains(0x02));
    }

    void enterBootloaderDoesNotWaitForTheVersionQuery() {
        // the application never answers its version query: four attempts of 30 s would hold
        // the request back for two minutes
        ConfigNotifier::instance()->receiveTimeout = 30000;
        const auto restore = qScopeGuard([] { ConfigNotifier::instance()->receiveTimeout = 300; });
        const int device = hidsim::attach(dorv(0));
        // The version query, command 0x10, goes unanswered.
        hidsim::setFault(device, {hidsim::FaultKind::NoReply, 0x10, 0, 1000});
        QVERIFY(showScreen());
        const DeviceHolder holder = waitForHolderAt(dorv(0).applicationPath);
        QVERIFY(holder);
        QTRY_COMPARE(grid()->rows().size(), 1);
        // The press is made only once the version query has gone out, so it lands while that query
        // waits.
        QTRY_VERIFY(commandsSent(device).contains(0x10));

        click(actionCell(grid()->rows().first())->enterBlButton());

        // 20 s is shorter than one 30 s attempt, so reaching the bootloader here shows that the
        // jump did not queue behind the query.
        QTRY_COMPARE_WITH_TIMEOUT(hidsim::mode(device), hidsim::Mode::Bootloader, 20000);
        QTRY_VERIFY(!DevicesNotifier::instance()->devices().contains(holder));
    }

    void unwritableImageFailsBeforeTheDevice() {
        // A device in its bootloader, where Update acts.
        const int device = hidsim::attach(dorv(0, true));
        QVERIFY(showScreen());
        QWidget* row = waitForRow(dorv(0, true).bootloaderPath);
        QVERIFY(row);
        // the block size changed after the image was loaded: it no longer fills whole blocks
        ConfigNotifier::instance()->sRamSize = 1 << 20;
        const auto restore = qScopeGuard([] { ConfigNotifier::instance()->sRamSize = 5120; });

        // Update, then Start in the information dialog; the check has to refuse the write before
        // anything is sent.
        click(actionCell(row)->updateButton());
        click(_host->dialog("deviceInfoDialog")->findChild<QPushButton*>("startButton"));

        QTRY_VERIFY(_host->dialog("updateFailedDialog"));
        // Only the failure dialog is on the stack; the information dialog is gone by then.
        QCOMPARE(_host->navigator()->stackNames().count(QStringLiteral("dialog")), 1);
        QVERIFY(commandsSent(device).isEmpty()); // not even the write address, which erases
    }

    // Each case gives the product string of the device's mode, whether an image is loaded, and
    // whether each button should act. Bootloader rows vary the string's letter case with the same
    // result. An empty image makes Update inert, and a claim held by another program makes both
    // buttons inert.
    void actionButtonsFollowTheirConditions_data() {
        QTest::addColumn<QString>("product");
        QTest::addColumn<bool>("inBootloader");
        QTest::addColumn<bool>("imageLoaded");
        QTest::addColumn<bool>("updateActs");
        QTest::addColumn<bool>("enterBlActs");
        QTest::addColumn<bool>("updatedElsewhere"); // another program of ours holds the device

        QTest::addRow("application, image") << "DORV" << false << true << false << true << false;
        QTest::addRow("bootloader, image")
            << "DORV Bootloader" << true << true << true << false << false;
        QTest::addRow("BOOTLOADER upper case")
            << "DORV BOOTLOADER" << true << true << true << false << false;
        QTest::addRow("BootLoader mixed case")
            << "BootLoader" << true << true << true << false << false;
        QTest::addRow("bootloader, empty image")
            << "DORV Bootloader" << true << false << false << false << false;
        QTest::addRow("no product name") << "" << false << true << false << true << false;
        QTest::addRow("application updated by another program")
            << "DORV" << false << true << false << false << true;
        QTest::addRow("bootloader updated by another program")
            << "DORV Bootloader" << true << true << false << false << true;
    }
    void actionButtonsFollowTheirConditions() {
        QFETCH(QString, product);
        QFETCH(bool, inBootloader);
        QFETCH(bool, imageLoaded);
        QFETCH(bool, updateActs);
        QFETCH(bool, enterBlActs);
        QFETCH(bool, updatedElsewhere);

        if (!imageLoaded) {
            ConfigNotifier::instance()->firmwareData.clear();
        }
        // Only the product of the mode in use is replaced; the other mode's string stays as dorv()
        // sets it.
        auto config = dorv(0, inBootloader);
        (inBootloader ? config.bootloaderProduct : config.applicationProduct) =
            product.toStdWString();
        const int device = hidsim::attach(config);
        // a jump request that reaches the device fails, so the device stays where it is
        hidsim::setFault(device, {hidsim::FaultKind::WriteError, 0x02, 0, 100});
        // The path the device is listed at in its present mode.
        const std::string path = inBootloader ? config.bootloaderPath : config.applicationPath;
        // another process holds the device's claim as an update does (util-linux flock)
        QProcess holderProcess;
        // The guard kills the holding process on every exit, so the lock never outlives the test.
        const auto stopHolder = qScopeGuard([&holderProcess] {
            holderProcess.kill();
            holderProcess.waitForFinished();
        });
        if (updatedElsewhere) {
            // An entry with only its serial number set is enough to derive the claim's identity,
            // which names the lock file.
            HidEntry entry;
            entry.serial_number = QString::fromStdWString(config.serialNumber);
            const QString lockFile =
                QDir(DeviceClaim::lockDirectory())
                    .filePath(QStringLiteral("dorv-%1.lock").arg(DeviceClaim::identityOf(entry)));
            // flock holds an exclusive lock on the file for as long as cat runs. cat waits on its
            // still-open standard input, so the lock lasts until the guard kills it.
            holderProcess.start(QStringLiteral("flock"),
                                {QStringLiteral("--exclusive"), lockFile, QStringLiteral("cat")});
            QVERIFY(holderProcess.waitForStarted());
            // Waits until the claim is visible from this process before the screen is shown.
            QTRY_VERIFY(!DeviceClaim::updatedElsewhere(entry).isEmpty());
        }
        QVERIFY(showScreen());
        QPointer<QWidget> row;
        if (updatedElsewhere) {
            // the version query waits for the device: the row shows without a version
            const DeviceHolder listed = waitForHolderAt(path);
            // waitForRow needs a version, which does not arrive here, so the first row is taken
            // once the holder reports the claim.
            QVERIFY(listed);
            QTRY_VERIFY(!listed->updatedElsewhere().isEmpty());
            QTRY_VERIFY(!grid()->rows().isEmpty());
            row = grid()->rows().first();
        } else {
            row = waitForRow(path);
        }
        QVERIFY(row);
        const DeviceHolder holder = DevicesNotifier::instance()->devices().first();
        ActionCell* cell = actionCell(row);
        if (updatedElsewhere) {
            // The inert Enter BL explains itself in its tooltip with the claim's busy text.
            QTRY_COMPARE(cell->enterBlButton()->toolTip(),
                         DeviceClaim::busyText(holder->updatedElsewhere()));
        }
        QCOMPARE(labelColour(cell->updateButton()),
                 updateActs ? ActionCell::activeColor() : ActionCell::inactiveColor());
        QCOMPARE(labelColour(cell->enterBlButton()),
                 enterBlActs ? ActionCell::activeColor() : ActionCell::inactiveColor());
        // A screen reader hears the same: each button named with its device, an inert one
        // unavailable with its reason; under the pointer only an acting one lights up.
        // the row is one of the table's, its cells under their column headers ("vid, 0x2B73")
        QAccessibleTableInterface* table =
            QAccessible::queryAccessibleInterface(_host->page<DeviceListScreen>()->grid())
                ->tableInterface();
        // One device makes one table row. Column 1 is vid: its cell reads 0x2B73 and its header
        // reads vid.
        QVERIFY(table);
        QCOMPARE(table->rowCount(), 1);
        QAccessibleInterface* vid = table->cellAt(0, 1);
        QCOMPARE(vid->text(QAccessible::Name), QStringLiteral("0x2B73"));
        QCOMPARE(vid->tableCellInterface()->columnHeaderCells().value(0)->text(QAccessible::Name),
                 QStringLiteral("vid"));
        // The last path segment, so a path ending in /hidraw3 gives hidraw3. With a product name
        // the device is spoken as that name, a comma and the node; without one, as the node alone.
        const QString node = QString::fromStdString(path).section(QLatin1Char('/'), -1);
        const QString spokenDevice =
            product.isEmpty() ? node : product + QStringLiteral(", ") + node;
        // Each button is checked for its role and for a spoken name made of its verb and the
        // device. It is reported disabled, with a non-empty description, only when inert. The
        // widget itself stays enabled, shows the pointing hand only when acting and carries the
        // inert property.
        for (auto [button, verb, acts] :
             {std::tuple{cell->updateButton(), "Update ", updateActs},
              std::tuple{cell->enterBlButton(), "Enter BL ", enterBlActs}}) {
            QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(button);
            QCOMPARE(spoken->role(), QAccessible::Button);
            QCOMPARE(spoken->text(QAccessible::Name), QLatin1String(verb) + spokenDevice);
            QCOMPARE(spoken->state().disabled, !acts);
            QCOMPARE(spoken->text(QAccessible::Description).isEmpty(), acts);
            QVERIFY(button->isEnabled()); // it still takes the press
            QCOMPARE(button->cursor().shape(), acts ? Qt::PointingHandCursor : Qt::ArrowCursor);
            QCOMPARE(button->property("inert").toBool(), !acts);
        }

        // Update opens the information dialog only when it acts. Closing that dialog must not send
        // 0xC0, the write-address command.
        click(cell->updateButton());
        QCOMPARE(_host->dialog("deviceInfoDialog") != nullptr, updateActs);
        if (updateActs) {
            click(_host->dialog("deviceInfoDialog")->findChild<QPushButton*>("closeButton"));
            QTRY_VERIFY(!_host->navigator()->topDialog());
            QVERIFY(!commandsSent(device).contains(0xC0)); // "Close" leaves the device alone
        }

        // An acting Enter BL removes the holder. An inert one gets 100 ms to show that no 0x02
        // went out and that the holder and the row stay.
        click(cell->enterBlButton());
        if (enterBlActs) {
            QTRY_VERIFY(!DevicesNotifier::instance()->devices().contains(holder));
        } else {
            // pressed but inert: nothing was sent and the row stays
            QTest::qWait(100);
            QVERIFY(!commandsSent(device).contains(0x02));
            QVERIFY(DevicesNotifier::instance()->devices().contains(holder));
            QVERIFY(!row.isNull());
        }
    }

    void imageChangeRecolours() {
        // A bootloader device with the built-in image, so Update starts out acting.
        const int device = hidsim::attach(dorv(0, true));
        QVERIFY(showScreen());
        QWidget* row = waitForRow(dorv(0, true).bootloaderPath);
        QVERIFY(row);
        ActionCell* cell = actionCell(row);
        QCOMPARE(labelColour(cell->updateButton()), ActionCell::activeColor());

        // the image goes but nobody has announced it yet: the last build still holds
        ConfigNotifier::instance()->firmwareData.clear();
        // The cell still acts as it was built, so the press opens the dialog although the image is
        // now empty.
        click(cell->updateButton());
        QVERIFY(_host->dialog("deviceInfoDialog"));
        click(_host->dialog("deviceInfoDialog")->findChild<QPushButton*>("closeButton"));
        QTRY_VERIFY(!_host->navigator()->topDialog());

        // the announcement rebuilds the cell: grey and inert
        ConfigNotifier::instance()->updateValue(ConfigType::firmwareVersion, "9.9");
        QTRY_COMPARE(labelColour(cell->updateButton()), ActionCell::inactiveColor());
        // Inert now: no dialog opens and the device receives no 0xC0.
        click(cell->updateButton());
        QVERIFY(!_host->navigator()->topDialog());
        QVERIFY(!commandsSent(device).contains(0xC0));
    }

    void infoDialogShowsBothVersionsWhole() {
        // The current version comes from the old-version map under the device's bootloader path.
        // Its markup must show literally, next to the built-in image's version.
        oldVersion().insert(QString::fromStdString(dorv(0, true).bootloaderPath),
                            QStringLiteral("<i>1.00</i>:B0000001"));
        hidsim::attach(dorv(0, true));
        QVERIFY(showScreen());
        QWidget* row = waitForRow(dorv(0, true).bootloaderPath);
        QVERIFY(row);
        click(actionCell(row)->updateButton());
        QWidget* dialog = _host->dialog("deviceInfoDialog");
        QVERIFY(dialog);
        // The information dialog has no title label.
        QVERIFY(!dialog->findChild<QLabel*>("dialogTitle"));
        auto text = [dialog](const char* name) { return dialog->findChild<QLabel*>(name)->text(); };
        QCOMPARE(text("infoHeading"), QStringLiteral("Updates the version of your DORV firmware."));
        QCOMPARE(text("infoInstructions"),
                 QStringLiteral("Start your DORV in update mode by connecting the PC or mac "
                                "with a USB cable and pressing the SHIFT button and REC button."));
        QCOMPARE(text("infoCurrentVersion"),
                 QStringLiteral("Current Version: Ver. <i>1.00</i>:B0000001"));
        QCOMPARE(text("infoUpdateVersion"), "Update Version: Ver. " + _builtInVersion);
        QCOMPARE(dialog->findChild<QLabel*>("infoCurrentVersion")->textFormat(), Qt::PlainText);
        // indented by margins, deeper for the versions, so that wrapped lines keep the indent
        auto indent = [dialog](const char* name) {
            return dialog->findChild<QLabel*>(name)->contentsRect().left();
        };
        // Compares the left margins inside the labels: the heading, then the instructions, then
        // the two versions level with each other.
        QVERIFY(indent("infoHeading") < indent("infoInstructions"));
        QVERIFY(indent("infoInstructions") < indent("infoCurrentVersion"));
        QCOMPARE(indent("infoCurrentVersion"), indent("infoUpdateVersion"));

        // it follows the store
        ConfigNotifier::instance()->updateValue(ConfigType::firmwareVersion, "3.00:B0000003");
        // Checked without waiting, because the label follows the store within the updateValue
        // call.
        QCOMPARE(text("infoUpdateVersion"), QStringLiteral("Update Version: Ver. 3.00:B0000003"));

        // a click outside closes it
        _host->clickOutsideDialogs();
        QTRY_VERIFY(!_host->navigator()->topDialog());
    }

    void updateToCompletionRebootsAfterOk() {
        // A bootloader device with a latency of 1000 µs, so the write lasts long enough to see the
        // progress dialog.
        const int device = hidsim::attach(dorv(0, true));
        hidsim::setLatency(device, 1000us); // slow enough to watch the progress dialog
        QVERIFY(showScreen());
        QPointer<QWidget> row = waitForRow(dorv(0, true).bootloaderPath);
        QVERIFY(row);
        const DeviceHolder holder = DevicesNotifier::instance()->devices().first();
        // the write's progress steps change nothing the row shows: no widget of it is made anew
        QList<QPointer<QWidget>> cellWidgets;
        // Each cell's content and every widget below it are tracked; any rebuild during the write
        // would set one of these pointers to null.
        for (auto* cell : row->findChildren<DeviceModelView*>()) {
            cellWidgets << cell->content();
            for (auto* child : cell->content()->findChildren<QWidget*>()) {
                cellWidgets << child;
            }
        }

        click(actionCell(row)->updateButton());
        click(_host->dialog("deviceInfoDialog")->findChild<QPushButton*>("startButton"));
        QTRY_VERIFY(_host->dialog("updateProgressDialog"));
        QCOMPARE(_host->dialog("updateProgressDialog")->findChild<QLabel*>("dialogTitle")->text(),
                 QStringLiteral("Updater Program"));
        // The progress dialog offers no button.
        QVERIFY(_host->dialog("updateProgressDialog")->findChild<QPushButton*>() == nullptr);
        {
            // the progress view sits in the dialog's padding, in line with its title
            QWidget* dialog = _host->dialog("updateProgressDialog");
            auto* title = dialog->findChild<QLabel*>("dialogTitle");
            auto* view = dialog->findChild<ProgressView*>();
            QVERIFY(view);
            // The progress view's first label must start at the same x as the dialog title, both
            // mapped into the dialog.
            const QLabel* first = view->findChildren<QLabel*>().first();
            QCOMPARE(first->mapTo(dialog, QPoint(0, 0)).x(),
                     title->mapTo(dialog, QPoint(0, 0)).x());
        }
        // not closed by a click outside
        _host->clickOutsideDialogs();
        QVERIFY(_host->dialog("updateProgressDialog"));
        // the row stays in view, its cells following the progress
        QTRY_VERIFY(holder->deviceModel.progress > 0.2);
        QVERIFY(!row.isNull());
        QCOMPARE(cellText(row, "name"), QStringLiteral("DORV Bootloader"));

        QTRY_VERIFY_WITH_TIMEOUT(_host->dialog("updateCompletedDialog"), 20000);
        for (const auto& widget : cellWidgets) {
            QVERIFY(!widget.isNull());
        }
        // One dialog on the stack: the progress dialog has given way to the completion dialog.
        QCOMPARE(_host->navigator()->stackNames().count(QStringLiteral("dialog")), 1);
        QWidget* completed = _host->dialog("updateCompletedDialog");
        QCOMPARE(
            completed->findChild<QLabel*>("dialogMessage")->text(),
            QStringLiteral("The update of your version of the DORV firmware is now completed."));
        // The simulated flash must start with the image, byte for byte; it may be longer.
        const std::vector<uint8_t> flash = hidsim::flash(device);
        const QByteArray image = ConfigNotifier::instance()->firmwareData;
        QVERIFY(flash.size() >= size_t(image.size()));
        QVERIFY(std::equal(image.begin(), image.end(), flash.begin(),
                           [](char a, uint8_t b) { return uint8_t(a) == b; }));
        // 0x01, counted here as the reboot command, has not gone out before OK.
        QCOMPARE(commandsSent(device).count(0x01), 0);

        click(completed->findChild<QPushButton*>("okButton"));
        QCOMPARE(commandsSent(device).count(0x01), 0); // only after the delay
        QTRY_VERIFY(!_host->navigator()->topDialog());
        // After the delay exactly one reboot command goes out. Then the holder and its row go, and
        // the device returns as a new row at its application path.
        QTRY_COMPARE(commandsSent(device).count(0x01), 1);
        QTRY_VERIFY(!DevicesNotifier::instance()->devices().contains(holder));
        QTRY_VERIFY(row.isNull());
        // back in its application mode, with a new row
        QVERIFY(waitForRow(dorv(0, true).applicationPath));
    }

    void dismissingCompletionDoesNotReboot_data() {
        QTest::addColumn<bool>("escape"); ///< else a click outside
        QTest::addRow("click outside") << false;
        QTest::addRow("Escape") << true;
    }
    void dismissingCompletionDoesNotReboot() {
        QFETCH(bool, escape);
        const int device = hidsim::attach(dorv(0, true));
        QVERIFY(showScreen());
        QWidget* row = waitForRow(dorv(0, true).bootloaderPath);
        QVERIFY(row);
        const DeviceHolder holder = DevicesNotifier::instance()->devices().first();
        // Opened directly for the listed holder, with no write before it.
        showUpdateCompletedDialog(holder);
        QVERIFY(_host->dialog("updateCompletedDialog"));

        if (escape) {
            QVERIFY(shell::activate(&_host->window()));
            shell::pressKey(&_host->window(), Qt::Key_Escape);
        } else {
            _host->clickOutsideDialogs();
        }
        QTRY_VERIFY(!_host->navigator()->topDialog());
        // Three reboot delays pass with no 0x01 sent and the holder still listed: only OK reboots.
        QTest::qWait(int(timingSettings().rebootDelay.count()) * 3);
        QCOMPARE(commandsSent(device).count(0x01), 0);
        QVERIFY(DevicesNotifier::instance()->devices().contains(holder));
    }

    void resultDialogsKeepTheirMessageOnOneLine_data() {
        QTest::addColumn<bool>("completed");
        QTest::addRow("completion") << true;
        QTest::addRow("failure") << false;
    }
    void resultDialogsKeepTheirMessageOnOneLine() {
        QFETCH(bool, completed);
        // Without fonts every text measures zero, so the one-line check would prove nothing.
        if (!shell::hasFonts()) {
            QSKIP("no fonts: text has no size");
        }
        QVERIFY(showScreen());
        if (completed) {
            // A holder of an empty DeviceModel is enough to open the dialog; no simulated device
            // is attached.
            showUpdateCompletedDialog(DevicesModelNotifiter::create(DeviceModel()));
        } else {
            showUpdateFailedDialog();
        }
        QWidget* dialog = _host->navigator()->topDialog();
        QVERIFY(dialog);
        // Lets the layout settle before sizes are read.
        QCoreApplication::processEvents();
        auto* message = dialog->findChild<QLabel*>("dialogMessage");
        // A single line is shorter than two font line heights; the message width is printed on
        // failure.
        QVERIFY2(message->height() < 2 * message->fontMetrics().height(),
                 qPrintable(QString::number(message->width())));
        QVERIFY(dialog->width() <= 500 + 2 * 10); // the card, and the band of its shadow
        // Closes the dialog opened here.
        Global::pop();
    }

    void keyboardOnlyUpdate() {
        // A bootloader device with 200 µs latency, driven by keys alone from the file panel to the
        // completion dialog.
        const int device = hidsim::attach(dorv(0, true));
        hidsim::setLatency(device, 200us);
        QVERIFY(showScreen());
        QPointer<QWidget> row = waitForRow(dorv(0, true).bootloaderPath);
        QVERIFY(row);
        QWidget* window = &_host->window();
        QVERIFY(shell::activate(window));
        auto focus = [window] { return shell::describe(window->focusWidget()); };

        // Tab, in reading order, to the row's "update"
        QStringList stops;
        // Four Tabs from the activated window. shell::describe names each stop, and the fourth
        // must be the row's update.
        for (int i = 0; i < 4; ++i) {
            shell::pressKey(window, Qt::Key_Tab);
            stops << focus();
        }
        QCOMPARE(stops,
                 (QStringList{"Select Firmware File", "Refresh Devices", "Clear Logs", "update"}));

        // Enter opens the information dialog on its "Start"; Escape closes it, and the focus is
        // back on "update"
        shell::pressKey(window, Qt::Key_Return);
        // Return on update opens the information dialog with Start focused.
        QVERIFY(_host->dialog("deviceInfoDialog"));
        QCOMPARE(focus(), QStringLiteral("Start"));
        shell::pressKey(window, Qt::Key_Tab);
        QCOMPARE(focus(), QStringLiteral("Close"));
        shell::pressKey(window, Qt::Key_Escape);
        QTRY_VERIFY(!_host->navigator()->topDialog());
        // Escape gives the focus back to update and sends nothing to the device.
        QCOMPARE(focus(), QStringLiteral("update"));
        QVERIFY(!commandsSent(device).contains(0xC0));

        // again, and this time "Start"
        shell::pressKey(window, Qt::Key_Return);
        QVERIFY(_host->dialog("deviceInfoDialog"));
        shell::pressKey(window, Qt::Key_Return);
        QTRY_VERIFY(_host->dialog("updateProgressDialog"));
        QTRY_VERIFY_WITH_TIMEOUT(_host->dialog("updateCompletedDialog"), 20000);
        // The completion dialog takes the focus on Ok, so Return reboots.
        QCOMPARE(focus(), QStringLiteral("Ok"));
        shell::pressKey(window, Qt::Key_Return);
        QTRY_VERIFY(!_host->navigator()->topDialog());
        QTRY_COMPARE(commandsSent(device).count(0x01), 1);
    }

    void updateFailureShowsTheFailureDialog_data() {
        // Which command the device refuses: write address 0xC0, block program 0xC2 or verify 0xC3.
        QTest::addColumn<int>("code");
        QTest::addRow("write address refused") << 0xC0;
        QTest::addRow("block program refused") << 0xC2;
        QTest::addRow("verify refused") << 0xC3;
    }
    void updateFailureShowsTheFailureDialog() {
        QFETCH(int, code);
        const int device = hidsim::attach(dorv(0, true));
        // The device answers that command with a refusal.
        hidsim::setFault(device, {hidsim::FaultKind::Nack, code, 0, 1});
        QVERIFY(showScreen());
        QPointer<QWidget> row = waitForRow(dorv(0, true).bootloaderPath);
        QVERIFY(row);
        const DeviceHolder holder = DevicesNotifier::instance()->devices().first();
        // the write's progress steps change nothing the row shows: no widget of it is made anew
        QList<QPointer<QWidget>> cellWidgets;
        for (auto* cell : row->findChildren<DeviceModelView*>()) {
            cellWidgets << cell->content();
            for (auto* child : cell->content()->findChildren<QWidget*>()) {
                cellWidgets << child;
            }
        }

        click(actionCell(row)->updateButton());
        click(_host->dialog("deviceInfoDialog")->findChild<QPushButton*>("startButton"));
        QTRY_VERIFY_WITH_TIMEOUT(_host->dialog("updateFailedDialog"), 20000);
        QCOMPARE(_host->navigator()->stackNames().count(QStringLiteral("dialog")), 1);
        QWidget* failed = _host->dialog("updateFailedDialog");
        QCOMPARE(failed->findChild<QLabel*>("dialogTitle")->text(),
                 QStringLiteral("Updater Program"));
        QCOMPARE(failed->findChild<QLabel*>("dialogMessage")->text(),
                 QStringLiteral("The update of your version of the DORV firmware has failed."));
        const QList<int> sent = commandsSent(device);
        // Steps stop at the first refusal. 0xC1 goes out only when the write address was accepted,
        // and 0xC3 only when the refusal is the verify itself.
        QCOMPARE(sent.contains(0xC1), code != 0xC0); // later steps are not run
        QCOMPARE(sent.contains(0xC3), code == 0xC3);

        // OK after a failure reboots nothing and keeps both the holder and the row.
        click(failed->findChild<QPushButton*>("okButton"));
        QTRY_VERIFY(!_host->navigator()->topDialog());
        QVERIFY(DevicesNotifier::instance()->devices().contains(holder)); // still listed
        QVERIFY(!row.isNull());
        QCOMPARE(commandsSent(device).count(0x01), 0);
    }

    void filePanelShowsTheStore() {
        QVERIFY(showScreen());
        FileSelectComponent* panel = _host->page<DeviceListScreen>()->filePanel();
        auto value = [panel](const char* name) { return panel->findChild<QLabel*>(name)->text(); };
        // The panel shows the store as init set it: no file, the built-in version and write
        // address 0x0800.
        QCOMPARE(value("selectedFileValue"), QStringLiteral("None"));
        QCOMPARE(value("firmwareVersionValue"), _builtInVersion);
        QCOMPARE(value("firmwareAddressValue"), QStringLiteral("0x0800"));
        for (const char* name : {"selectedFileValue", "firmwareVersionValue"}) {
            QCOMPARE(panel->findChild<QLabel*>(name)->textFormat(), Qt::PlainText);
        }

        // A new address is shown in the text it was stored with, five hex digits included.
        ConfigNotifier::instance()->updateValue(ConfigType::firmwareWriteAddress, "0x12345");
        QTRY_COMPARE(value("firmwareAddressValue"), QStringLiteral("0x12345"));
    }

    void noHeaderNoteFollowsTheImage() {
        QTemporaryDir dir;
        const QString plain = dir.filePath(QStringLiteral("plain.bin"));
        const QString versioned = dir.filePath(QStringLiteral("versioned.bin"));
        // Two files: 6000 plain bytes without a header, and an image from firmwareImage with
        // version 2.07 and build B0000777.
        for (const auto& [path, bytes] :
             {std::pair{plain, QByteArray(6000, '\xC3')},
              std::pair{versioned, firmwareImage(0x0800, "2.07", "B0000777")}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), bytes.size());
        }
        QVERIFY(showScreen());
        FileSelectComponent* panel = _host->page<DeviceListScreen>()->filePanel();
        auto* note = panel->findChild<QLabel*>("noHeaderNote");
        QVERIFY(note);
        QVERIFY(!note->isVisible()); // the built-in image has its header

        QString chosen = plain;
        // chosen is captured by reference, so changing it picks the file for the second click.
        setFileOpenDialogForTests([&](QWidget*, const QString&) { return chosen; });
        click(panel->findChild<QPushButton*>("selectFileButton"));
        QTRY_COMPARE(ConfigNotifier::instance()->firmwareFilePath, plain);
        QTRY_VERIFY(note->isVisible());
        QCOMPARE(note->text(), QStringLiteral("This file carries no version header."));

        chosen = versioned;
        click(panel->findChild<QPushButton*>("selectFileButton"));
        QTRY_COMPARE(ConfigNotifier::instance()->firmwareFilePath, versioned);
        QTRY_VERIFY(!note->isVisible());
    }

    void choosingAFile() {
        QTemporaryDir dir;
        // The file name has angle brackets, and the file holds an image with write address 0x1000,
        // version 2.07 and build B0000777.
        const QString path = dir.filePath(QStringLiteral("<new> firmware.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(firmwareImage(0x1000, "2.07", "B0000777"));
        file.close();

        QString filterAsked;
        // The dialog hook records the filter it is asked for and returns the file.
        setFileOpenDialogForTests([&](QWidget*, const QString& filter) {
            filterAsked = filter;
            return path;
        });
        QVERIFY(showScreen());
        FileSelectComponent* panel = _host->page<DeviceListScreen>()->filePanel();
        auto value = [panel](const char* name) { return panel->findChild<QLabel*>(name)->text(); };

        click(panel->findChild<QPushButton*>("selectFileButton"));
        QCOMPARE(filterAsked, QStringLiteral("Firmware (*.bin *.hex *.img)"));
        // path and image change together, once the file has been read
        QTRY_COMPARE(value("selectedFileValue"), path);
        QCOMPARE(ConfigNotifier::instance()->firmwareFilePath, path);
        // Version and build are shown joined by a colon, and the address is taken from the file.
        QCOMPARE(value("firmwareVersionValue"), QStringLiteral("2.07:B0000777"));
        QCOMPARE(value("firmwareAddressValue"), QStringLiteral("0x1000"));
    }

    void longPathIsShortenedInItsMiddle() {
        // The name carries markup and an entity, so any escaping would show in the shown text and
        // in the tooltip.
        const QString name = QStringLiteral("dorv <b>1.07<b> &amp;.bin"); // no slash: a file name
        // a real file: the panel names a file only once it has been read
        QTemporaryDir home;
        const QString folder = home.path() + QStringLiteral("/Downloads/firmware/releases/2026/"
                                                            "candidates/for the service staff");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QLatin1Char('/') + name;
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(5120, '\xC3'));
        file.close();
        setFileOpenDialogForTests([path](QWidget*, const QString&) { return path; });
        QVERIFY(showScreen());
        // At 900 pixels there is too little room for the whole path.
        _host->window().setFixedSize(900, 600);
        FileSelectComponent* panel = _host->page<DeviceListScreen>()->filePanel();
        click(panel->findChild<QPushButton*>("selectFileButton"));
        auto* value = panel->findChild<ElidedLabel*>("selectedFileValue");
        QVERIFY(value);
        // the file name and the start of the path stay; the middle gives way
        QTRY_VERIFY2(value->shownText().endsWith(name), qPrintable(value->shownText()));
        const QString shown = value->shownText();
        // The start of the path and the file name are kept, with U+2026 in between, while text()
        // still holds the whole path.
        QVERIFY2(shown.endsWith(name) && shown.startsWith(home.path().left(4)) &&
                     shown.contains(QChar(0x2026)),
                 qPrintable(shown));
        QCOMPARE(value->text(), path);
        // the whole path as its tooltip, as plain text (with invisible break opportunities)
        QTextDocument tooltip;
        // The tooltip is HTML with U+200B break chances; as plain text without them it must equal
        // the path.
        tooltip.setHtml(value->toolTip());
        QCOMPARE(tooltip.toPlainText().remove(QChar(0x200B)), path);
        // which wraps to a narrow width rather than running off the screen
        const qreal narrow = QFontMetricsF(tooltip.defaultFont()).horizontalAdvance(path) / 3;
        tooltip.setTextWidth(narrow);
        QVERIFY2(tooltip.idealWidth() <= narrow, qPrintable(QString::number(tooltip.idealWidth())));
        // and the other two values keep their room
        for (const char* other : {"firmwareVersionValue", "firmwareAddressValue"}) {
            auto* label = panel->findChild<QLabel*>(other);
            QVERIFY(label->width() >= label->sizeHint().width());
            QVERIFY(label->geometry().right() < panel->width());
        }

        // with room enough the whole path shows, without a tooltip
        _host->window().setFixedSize(1900, 600);
        QTRY_COMPARE(value->shownText(), path);
        QCOMPARE(value->toolTip(), QString());
    }

    void cancellingTheFileChoiceChangesNothing() {
        bool asked = false;
        // The hook returns an empty string, as a cancelled dialog does.
        setFileOpenDialogForTests([&](QWidget*, const QString&) {
            asked = true;
            return QString();
        });
        QVERIFY(showScreen());
        FileSelectComponent* panel = _host->page<DeviceListScreen>()->filePanel();
        // Any announcement from the store would show up here.
        QSignalSpy announcements(ConfigNotifier::instance(), &ConfigNotifier::changed);
        click(panel->findChild<QPushButton*>("selectFileButton"));
        QVERIFY(asked);
        // Pending events run before the count is read.
        QCoreApplication::processEvents();
        QCOMPARE(announcements.count(), 0);
        QCOMPARE(ConfigNotifier::instance()->firmwareFilePath, QString());
        QCOMPARE(panel->findChild<QLabel*>("selectedFileValue")->text(), QStringLiteral("None"));
    }

    void refreshDevicesAndClearLogs() {
        // Two devices are listed and shown before either button is pressed.
        hidsim::attach(dorv(0));
        hidsim::attach(dorv(1));
        QVERIFY(showScreen());
        QVERIFY(waitForRow(dorv(0).applicationPath));
        QVERIFY(waitForRow(dorv(1).applicationPath));
        QTRY_COMPARE(grid()->rows().size(), 2);
        FileSelectComponent* panel = _host->page<DeviceListScreen>()->filePanel();

        const QList<DeviceHolder> before = DevicesNotifier::instance()->devices();
        QList<QPointer<QWidget>> oldRows;
        for (QWidget* row : grid()->rows()) {
            oldRows << row;
        }
        // Refresh empties the registry at once; the next polls find the devices again.
        click(panel->findChild<QPushButton*>("refreshDevicesButton"));
        QVERIFY(DevicesNotifier::instance()->devices().isEmpty());
        // found again by the next polls, as new holders in new rows
        QTRY_COMPARE(DevicesNotifier::instance()->devices().size(), 2);
        for (const DeviceHolder& holder : DevicesNotifier::instance()->devices()) {
            // Every holder after the refresh is new.
            QVERIFY(!before.contains(holder));
        }
        // Each row from before the refresh is deleted.
        QTRY_VERIFY(
            std::all_of(oldRows.begin(), oldRows.end(), [](auto& r) { return r.isNull(); }));
        QTRY_COMPARE(grid()->rows().size(), 2);

        // A log line must reach the console before Clear Logs is pressed, so that the clearing can
        // be seen.
        LogsNotifiter::instance()->addLog("Devices", "something");
        LogLinesView* console = _host->page<DeviceListScreen>()->console()->view();
        QTRY_VERIFY(!console->visibleRows().isEmpty());
        click(panel->findChild<QPushButton*>("clearLogsButton"));
        // The log store is empty at once; the console follows later.
        QVERIFY(LogsNotifiter::instance()->logs().isEmpty());
        QTRY_VERIFY(console->visibleRows().isEmpty());
    }
};

QTEST_MAIN(TestDeviceList)
#include "tst_device_list.moc"
