/*
 * Routes exit requests through one function-local handler slot: a set handler gets the status,
 * else the Qt event loop is told to quit.
 */
#include "common/app_exit.h"

#include <QCoreApplication>

namespace {
std::function<void(int)>& handlerSlot() {
    static std::function<void(int)> handler;
    return handler;
}
} // namespace

void appExit(int status) {
    if (handlerSlot()) {
        handlerSlot()(status);
        return;
    }
    QCoreApplication::exit(status);
}

void setAppExitHandler(std::function<void(int)> handler) {
    handlerSlot() = std::move(handler);
}
