#include "dyn_update_thread.h"

HANDLE g_hDynUpdateThread = nullptr;
