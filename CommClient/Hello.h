#pragma once

#include "CommClient/WireConstants.h"  // HELLO_TAG
