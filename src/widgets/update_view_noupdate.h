#pragma once

#include "widgets/custom_window.h"

/// The page for a device that is up to date ("/noupdate"). "Ok" and the close cross push a new
/// update window.
class UpdateViewNoupdate : public CustomWindow {
    Q_OBJECT
public:
    explicit UpdateViewNoupdate(QWidget* parent = nullptr);

    /// The footer row with the page's single button.
    static QWidget* getFooter();

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QWidget* _body();
    bool _windowRequested = false;
};
