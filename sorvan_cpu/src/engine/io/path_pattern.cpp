/*
 * Splits the pattern at its last slash or backslash into a directory and a file part. With no '*'
 * in the file part, it returns the pattern itself when stat reaches it. Otherwise it lists the
 * directory and keeps the regular files whose names begin with the text before the first '*' and
 * end with the text after it.
 */
#include "engine/io/path_pattern.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace sorvan {

Result<std::vector<std::string>> expand_wildcard_path(const std::string& pattern) {
  std::size_t sep = pattern.find_last_of("/\\");
  std::string dir = sep == std::string::npos ? "." : pattern.substr(0, sep);
  std::string file = sep == std::string::npos ? pattern : pattern.substr(sep + 1);
  std::vector<std::string> out;
  // Only the first '*' is a wildcard: in "a*b*c" the suffix "b*c" must match literally.
  std::size_t star = file.find('*');
  if (star == std::string::npos) {
    struct stat st;
    if (::stat(pattern.c_str(), &st) == 0) out.push_back(pattern);
    return out;
  }
  std::string prefix = file.substr(0, star);
  std::string suffix = file.substr(star + 1);
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return make_error(fmt::format("Failed to read directory '{}': {}", dir, std::strerror(errno)));
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The directory and name are joined with '/', even when the pattern used a backslash.
    std::string full = dir + "/" + name;
    bool regular;
    if (e->d_type == DT_REG) regular = true;
    else if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    } else regular = false;
    if (!regular) continue;
    // Prefix and suffix may not share characters: "x*x" does not match "x".
    if (name.size() < prefix.size() + suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    out.push_back(std::move(full));
  }
  return out;
}

}  // namespace sorvan
