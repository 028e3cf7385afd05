#include "widgets/text_button.h"

#include <QPushButton>

void styleTextButton(QPushButton* button) {
    // The ring is a border that is always there, transparent until the button has the focus,
    // so the label does not move. No colour here: the label keeps the palette's.
    button->setStyleSheet(
        QStringLiteral("QPushButton { border: 2px solid transparent; border-radius: 4px;"
                       " background: transparent; padding: 4px 8px; outline: none; }"
                       "QPushButton:hover { background: rgba(33, 150, 243, 20); }"
                       "QPushButton:pressed { background: rgba(33, 150, 243, 50); }"
                       "QPushButton:focus { border-color: #1976D2; }"));
    button->setFocusPolicy(Qt::StrongFocus);
}
