// The test seam, shared by both systems: every field is zero in a normal run.
#include "platform/platform.h"

PlatformSeam platformSeam = {};
