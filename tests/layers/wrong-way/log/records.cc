// A log source that reaches up into inspection: the layer check must refuse it.
#include "inspect/check_order.h"
#include "platform/platform.h"
