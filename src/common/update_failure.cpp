/*
 * Keeps the failure reason in one static string, built on first use; the getter returns a copy.
 */
#include "common/update_failure.h"

namespace {
QString& reasonSlot() {
    static QString reason;
    return reason;
}
} // namespace

QString updateFailureReason() {
    return reasonSlot();
}

void setUpdateFailureReason(const QString& reason) {
    reasonSlot() = reason;
}
