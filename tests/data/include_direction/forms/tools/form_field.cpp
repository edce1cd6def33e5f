#include "forms/session/client_session.h"
#include "forms/main/form_morvask.h"
