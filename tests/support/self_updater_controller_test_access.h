#pragma once

#include "app/models/self_updater_controller.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// Lets tests download an installer through the controller's own download
// step, without a catalog check before it.
class SelfUpdaterControllerTestAccess
{
public:
    static QCoro::Task<std::optional<QString>> downloadFile(SelfUpdaterController &controller, QString url)
    {
        return controller._downloadFile(std::move(url));
    }
};
