#pragma once

// Set-up shared by the fuzz targets.

#include "store/config_notifiter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>

/// Makes the application object and the configuration store, and lets the store finish loading
/// the built-in image, so that the load cannot replace an input's image later. The log's copy on
/// standard error stays off: it would drown the fuzzer's own output.
inline void startFuzzedProgram(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("dorv.log=false"));
    ConfigNotifier* store = ConfigNotifier::instance();
    QElapsedTimer waited;
    waited.start();
    while (store->firmwareVersion == QStringLiteral("9.9") && waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}
