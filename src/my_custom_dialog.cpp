#include "my_custom_dialog.h"

MyCustomDialog::MyCustomDialog(QWidget* parent) : QWidget(parent) {}
