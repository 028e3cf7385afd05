#pragma once

#include "widgets/custom_window.h"

#include <QString>

class QLabel;

/// The end of an update whose image was written and verified but whose result could not be
/// confirmed ("/unconfirmed"): the DORV did not come back in its application after the restart,
/// or came back reporting another version than the image's. It is not the failure page (the
/// flash holds the image), and it says plainly what to do. "Close" and the close cross end the
/// program with status 1: a script must not take it for a confirmed update.
class UpdateViewUnconfirmed : public CustomWindow {
    Q_OBJECT
public:
    /// What the page tells, set by the update sequence before it opens the page.
    struct Outcome {
        bool cameBack = false; ///< false: the DORV was not seen again after the restart
        QString reported;      ///< the version it reports, as shown; empty: it did not answer
        QString expected;      ///< the image's version, as shown
    };
    static void setOutcome(const Outcome& outcome);
    static Outcome outcome();

    /// The page's two sentences for `outcome`: what happened, and what to do.
    static QString messageFor(const Outcome& outcome);
    static QString adviceFor(const Outcome& outcome);

    explicit UpdateViewUnconfirmed(QWidget* parent = nullptr);

    /// The footer row with the page's single button.
    static QWidget* getFooter();

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QWidget* _body();
    bool _windowRequested = false;
};
