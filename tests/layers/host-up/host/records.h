// The host's records may use base only: a platform header is a layer above.
#pragma once
#include "platform/platform.h"
