#pragma once

#include <QWidget>

// Placeholder until the page is built.
class MyCustomDialog : public QWidget {
    Q_OBJECT
public:
    explicit MyCustomDialog(QWidget* parent = nullptr);
};
