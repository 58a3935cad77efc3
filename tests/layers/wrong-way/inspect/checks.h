// Inspection may use the log and the platform.
#pragma once
#include "log/access_log.h"
#include "platform/platform.h"
