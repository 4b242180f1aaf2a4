#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

// The order query behind both payment dialogs: asks the backend for the order's state once.
// When it is paid, the user's record is refreshed in the background (a failure there is only
// logged) so the new plan end shows everywhere. Resolves to true when paid; raises when the
// query itself fails.
QCoro::Task<bool> queryOrderPaid(QString orderNo);
