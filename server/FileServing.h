#pragma once

// The pieces of file serving that decide what a request may see: mapping a request path to a
// file strictly inside the served folder, and reading a Range header against a file's size.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cadro::server {

// The canonical path of the regular file that `relative` (the decoded request path below the
// mount point, without its leading '/') names inside `root` (itself canonical), or nullopt.
// Refused before touching the disk: empty or overlong paths, NUL and control bytes, backslashes,
// '%' (a second round of decoding must find nothing), empty, "." and ".." components, and hidden
// names (".tmp" files, editor leftovers). After canonicalising, the result must still lie below
// root, so a symlink that leads out is refused too.
std::optional<std::filesystem::path> ResolveUnder(const std::filesystem::path& root, std::string_view relative);

struct RangeAnswer {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  uint64_t first = 0;  // Part: the first and last byte, inclusive
  uint64_t last = 0;
};

// One "bytes=" range against a body of `size` bytes. A header we do not serve (several ranges,
// another unit, bad syntax, last before first) asks for the whole body, as if absent; a range
// that starts at or past the end, or an empty suffix, cannot be satisfied.
RangeAnswer ParseRange(std::string_view header, uint64_t size);

// The Content-Type for a served file, by extension.
std::string ContentTypeFor(const std::filesystem::path& file);

// A body read piece by piece as it is sent, so no file is ever held whole in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t Size() const = 0;
  // Up to n bytes at offset; 0 at the end, -1 on error.
  virtual ssize_t Read(uint64_t offset, char* buf, size_t n) const = 0;
};

// Opens the file without following a final symlink and only when it is a regular file.
std::shared_ptr<const BodySource> OpenFileSource(const std::filesystem::path& file);
std::shared_ptr<const BodySource> TextSource(std::string text);

}  // namespace cadro::server
