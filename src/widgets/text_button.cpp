#include "widgets/text_button.h"

#include <QPushButton>
#include <QStyle>

void styleTextButton(QPushButton* button) {
    // The ring is a border that is always there, transparent until the button has the focus,
    // so the label does not move. No colour here: the label keeps the palette's.
    button->setStyleSheet(
        QStringLiteral("QPushButton { border: 2px solid transparent; border-radius: 4px;"
                       " background: transparent; padding: 4px 8px; outline: none; }"
                       "QPushButton:hover { background: rgba(33, 150, 243, 20); }"
                       "QPushButton:pressed { background: rgba(33, 150, 243, 50); }"
                       "QPushButton:focus { border-color: #1976D2; }"
                       "QPushButton[inert=\"true\"]:hover, QPushButton[inert=\"true\"]:pressed"
                       " { background: transparent; }"));
    button->setFocusPolicy(Qt::StrongFocus);
}

void setTextButtonInert(QPushButton* button, bool inert) {
    if (button->property("inert").toBool() == inert && button->property("inert").isValid()) {
        return; // unchanged: no new look to work out
    }
    button->setProperty("inert", inert);
    button->setCursor(inert ? Qt::ArrowCursor : Qt::PointingHandCursor);
    if (!button->testAttribute(Qt::WA_WState_Polished)) {
        return; // its first polish reads the property
    }
    // a style sheet reads a property only when the widget is polished again, which would also
    // put back the palette it was first polished with (the caller's label colour goes)
    const QPalette palette = button->palette();
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->setPalette(palette);
    button->update();
}
