#include "utils/app_navigator.h"

#include "utils/dialog_service.h"
#include "utils/error_dialog.h"

#include <memory>

void NavigatorKey::attach(QWidget *shell)
{
    _shell = shell;
    dialogService.setPresenter(std::make_shared<ErrorDialogPresenter>());
}

NavigatorKey &AppNavigator::navigatorKey()
{
    static NavigatorKey *const key = new NavigatorKey();
    return *key;
}
