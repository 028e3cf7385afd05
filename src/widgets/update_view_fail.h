#pragma once

#include <QWidget>

// Placeholder until the page is built.
class UpdateViewFail : public QWidget {
    Q_OBJECT
public:
    explicit UpdateViewFail(QWidget* parent = nullptr);
};
