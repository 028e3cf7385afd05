#include "my_app.h"
#include "window_manager.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    MyApp::configure(app);

    // the one application window: no system frame, see-through where no page paints
    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window.setAttribute(Qt::WA_TranslucentBackground);
    WindowManager::instance()->attach(&window);

    // runs beside the first build of the root and is not waited for
    MyApp::setUpWindow();

    // The stores are not touched here: each comes into being at its first use by a page.
    MyApp::buildRoot(&window);
    return app.exec();
}
