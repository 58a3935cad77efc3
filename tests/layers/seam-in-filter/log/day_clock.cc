// The log may use the platform, but not bend its clock: the seam is for tests.
#include "platform/platform.h"
#include "platform/seam.h"
