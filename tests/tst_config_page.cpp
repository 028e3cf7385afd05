// The configuration page: what it shows, how every edit reaches the store, how fields take the
// store's text back, and the yes/no choices.

#include "config_setting_widget.h"

#include "support/screens.h"
#include "support/shell.h"

#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace screens;

namespace {

// The eight text-field captions in the order the page lays them out, left then right on each row;
// the layout test pairs them in this order, followed by the two choices.
const QStringList captions{
    "Vendor ID",
    "Product ID",
    "Usage Page",
    "Firmware Version",
    "Recive Packet Length",
    "Send Packet Length",
    "Firmware Address",
    "SRAM Size",
};

// Puts every setting back to one known state before each test, so a value typed by an earlier test
// cannot leak into the next. The expected texts in showsTheStoreInFiveRowsOfTwo are these values
// as the page formats them: vendorId 0x2B73 appears as "0x2B73" and sRamSize 5120 as "5120".
void resetConfig() {
    auto* config = ConfigNotifier::instance();
    config->vendorId = {0x2B73};
    config->productId = {0x005C, 0x005D, 0x005E, 0x005F};
    config->usagePages = {0xFFC0};
    config->sendPacketLength = 64;
    config->receivePacketLength = 64;
    config->sRamSize = 5120;
    config->firmwareWriteAddress = 0x0800;
    config->firmwareVersion = QStringLiteral("1.05:B0000042");
    config->isFilter = true;
    config->isAutoUpdate = true;
}

// Lists are compared in decimal, whatever the field shows: a stored product list {0x5C, 0x5D}
// reads "92,93", and an empty list reads "".
QString joined(const QList<qint64>& list) {
    QStringList texts;
    for (qint64 value : list) {
        texts << QString::number(value);
    }
    return texts.join(QLatin1Char(','));
}

/// The stored value of the item behind `caption`, lists in decimal joined by ",".
QString stored(const QString& caption) {
    const auto* config = ConfigNotifier::instance();
    if (caption == QLatin1String("Vendor ID")) {
        return joined(config->vendorId);
    }
    if (caption == QLatin1String("Product ID")) {
        return joined(config->productId);
    }
    if (caption == QLatin1String("Usage Page")) {
        return joined(config->usagePages);
    }
    if (caption == QLatin1String("Firmware Version")) {
        return config->firmwareVersion;
    }
    if (caption == QLatin1String("Recive Packet Length")) {
        return QString::number(config->receivePacketLength);
    }
    if (caption == QLatin1String("Send Packet Length")) {
        return QString::number(config->sendPacketLength);
    }
    if (caption == QLatin1String("Firmware Address")) {
        return QString::number(config->firmwareWriteAddress);
    }
    // Any caption not matched above falls through to the SRAM size.
    return QString::number(config->sRamSize);
}

/// Focuses the field with the cursor at the end of its text, optionally emptied.
QLineEdit* startEditing(CusTextField* field, bool empty) {
    QLineEdit* edit = field->lineEdit();
    edit->setFocus();
    // end(false) moves the cursor to the end without selecting, so a typed key appends and a
    // backspace removes the last character.
    edit->end(false);
    if (empty) {
        // The field is emptied through key events, so the emptying goes through the page's edit
        // path like any typing. That is why the "emptied Vendor ID stays empty" row already finds
        // an empty list in the store.
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_Backspace);
    }
    return edit;
}

/// Types `keys` as a person would, the window catching up between keystrokes; "\b" is a
/// backspace.
void type(QLineEdit* edit, const QString& keys) {
    for (QChar key : keys) {
        if (key == QLatin1Char('\b')) {
            QTest::keyClick(edit, Qt::Key_Backspace);
        } else {
            // toLatin1 picks keyClick's char overload, so only Latin-1 characters can be typed
            // this way.
            QTest::keyClick(edit, key.toLatin1());
        }
        // Running the event queue after each key lets the page write the store's text back between
        // keystrokes. The "10" row depends on this: the "1" must already read 0x0001 when the 0
        // arrives.
        QCoreApplication::processEvents();
    }
}

} // namespace

// Each test shows its own page, kept in _page, so cleanup destroys it even when a check fails
// half-way. The store is shared by all tests; init resets it before each test and before each data
// row.
class TestConfigPage : public QObject {
    Q_OBJECT

    std::unique_ptr<ConfigSettingWidget> _page;

    // Returns null when the window is never exposed, which the caller turns into a failed QVERIFY.
    // The final processEvents lets queued work from construction finish before any check.
    ConfigSettingWidget* showPage() {
        _page = std::make_unique<ConfigSettingWidget>();
        _page->resize(900, 500);
        _page->show();
        if (!QTest::qWaitForWindowExposed(_page.get())) {
            return nullptr;
        }
        QCoreApplication::processEvents();
        return _page.get();
    }

private slots:
    // Once the built-in image is in the store, its late arrival can no longer overwrite what
    // resetConfig and the tests put there.
    void initTestCase() { QVERIFY(waitForBuiltInImage()); }
    void init() { resetConfig(); }
    void cleanup() { _page.reset(); }

    void showsTheStoreInFiveRowsOfTwo() {
        QSignalSpy announcements(ConfigNotifier::instance(), &ConfigNotifier::changed);
        ConfigSettingWidget* page = showPage();
        QVERIFY(page);
        QCOMPARE(announcements.count(), 0); // the first texts are not written back
        // The IDs, usage page and firmware address are shown as four-digit hexadecimal with "0x";
        // the version is shown as stored, and the packet lengths and SRAM size in decimal.
        const QStringList expected{"0x2B73", "0x005C,0x005D,0x005E,0x005F",
                                   "0xFFC0", "1.05:B0000042",
                                   "64",     "64",
                                   "0x0800", "5120"};
        QList<QWidget*> controls;
        for (int i = 0; i < captions.size(); ++i) {
            CusTextField* field = page->field(captions.at(i));
            QVERIFY2(field, qPrintable(captions.at(i)));
            QCOMPARE(field->lineEdit()->text(), expected.at(i));
            QVERIFY(field->isLabelFloating());
            controls << field;
        }
        // The two yes/no choices come after the eight fields, making ten controls in five rows of
        // two.
        for (const char* caption : {"Auto update firmware", "Device Filter"}) {
            CustomRadio* radio = page->radio(QString::fromUtf8(caption));
            QVERIFY(radio);
            QVERIFY(radio->yesButton()->isChecked());
            QVERIFY(!radio->noButton()->isChecked());
            controls << radio;
        }
        // row by row, left then right, both controls of a row equally wide
        for (int i = 0; i < controls.size(); i += 2) {
            QWidget* left = controls.at(i);
            QWidget* right = controls.at(i + 1);
            QCOMPARE(left->width(), right->width());
            QVERIFY(left->x() < right->x());
            // The four rows of fields must line up exactly; only the last row, the two choices at
            // i == 8, may differ vertically by up to 20 px.
            QVERIFY(qAbs(left->y() - right->y()) <= (i == 8 ? 20 : 0));
            // Each row must sit lower than the one before, judged by its left control.
            if (i > 0) {
                QVERIFY(left->y() > controls.at(i - 2)->y());
            }
        }
    }

    // Each row names a field, whether it is emptied first, the keys typed, the store's value
    // afterwards (decimal, via stored) and the final text. Deleting the last digit of "0x0800"
    // leaves "0x080": 128 is stored and the field is rewritten as "0x0080". Likewise "0xFFC0"
    // becomes "0xFFC", that is 4092, shown as "0x0FFC". "abc" is not a number, so the store keeps
    // 64 while the field keeps the typed text.
    void editsReachTheStore_data() {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("storedValue");
        QTest::addColumn<QString>("shown");

        QTest::addRow("typing 1 into the emptied Vendor ID") << "Vendor ID" << true << "1"
                                                             << "1"
                                                             << "0x0001";
        QTest::addRow("deleting the last digit of 0x0800") << "Firmware Address" << false << "\b"
                                                           << "128"
                                                           << "0x0080";
        QTest::addRow("a decimal text comes back unchanged") << "SRAM Size" << true << "4096"
                                                             << "4096"
                                                             << "4096";
        QTest::addRow("emptied Vendor ID stays empty") << "Vendor ID" << true << ""
                                                       << ""
                                                       << "";
        QTest::addRow("version text stored as typed") << "Firmware Version" << true << "v 2.0 beta"
                                                      << "v 2.0 beta"
                                                      << "v 2.0 beta";
        QTest::addRow("Product ID ending in a comma stays") << "Product ID" << false << ","
                                                            << "92,93,94,95"
                                                            << "0x005C,0x005D,0x005E,0x005F,";
        QTest::addRow("a shortened usage page comes back padded") << "Usage Page" << false << "\b"
                                                                  << "4092"
                                                                  << "0x0FFC";
        QTest::addRow("not a number is kept on screen") << "Send Packet Length" << true << "abc"
                                                        << "64"
                                                        << "abc";
        QTest::addRow("0x2B73 typed into the emptied Vendor ID") << "Vendor ID" << true << "0x2B73"
                                                                 << "11123"
                                                                 << "0x2B73";
        QTest::addRow("0x800 typed into the emptied Firmware Address")
            << "Firmware Address" << true << "0x800"
            << "2048"
            << "0x0800";
        QTest::addRow("a second hexadecimal entry typed after a comma")
            << "Product ID" << true << "0x5C,0x5D"
            << "92,93"
            << "0x005C,0x005D";
        // A lone 0 stores 0 but is neither padded nor prefixed while the field is being edited.
        QTest::addRow("a lone 0 is typed, and kept while the field is edited")
            << "Vendor ID" << true << "0"
            << "0"
            << "0";
        // "1" is rewritten 0x0001 at once; the 0 then follows a hexadecimal number
        QTest::addRow("a 0 after other digits is a digit like any other")
            << "Vendor ID" << true << "10"
            << "16"
            << "0x0010";
    }
    // The text and the store are checked once the text has settled, then again after another turn
    // of the event loop. A rewrite arriving after the first match, in either the field or the
    // store, fails the second checks.
    void editsReachTheStore() {
        QFETCH(QString, caption);
        QFETCH(bool, empty);
        QFETCH(QString, keys);
        QFETCH(QString, storedValue);
        QFETCH(QString, shown);

        ConfigSettingWidget* page = showPage();
        QVERIFY(page);
        QLineEdit* edit = startEditing(page->field(caption), empty);
        type(edit, keys);
        // The store already holds the value here, straight after the keystrokes and their
        // processEvents calls.
        QCOMPARE(stored(caption), storedValue);
        QTRY_COMPARE(edit->text(), shown);
        QCoreApplication::processEvents();
        QCOMPARE(edit->text(), shown);
        QCOMPARE(stored(caption), storedValue);
    }

    void replacementWritesBackOnce() {
        ConfigSettingWidget* page = showPage();
        QVERIFY(page);
        QLineEdit* edit = startEditing(page->field("Vendor ID"), true);
        // The spies start after the field is emptied, so only the single keystroke and its
        // consequences are counted. The two later processEvents calls give any further echo
        // between field and store time to show up in the counts.
        QSignalSpy announcements(ConfigNotifier::instance(), &ConfigNotifier::changed);
        QSignalSpy texts(edit, &QLineEdit::textChanged);
        QTest::keyClick(edit, '1');
        QTRY_COMPARE(edit->text(), QStringLiteral("0x0001"));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        // the typed text, then the store's text written back once; then both agree
        QCOMPARE(announcements.count(), 2);
        QCOMPARE(texts.count(), 2);
        QCOMPARE(ConfigNotifier::instance()->vendorId, QList<qint64>{1});
    }

    // Moving the cursor without editing still announces a store change, once per key press, and
    // leaves the text as it was.
    void cursorMovesAreWritten() {
        ConfigSettingWidget* page = showPage();
        QVERIFY(page);
        QLineEdit* edit = startEditing(page->field("Product ID"), false);
        QSignalSpy announcements(ConfigNotifier::instance(), &ConfigNotifier::changed);
        QTest::keyClick(edit, Qt::Key_Left);
        QCOMPARE(announcements.count(), 1);
        QTest::keyClick(edit, Qt::Key_Left, Qt::ShiftModifier); // selection and cursor: one change
        QCOMPARE(announcements.count(), 2);
        QCOMPARE(edit->text(), QStringLiteral("0x005C,0x005D,0x005E,0x005F"));
    }

    // Decimal fields are never rewritten. Each digit of 4096 is stored at once (4, 40, 409, 4096),
    // and the field keeps exactly the typed text.
    void digitByDigitIsNeverRewritten() {
        ConfigSettingWidget* page = showPage();
        QVERIFY(page);
        QLineEdit* edit = startEditing(page->field("SRAM Size"), true);
        QSignalSpy texts(edit, &QLineEdit::textChanged);
        const QList<qint64> expected{4, 40, 409, 4096};
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(edit, "4096"[i]);
            QCOMPARE(ConfigNotifier::instance()->sRamSize, expected.at(i));
            QCoreApplication::processEvents();
            QCOMPARE(edit->text(), QString::number(expected.at(i)));
        }
        QCOMPARE(texts.count(), 4); // one per keystroke, none from the store
    }

    void commaListStaysUntilAnotherControlChanges() {
        ConfigSettingWidget* page = showPage();
        QVERIFY(page);
        QLineEdit* productId = startEditing(page->field("Product ID"), false);
        // The text "0x005C,0x005D,0x005E,0x005F" has 27 characters, so 7 + 20 selects through the
        // end. The backspace leaves "0x005C,", whose trailing comma stays while the field is
        // edited, with {0x5C} in the store.
        productId->setSelection(7, 20); // everything after the first comma, deleted at once
        type(productId, "\b");
        QCOMPARE(productId->text(), QStringLiteral("0x005C,"));
        QCOMPARE(ConfigNotifier::instance()->productId, QList<qint64>{0x5C});

        // A change to another control, here "64" shortened to "6", makes the Product ID field take
        // the store's text, dropping the comma.
        QLineEdit* send = startEditing(page->field("Send Packet Length"), false);
        type(send, "\b");
        QTRY_COMPARE(productId->text(), QStringLiteral("0x005C"));
        QCOMPARE(ConfigNotifier::instance()->sendPacketLength, 6);
    }

    void choices_data() {
        QTest::addColumn<QString>("caption");
        QTest::addRow("Device Filter") << "Device Filter";
        QTest::addRow("Auto update firmware") << "Auto update firmware";
    }
    // Clicking the already-checked yes must announce nothing. Clicking no stores false, whose text
    // form is "F". An update of the store with "T" from outside the page must then move the check
    // back to yes.
    void choices() {
        QFETCH(QString, caption);
        ConfigSettingWidget* page = showPage();
        QVERIFY(page);
        CustomRadio* radio = page->radio(caption);
        // The caption decides which store setting is checked and updated.
        const ConfigType type =
            caption == "Device Filter" ? ConfigType::isFilter : ConfigType::isAutoUpdate;
        auto* config = ConfigNotifier::instance();
        QSignalSpy announcements(config, &ConfigNotifier::changed);

        QTest::mouseClick(radio->yesButton(), Qt::LeftButton); // already selected
        QCOMPARE(announcements.count(), 0);

        QTest::mouseClick(radio->noButton(), Qt::LeftButton);
        QCOMPARE(announcements.count(), 1);
        QCOMPARE(config->getValueString(type), QStringLiteral("F"));
        QCOMPARE(type == ConfigType::isFilter ? config->isFilter : config->isAutoUpdate, false);
        QTRY_VERIFY(radio->noButton()->isChecked());

        // a change from elsewhere is followed
        config->updateValue(type, QStringLiteral("T"));
        QTRY_VERIFY(radio->yesButton()->isChecked());
        QVERIFY(!radio->noButton()->isChecked());
    }

    // An image with base 0x2400, version "3.10" and build "B0000310" is written to a temporary
    // file and loaded by setting the file path in the store. QTRY waits until the page shows the
    // version and build joined by ":" and the base as the write address, which the store must also
    // hold. The directory is removed when the test ends.
    void followsAnImageLoad() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("image.img"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(firmwareImage(0x2400, "3.10", "B0000310"));
        file.close();

        ConfigSettingWidget* page = showPage();
        QVERIFY(page);
        ConfigNotifier::instance()->updateValue(ConfigType::firmwareFilePath, path);
        QTRY_COMPARE(page->field("Firmware Version")->lineEdit()->text(),
                     QStringLiteral("3.10:B0000310"));
        QTRY_COMPARE(page->field("Firmware Address")->lineEdit()->text(), QStringLiteral("0x2400"));
        QCOMPARE(ConfigNotifier::instance()->firmwareWriteAddress, 0x2400);
    }

    void outlineAndCaptionAreTranslucentGreys() {
        ConfigSettingWidget* page = showPage();
        QVERIFY(page);
        CusTextField* field = page->field("SRAM Size");
        // the darkest pixel of the outline's left edge, half-way down, and of the caption
        auto darkest = [field](QRect area) {
            // The field is grabbed afresh on each call, so hover changes are seen; the result is
            // the lowest HSL lightness within the area.
            const QImage image = field->grab().toImage();
            int lightness = 255;
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    lightness = std::min(lightness, QColor(image.pixel(x, y)).lightness());
                }
            }
            return lightness;
        };
        // The outline is sampled as a 4 × 1 strip at the left border, half-way down; the caption
        // as 60 × 16 pixels from x = 12 along the top.
        const QRect leftEdge(0, field->height() / 2, 4, 1);
        const QRect caption(12, 0, 60, 16);

        const int resting = darkest(leftEdge);
        // At rest the outline must be a mid grey (101 to 229). The caption is checked only when
        // fonts exist, since without them no text is drawn.
        QVERIFY2(resting > 100 && resting < 230, qPrintable(QString::number(resting)));
        if (shell::hasFonts()) {
            const int text = darkest(caption);
            QVERIFY2(text > 60 && text < 200, qPrintable(QString::number(text)));
        }

        // under the pointer the outline darkens
        QTest::mouseMove(field, QPoint(field->width() - 4, field->height() - 6));
        QTRY_VERIFY(field->underMouse());
        QTRY_VERIFY2(darkest(leftEdge) < resting - 50,
                     qPrintable(QString::number(darkest(leftEdge))));
        QTest::mouseMove(page->field("Vendor ID"));
        QTRY_COMPARE(darkest(leftEdge), resting);
    }

    // ScreenHost puts the page in a real window with the global navigator, so the window can be
    // activated and the keys go to its focus widget as real ones do.
    void keyboardOnly() {
        ScreenHost host([] { return new ConfigSettingWidget; }, {900, 500});
        QVERIFY(host.exposed());
        QVERIFY(shell::activate(&host.window()));
        auto* page = host.page<ConfigSettingWidget>();
        QWidget* window = &host.window();

        // Tab reaches the first field; a hexadecimal value typed over it is stored
        shell::pressKey(window, Qt::Key_Tab);
        QCOMPARE(window->focusWidget(), page->field("Vendor ID")->lineEdit());
        // Ctrl+A selects the current text, so the typed "0x1234" replaces it and 0x1234 (4660) is
        // stored.
        shell::pressKey(window, Qt::Key_A, Qt::ControlModifier);
        type(page->field("Vendor ID")->lineEdit(), "0x1234");
        QCOMPARE(ConfigNotifier::instance()->vendorId, QList<qint64>{0x1234});

        // on to "Device Filter", past the seven other fields and "Auto update firmware"
        for (int i = 0; i < 9; ++i) {
            shell::pressKey(window, Qt::Key_Tab);
        }
        CustomRadio* filter = page->radio("Device Filter");
        QCOMPARE(window->focusWidget(), filter->yesButton());
        // the arrows choose within the choice
        shell::pressKey(window, Qt::Key_Right);
        QTRY_VERIFY(filter->noButton()->isChecked());
        QCOMPARE(ConfigNotifier::instance()->isFilter, false);
        shell::pressKey(window, Qt::Key_Left);
        QTRY_VERIFY(filter->yesButton()->isChecked());
        QCOMPARE(ConfigNotifier::instance()->isFilter, true);
        QVERIFY(ConfigNotifier::instance()->isAutoUpdate);
    }

    // The caption floats while the field has focus, even when it is empty. Once focus moves to
    // another field, an empty field's caption drops back inside.
    void floatingCaption() {
        ConfigSettingWidget* page = showPage();
        QVERIFY(page);
        CusTextField* field = page->field("Vendor ID");
        QLineEdit* edit = startEditing(field, true);
        QVERIFY(field->isLabelFloating()); // focused
        page->field("SRAM Size")->lineEdit()->setFocus();
        QTRY_VERIFY(!edit->hasFocus());
        QVERIFY(!field->isLabelFloating()); // empty and not focused: the caption sits inside
    }
};

// QTEST_MAIN creates the application object the widgets need and runs each private slot, with init
// and cleanup around every test function.
QTEST_MAIN(TestConfigPage)
#include "tst_config_page.moc"
