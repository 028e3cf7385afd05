#pragma once

#include "widgets/custom_window.h"

#include <QString>

/// The end of a successful update ("/completed"). "Ok" and the close cross end the program. It
/// keeps the window as it finds it. Under its message it names the version the DORV reported
/// after its restart, when the update sequence has set one.
class UpdateViewComplete : public CustomWindow {
    Q_OBJECT
public:
    explicit UpdateViewComplete(QWidget* parent = nullptr);

    /// The version the DORV runs now, as shown (empty: no line).
    static void setRunningVersion(const QString& version);
    static QString runningVersion();
    /// "Your DORV now runs version " and `version`.
    static QString runningVersionText(const QString& version);

    /// The footer row with the page's single button.
    static QWidget* getFooter();

private:
    static QWidget* _body();
};
