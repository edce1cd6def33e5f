#include <string>
#include <QString>
#include "net/net.h"
