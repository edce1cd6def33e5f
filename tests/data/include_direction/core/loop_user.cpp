#include "core/loop_a.h"
