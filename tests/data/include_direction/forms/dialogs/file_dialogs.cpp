#include "forms/views/frame_view.h"
