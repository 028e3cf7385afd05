#pragma once

#include <QString>

// Why the last update ended on the failure page, in one short sentence a user understands
// ("The device did not come back in update mode.", "The device refused block 3."). The update
// sequence sets it before it opens the failure page; the page shows it under its message. Empty
// when no reason is known.

QString updateFailureReason();
void setUpdateFailureReason(const QString& reason);
