#pragma once

#include <QString>

class QWidget;

// What assistive technology (a screen reader reading the accessibility bus) is told about the
// application's own widgets, beyond what the toolkit's interfaces say: the window is a frame
// named by its title, the navigator's dialogs are modal dialogs or alerts named by their title,
// the device table is a table of cells under column headers, and the log console is a list of
// its lines that grows as they arrive.

/// Registers the interfaces; harmless to call again. Widgets that need them call it when made.
void installAccessibleInterfaces();

/// Makes `dialog` a modal dialog to assistive technology; the navigator does it for its dialogs.
void markAsDialog(QWidget* dialog);
/// Makes `dialog` an alert rather than a dialog: a message that is only acknowledged.
void markAsAlert(QWidget* dialog);

/// Marks a button that takes a press but does nothing with it: assistive technology reports it as
/// unavailable, with `reason` as its description; `inert` false makes it an ordinary button again.
void setButtonInert(QWidget* button, bool inert, const QString& reason = {});
