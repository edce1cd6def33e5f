#pragma once
#include "core/loop_a.h"
