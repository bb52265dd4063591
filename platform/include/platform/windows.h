// The stand-in for the platform's umbrella header.
#pragma once

#include "platform/machine.h"
#include "platform/win_base.h"
#include "platform/win_bcrypt.h"
#include "platform/win_eventlog.h"
#include "platform/win_ncrypt.h"
#include "platform/win_security.h"
#include "platform/win_service.h"
#include "platform/win_status.h"
#include "platform/win_sync.h"
#include "platform/win_trace.h"
#include "platform/win_types.h"
