#pragma once

#include "store/devices_notifiter.h"
#include "widgets/custom_window.h"

#include <QWidget>

class QLabel;
class QProgressBar;

/// Two texts, a bar and the rounded percentage of one holder's write progress. Follows the
/// holder's change announcements. Shared by the progress page and the progress dialog. Until
/// the first byte is written the bar is a busy indicator.
class ProgressView : public QWidget {
    Q_OBJECT
public:
    /// Steps of the bar: fine enough that every chunk of a large image moves it.
    static constexpr int barMaximum = 1000;

    explicit ProgressView(DeviceHolder holder, QWidget* parent = nullptr);

    /// `progress` × 100 rounded to a whole number, halves upwards, followed by "%".
    static QString percentText(double progress);

    const DeviceHolder& holder() const { return _holder; }
    /// Whether the bar runs as a busy indicator: the update has started and no byte has been
    /// written yet.
    bool isBusy() const;
    QProgressBar* progressBar() const { return _bar; }
    QLabel* percentLabel() const { return _percent; }

private:
    void _refresh();

    DeviceHolder _holder;
    QProgressBar* _bar = nullptr;
    QLabel* _percent = nullptr;
};

/// The page shown while an update runs ("/progress"): the progress view of the registry's first
/// device, or of an empty placeholder while the registry is empty. Its close cross refuses while
/// a write is under way and otherwise goes back to a new update window.
class UpdateViewProgress : public CustomWindow {
    Q_OBJECT
public:
    explicit UpdateViewProgress(QWidget* parent = nullptr);
    ~UpdateViewProgress() override;

    /// The progress view for the registry as it stands.
    static QWidget* getBody();
    /// The title-bar close of this page.
    static void closeTest();

    /// A line under the progress view telling what the update does beyond the write
    /// ("Restarting the DORV…"); empty: no line. Every progress page shows it at once.
    static void setPhaseText(const QString& text);
    static QString phaseText();
    /// Has every progress page build its body again, as on a registry change (the holder being
    /// written became known).
    static void rebuildAll();

    ProgressView* progressView() const;
    /// The line of setPhaseText(), or null while there is none.
    QLabel* phaseLabel() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _scheduleBuild();

    bool _windowRequested = false;
    bool _buildQueued = false;
};
