#include "widgets/update_view_progress.h"

#include "common/bootloader_wait_timer.h"
#include "navigator.h" // global.h keeps a QPointer<Navigator>, which needs the whole type

#include "common/global.h"
#include "my_custom_dialog.h"
#include "widgets/update_progress_dialog.h"
#include "widgets/update_view_common.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

ProgressView::ProgressView(DeviceHolder holder, QWidget* parent)
    : QWidget(parent)
    , _holder(std::move(holder)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);

    layout->addWidget(titleLabel(QStringLiteral("Updates the version of your DORV firmware")));

    layout->addWidget(new BalancedLabel(
        QStringLiteral("Please wait for a few moments until the update process is completed.")));

    _bar = new QProgressBar;
    _bar->setRange(0, barMaximum);
    _bar->setTextVisible(false);
    _bar->setAccessibleName(QStringLiteral("Update progress"));
    layout->addWidget(_bar);

    _percent = plainLabel(QString());
    layout->addWidget(_percent);

    // only as tall as the content
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

    if (_holder) {
        connect(_holder.get(), &DevicesModelNotifiter::changed, this, &ProgressView::_refresh);
    }
    _refresh();
}

QString ProgressView::percentText(double progress) {
    return QString::number(std::floor(progress * 100 + 0.5), 'f', 0) + QLatin1Char('%');
}

void ProgressView::_refresh() {
    const double progress = _holder ? _holder->deviceModel.progress : 0.0;
    // The view is only shown once an update has started. Before its first byte is written (the
    // device is on its way into its bootloader, or the address is being sent) the bar runs as a
    // busy indicator rather than standing at 0.
    const bool busy = !(progress > 0.0);
    if (busy) {
        _bar->setRange(0, 0);
    } else {
        _bar->setRange(0, barMaximum);
        _bar->setValue(int(std::lround(std::clamp(progress, 0.0, 1.0) * barMaximum)));
    }
    _percent->setText(percentText(progress));
}

bool ProgressView::isBusy() const {
    return _bar->maximum() == 0;
}

namespace {

QString& phaseSlot() {
    static QString text;
    return text;
}

/// The progress pages alive, to be told of a new phase.
QList<UpdateViewProgress*>& livePages() {
    static QList<UpdateViewProgress*> pages;
    return pages;
}

} // namespace

UpdateViewProgress::UpdateViewProgress(QWidget* parent)
    : CustomWindow(getBody(), nullptr, &UpdateViewProgress::closeTest, parent) {
    connect(DevicesNotifier::instance(), &DevicesNotifier::changed, this,
            &UpdateViewProgress::_scheduleBuild);
    livePages().append(this);
}

UpdateViewProgress::~UpdateViewProgress() {
    livePages().removeAll(this);
}

void UpdateViewProgress::setPhaseText(const QString& text) {
    if (phaseSlot() == text) {
        return;
    }
    phaseSlot() = text;
    rebuildAll();
}

void UpdateViewProgress::rebuildAll() {
    for (UpdateViewProgress* page : std::as_const(livePages())) {
        page->_scheduleBuild();
    }
}

QString UpdateViewProgress::phaseText() {
    return phaseSlot();
}

QLabel* UpdateViewProgress::phaseLabel() const {
    return body() ? body()->findChild<QLabel*>(QStringLiteral("progressPhase")) : nullptr;
}

QWidget* UpdateViewProgress::getBody() {
    const auto devices = DevicesNotifier::instance()->devices();
    // the device being written, which need not be the first one; an empty record behind the
    // placeholder: its version query fails and only logs
    DeviceHolder holder = updatingHolder();
    if (!holder) {
        holder = devices.isEmpty() ? DevicesModelNotifiter::create(DeviceModel()) : devices.first();
    }

    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ProgressView(std::move(holder)));
    if (const QString phase = phaseText(); !phase.isEmpty()) {
        QLabel* line = plainLabel(phase);
        line->setObjectName(QStringLiteral("progressPhase"));
        // in line with the view's own texts
        line->setContentsMargins(16, 0, 16, 0);
        layout->addWidget(line);
    }
    layout->addStretch(1);
    return body;
}

void UpdateViewProgress::closeTest() {
    const auto devices = DevicesNotifier::instance()->devices();
    const DeviceHolder writing = updatingHolder();
    if (writing || !devices.isEmpty()) {
        const double progress = (writing ? writing : devices.first())->deviceModel.progress;
        if (progress > 0.0 && progress < 1.0) {
            // its one button only closes the dialog
            showWindowsConfirmDialog(QStringLiteral("Cannot close while updating."));
            return;
        }
    }
    cancelBootloaderWait();
    MyCustomDialog::abandonBootloaderWait();
    Global::push(RouteEnum::home);
}

ProgressView* UpdateViewProgress::progressView() const {
    return body() ? body()->findChild<ProgressView*>() : nullptr;
}

void UpdateViewProgress::showEvent(QShowEvent* event) {
    CustomWindow::showEvent(event);
    if (!_windowRequested) {
        _windowRequested = true;
        requestPageWindow(QSize(500, 200));
    }
}

void UpdateViewProgress::_scheduleBuild() {
    // several announcements before the next turn of the event loop give one rebuild
    if (_buildQueued) {
        return;
    }
    _buildQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _buildQueued = false;
            setBody(getBody());
        },
        Qt::QueuedConnection);
}
