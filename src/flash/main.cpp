// dorv-flash: the update of the DORV Updater without a window, for scripts and benches.

#include "flash/flash_interrupt.h"
#include "flash/flash_options.h"
#include "flash/flash_output.h"
#include "flash/flash_tool.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <cstdio>

namespace {

void print(FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
}

} // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    const FlashParse parse = parseFlashArguments(arguments);
    if (!parse.options) {
        print(stderr, QStringLiteral("dorv-flash: ") + parse.error + QStringLiteral("\n") +
                          flashUsageText() + QStringLiteral("Try 'dorv-flash --help' for more.\n"));
        return FlashExit::usage;
    }
    const FlashOptions& options = *parse.options;
    if (options.command == FlashOptions::Command::help) {
        print(stdout, flashHelpText());
        return FlashExit::ok;
    }
    if (options.command == FlashOptions::Command::version) {
        print(stdout, flashVersionText());
        return FlashExit::ok;
    }

#ifdef SIGPIPE
    // a reader that goes away (a pipe into a pager or a log) must not end a firmware write
    // half-way; output then simply goes nowhere
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Standard output and error are this program's interface: the log's copy on standard error
    // (which the window program keeps) would bury them. -v prints the log on standard output;
    // QT_LOGGING_RULES="dorv.log.info=true" still brings the copy back for support.
    QLoggingCategory::setFilterRules(QStringLiteral("dorv.log.info=false"));
    QCoreApplication app(argc, argv);
    FlashOutput output(FlashOutput::styleFor(stdout, options.json),
                       options.quiet     ? FlashOutput::Verbosity::quiet
                       : options.verbose ? FlashOutput::Verbosity::verbose
                                         : FlashOutput::Verbosity::normal);
    FlashTool tool(options, output);
    FlashInterrupt interrupt;
    QObject::connect(&interrupt, &FlashInterrupt::interrupted, &tool, &FlashTool::interrupt);
    QObject::connect(&interrupt, &FlashInterrupt::terminated, &tool, &FlashTool::terminate);
    QCoro::connect(tool.run(), &app, [](int status) { QCoreApplication::exit(status); });
    return app.exec();
}
