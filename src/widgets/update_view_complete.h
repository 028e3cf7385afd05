#pragma once

#include "widgets/custom_window.h"

/// The end of a successful update ("/completed"). "Ok" and the close cross end the program. It
/// keeps the window as it finds it.
class UpdateViewComplete : public CustomWindow {
    Q_OBJECT
public:
    explicit UpdateViewComplete(QWidget* parent = nullptr);

    /// The footer row with the page's single button.
    static QWidget* getFooter();

private:
    static QWidget* _body();
};
