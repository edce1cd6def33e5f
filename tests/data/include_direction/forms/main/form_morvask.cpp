#include "forms/tools/form_field.h"
#include "forms/session/session.h"
#include <QWidget>
