#include "host/platform/file_name_rules.h"

FileNameRules hostFileNameRules()
{
    return FileNameRules::posix;
}
