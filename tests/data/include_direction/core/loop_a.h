#pragma once
#include "core/loop_b.h"
