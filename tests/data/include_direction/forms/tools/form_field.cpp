#include "forms/main/form_morvask.h"
#include "forms/session/client_session.h"
