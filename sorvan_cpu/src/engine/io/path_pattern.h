// File name patterns: a path whose file part holds one '*'.
#pragma once

#include <string>
#include <vector>

#include "engine/base/result.h"

namespace sorvan {

// The regular files the pattern matches (in directory order), or the one
// named file when the pattern has no '*' and it exists. Error: "Failed to
// read directory '{}': {}".
Result<std::vector<std::string>> expand_wildcard_path(const std::string& pattern);

}  // namespace sorvan
