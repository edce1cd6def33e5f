#pragma once
#include "core/fine.h"
#include "experiment/above.h"
