#pragma once

#include "widgets/custom_window.h"

class QLabel;

/// The end of a failed update ("/updatefail"). Under its message, in small grey type, the step
/// that failed (updateFailureReason()), when it is known. "Close" and the close cross end the
/// program with status 1.
class UpdateViewFail : public CustomWindow {
    Q_OBJECT
public:
    explicit UpdateViewFail(QWidget* parent = nullptr);

    /// The footer row with the page's single button.
    static QWidget* getFooter();
    static QColor reasonColor() { return QColor(0xFF757575); }
    /// The line with the reason (hidden while none is known).
    QLabel* reasonLabel() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QWidget* _body();
    void _showReason();
    bool _windowRequested = false;
};
