#pragma once

#include <QWidget>

// Placeholder until the page is built.
class UpdateViewNoupdate : public QWidget {
    Q_OBJECT
public:
    explicit UpdateViewNoupdate(QWidget* parent = nullptr);
};
