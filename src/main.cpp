#include "command_line.h"
#include "my_app.h"
#include "window_manager.h"

#include <QApplication>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

int main(int argc, char** argv) {
#ifdef Q_OS_UNIX
    // The log goes to standard error too. When whatever reads it goes away (a closed terminal, a
    // launcher or harness that stopped reading), a write there must fail and be forgotten, not
    // end the program: perhaps before its window shows, perhaps in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // --help and --version answer before the toolkit starts: no window, no device, no display
    switch (CommandLine::parse({argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)})) {
    case CommandLine::Action::showHelp:
        std::fputs(CommandLine::helpText().c_str(), stdout);
        return 0;
    case CommandLine::Action::showVersion:
        std::fputs(CommandLine::versionText().c_str(), stdout);
        return 0;
    case CommandLine::Action::run:
        break;
    }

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
