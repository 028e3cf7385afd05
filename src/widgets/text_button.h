#pragma once

class QPushButton;

/// Gives `button` the look of the light theme's flat text button: no panel, its label in the
/// palette's ButtonText colour (which the caller sets), a light blue wash under the pointer and
/// while pressed, and a blue ring while it has the keyboard's focus.
void styleTextButton(QPushButton* button);

/// Gives a text button that takes a press without acting on it (`inert`) no hover or pressed
/// look and an ordinary pointer, so that nothing suggests the press will do something; false
/// gives it the usual ones back.
void setTextButtonInert(QPushButton* button, bool inert);
