#pragma once

#include <QWidget>

#include <functional>

class ElidedLabel;
class QLabel;
class QPushButton;

/// The native file-open dialog: returns the chosen path, or an empty text when cancelled.
using FileOpenDialogFn = std::function<QString(QWidget* parent, const QString& filter)>;
/// Replaces the file-open dialog (tests answer it); an empty function restores the native one.
void setFileOpenDialogForTests(FileOpenDialogFn dialog);

/// The firmware file panel: "Select Firmware File", "Refresh Devices" and "Clear Logs", and the
/// chosen file, the image's version text and its write address, always those of the
/// configuration store, and a note when the image carries no version header (its version text
/// and address then say nothing about it).
class FileSelectComponent : public QWidget {
    Q_OBJECT
public:
    /// The filter of the file-open dialog.
    static const QString fileFilter;

    explicit FileSelectComponent(QWidget* parent = nullptr);

    /// Asks for one firmware file; a chosen path goes to the configuration store, a cancel
    /// changes nothing. Returns when the dialog has closed.
    void _selectFile();

private:
    void _rebuild();

    ElidedLabel* _selectedFile = nullptr;
    QLabel* _firmwareVersion = nullptr;
    QLabel* _firmwareAddress = nullptr;
    QLabel* _noHeader = nullptr;
};
