#include "host/platform_registration.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    registerPlatformFacilities();
    return 0;
}
