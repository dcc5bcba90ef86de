// A models-layer file that includes a view: the layered build must refuse
// it (the models layer's include folders hold no view headers).
#include "app/components/chat_box.h"
