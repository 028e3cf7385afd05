#pragma once

#include <QWidget>

// Placeholder until the page is built.
class UpdateViewComplete : public QWidget {
    Q_OBJECT
public:
    explicit UpdateViewComplete(QWidget* parent = nullptr);
};
