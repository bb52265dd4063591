// The user-mode driver framework stand-in, as a driver includes it.
#pragma once

#include "wdf/wdf_core.h"
#include "wdf/wdf_io.h"
#include "wdf/wdf_usb.h"
