#pragma once

#include "store/devices_notifiter.h"

#include <QWidget>

/// Two texts, a bar and the rounded percentage of one holder's write progress. Follows the
/// holder's change announcements. Shared by the progress page and the progress dialog.
class ProgressView : public QWidget {
    Q_OBJECT
public:
    explicit ProgressView(DeviceHolder holder, QWidget* parent = nullptr);
};

// Placeholder until the page is built.
class UpdateViewProgress : public QWidget {
    Q_OBJECT
public:
    explicit UpdateViewProgress(QWidget* parent = nullptr);
};
