#include "utils/app_navigator.h"

NavigatorKey &AppNavigator::navigatorKey()
{
    static NavigatorKey *const key = new NavigatorKey();
    return *key;
}
