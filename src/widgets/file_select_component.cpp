#include "widgets/file_select_component.h"

#include "common/bin_version_reader.h"
#include "common/int_extensions.h"
#include "store/config_notifiter.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"
#include "widgets/card.h"
#include "widgets/elided_label.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

FileOpenDialogFn& fileOpenDialog() {
    static FileOpenDialogFn dialog;
    return dialog;
}

QString openFirmwareFile(QWidget* parent, const QString& filter) {
    if (const auto& replacement = fileOpenDialog()) {
        return replacement(parent, filter);
    }
    // one file, no starting folder, no title of our own
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
}

QPushButton* makeButton(const QString& caption, const QString& objectName, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    // A 2 px border of the button's own blue, dark navy while it has the keyboard's focus: the
    // ring stands out against the blue and the white card alike and the size stays the same.
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #2196F3; color: white; font-weight: bold;"
        " border: 2px solid #2196F3; border-radius: 4px; padding: 4px 14px; min-height: 20px;"
        " outline: none; }"
        "QPushButton:hover { background-color: #1E88E5; border-color: #1E88E5; }"
        "QPushButton:pressed { background-color: #1976D2; border-color: #1976D2; }"
        "QPushButton:focus { border-color: #0D2B5E; }"));
    return button;
}

/// A caption in bold with its ": ", then the value, which comes from the store (a file path or a
/// version read from an image) and so is shown as plain text.
QLabel* addField(QHBoxLayout* row, const QString& caption, QLabel* value, const QString& objectName,
                 QWidget* parent) {
    auto* captionLabel = new QLabel(caption + QStringLiteral(": "), parent);
    QFont bold = captionLabel->font();
    bold.setBold(true);
    captionLabel->setFont(bold);
    value->setParent(parent);
    value->setObjectName(objectName);
    value->setTextFormat(Qt::PlainText);
    auto* field = new QHBoxLayout;
    field->setSpacing(0);
    field->addWidget(captionLabel);
    field->addWidget(value);
    row->addLayout(field);
    return value;
}

} // namespace

void setFileOpenDialogForTests(FileOpenDialogFn dialog) {
    fileOpenDialog() = std::move(dialog);
}

const QString FileSelectComponent::fileFilter = QStringLiteral("Firmware (*.bin *.hex *.img)");

FileSelectComponent::FileSelectComponent(QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* card = new Card(Qt::white, this);
    card->setObjectName(QStringLiteral("fileSelectCard"));
    outer->addWidget(card);

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(6);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    QPushButton* select = makeButton(QStringLiteral("Select Firmware File"),
                                     QStringLiteral("selectFileButton"), card);
    QPushButton* refresh =
        makeButton(QStringLiteral("Refresh Devices"), QStringLiteral("refreshDevicesButton"), card);
    QPushButton* clear =
        makeButton(QStringLiteral("Clear Logs"), QStringLiteral("clearLogsButton"), card);
    buttons->addWidget(select);
    buttons->addWidget(refresh);
    buttons->addWidget(clear);
    buttons->addStretch();
    column->addLayout(buttons);

    auto* labels = new QHBoxLayout;
    labels->setSpacing(24);
    // A long path gives way to the other two and is shortened in its middle, so that the file
    // name stays in view; the whole path is its tooltip.
    _selectedFile = new ElidedLabel(Qt::ElideMiddle);
    addField(labels, QStringLiteral("Selected File"), _selectedFile,
             QStringLiteral("selectedFileValue"), card);
    _firmwareVersion = addField(labels, QStringLiteral("Firmware Version"), new QLabel,
                                QStringLiteral("firmwareVersionValue"), card);
    _firmwareAddress = addField(labels, QStringLiteral("Firmware Address"), new QLabel,
                                QStringLiteral("firmwareAddressValue"), card);
    for (QLabel* value : {_firmwareVersion, _firmwareAddress}) {
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    labels->addStretch();
    column->addLayout(labels);

    // on a line of its own, so that the path keeps its room; shown only while it applies
    _noHeader = new QLabel(QStringLiteral("This file carries no version header."), card);
    _noHeader->setObjectName(QStringLiteral("noHeaderNote"));
    _noHeader->setStyleSheet(QStringLiteral("QLabel { color: #B71C1C; font-weight: bold; }"));
    column->addWidget(_noHeader);

    connect(select, &QPushButton::clicked, this, [this] { _selectFile(); });
    connect(refresh, &QPushButton::clicked, this,
            [] { DevicesNotifier::instance()->clearDevices(); });
    connect(clear, &QPushButton::clicked, this, [] { LogsNotifiter::instance()->clearLogs(); });
    connect(ConfigNotifier::instance(), &ConfigNotifier::changed, this,
            &FileSelectComponent::_rebuild);
    _rebuild();
}

void FileSelectComponent::_rebuild() {
    const auto* config = ConfigNotifier::instance();
    _selectedFile->setFullText(config->firmwareFilePath.isEmpty() ? QStringLiteral("None")
                                                                  : config->firmwareFilePath);
    _firmwareVersion->setText(config->firmwareVersion);
    _firmwareAddress->setText(toHexString(config->firmwareWriteAddress));
    // nothing loaded yet is not an image without a header
    _noHeader->setVisible(!config->firmwareData.isEmpty() &&
                          !BinVersionReader::hasHeaderMarker(config->firmwareData));
}

void FileSelectComponent::_selectFile() {
    const QString path = openFirmwareFile(this, fileFilter);
    if (path.isEmpty()) {
        return; // cancelled
    }
    ConfigNotifier::instance()->updateValue(ConfigType::firmwareFilePath, path);
}
