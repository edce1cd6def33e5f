#pragma once
#include <QObject>
#include "forms/dialogs/form_options.h"
#include "net/client_interface.h"
