#include <QWidget>
#include "forms/session/session.h"
#include "forms/tools/form_field.h"
