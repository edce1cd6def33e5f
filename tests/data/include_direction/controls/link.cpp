#include "framework/device_image.h"
#include "net/client_interface.h"
