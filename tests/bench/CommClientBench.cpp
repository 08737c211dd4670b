#include "CommClient/Session.h"
