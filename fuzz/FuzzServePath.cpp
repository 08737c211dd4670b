// A decoded request path below the trails mount: whatever it is, what it resolves to is a regular
// file inside the served folder, never the file beside it or what a symlink leads to outside.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "server/FileServing.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path base, root;
  Tree() {
    std::error_code ec;
    base = fs::temp_directory_path() / ("cadro-fuzz-serve-" + std::to_string(::getpid()));
    fs::remove_all(base, ec);
    root = base / "trails";
    fs::create_directories(root / "alps" / "cover", ec);
    fs::create_directories(root / "empty", ec);
    Write(root / "alps" / "contents.json");
    Write(root / "alps" / "cover" / "a.jpg");
    Write(root / "alps" / ".hidden");
    Write(root / "index.json");
    Write(base / "secret.txt");
    fs::create_symlink(base / "secret.txt", root / "alps" / "out.txt", ec);
    fs::create_directory_symlink(base, root / "up", ec);
    fs::create_symlink("contents.json", root / "alps" / "same.json", ec);
    root = fs::canonical(root, ec);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  static void Write(const fs::path& p) { std::ofstream(p) << "x"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Tree tree;
  const std::string_view relative(reinterpret_cast<const char*>(data), size);
  const auto got = cadro::server::ResolveUnder(tree.root, relative);
  if (!got) return 0;
  // Inside root, strictly below it, a regular file, and reached without any '%' or '\\'.
  auto [r, q] = std::mismatch(tree.root.begin(), tree.root.end(), got->begin(), got->end());
  if (r != tree.root.end() || q == got->end()) std::abort();
  std::error_code ec;
  if (!fs::is_regular_file(*got, ec)) std::abort();
  if (relative.find_first_of("%\\") != std::string_view::npos || relative.find('\0') != std::string_view::npos)
    std::abort();
  if (got->filename().string().front() == '.') std::abort();
  return 0;
}
