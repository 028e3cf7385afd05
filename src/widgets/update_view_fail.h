#pragma once

#include "widgets/custom_window.h"

/// The end of a failed update ("/updatefail"). "Close" and the close cross end the program.
class UpdateViewFail : public CustomWindow {
    Q_OBJECT
public:
    explicit UpdateViewFail(QWidget* parent = nullptr);

    /// The footer row with the page's single button.
    static QWidget* getFooter();

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QWidget* _body();
    bool _windowRequested = false;
};
