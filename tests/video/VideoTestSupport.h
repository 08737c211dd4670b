/*
 * Builds a test file's path under the CADRO_MEDIA_DIR folder.
 */
#pragma once

#include <string>

#include "tests/video/MpvHost.h"

namespace videotest {

inline std::string Media(const std::string& name) { return std::string(CADRO_MEDIA_DIR) + "/" + name; }

}  // namespace videotest
