#include "app/version.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/text.hpp"

namespace bracken::app {

namespace {

// Standard output of `git describe --tags --abbrev=0` run in the current directory, or nothing
// when git is missing or fails. The command line is fixed: no outside text reaches the shell.
std::optional<std::string> newest_git_tag() {
  FILE* pipe = ::popen("git describe --tags --abbrev=0 2>/dev/null", "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::string(util::trim(output));
}

std::optional<std::string> version_file() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::ifstream in(exe.parent_path() / "VERSION", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return std::string(util::trim(content.str()));
}

}  // namespace

std::string get_version() {
  if (auto tag = newest_git_tag()) {
    std::string version = *tag;
    if (version.starts_with('v')) version.erase(0, 1);
    return version;
  }
  if (auto file = version_file()) return *file;
  return "0.0.0";
}

}  // namespace bracken::app
