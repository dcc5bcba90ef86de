#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// Starts a task without awaiting it. The task runs on; if it fails, the
// failure is written to the application log (or the console before the log
// exists) instead of vanishing with the dropped task.
void launchDetached(QCoro::Task<> task, QString what);
