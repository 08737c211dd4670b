/*
 * Turns a decoded request path into an open file below one folder, and a Range header into a byte
 * interval of a body. ResolveUnder yields a canonical path, OpenFileSource opens it and fixes its
 * size, and ParseRange is meant to get that same size, so the interval and the later reads agree.
 * Files and in-memory text share the BodySource interface; a read names its own offset, so no
 * position is kept between calls.
 */
#include "server/FileServing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace cadro::server {
namespace {

namespace fs = std::filesystem;

constexpr size_t MaxPathBytes = 1024;

// Checks one component, already decoded. Bytes of 0x80 and above pass, so UTF-8 names work; as
// plain signed chars they would be negative and fail the < 0x20 test.
bool SafeComponent(std::string_view c) {
  if (c.empty() || c.front() == '.') return false;  // covers "." and ".." as well
  for (unsigned char ch : c)
    if (ch < 0x20 || ch == 0x7f || ch == '\\' || ch == '%') return false;
  return true;
}

// Compares component by component: with root /a/b the path /a/bc is outside, where a string prefix
// test would accept it. Root itself is outside too, since q must still point at a component.
bool Inside(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end() && q != p.end();
}

// Takes decimal digits and nothing else: from_chars accepts no sign or leading blank here, and the
// end check rejects "12x". A value beyond 64 bits gives nullopt.
std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class FileSource final : public BodySource {
 public:
  FileSource(int fd, uint64_t size) : fd(fd), size(size) {}
  ~FileSource() override { ::close(fd); }
  uint64_t Size() const override { return size; }
  ssize_t Read(uint64_t offset, char* buf, size_t n) const override {
    for (;;) {
      ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
      if (got >= 0 || errno != EINTR) return got;
    }
  }

 private:
  int fd;
  uint64_t size;  // fixed at open: a file growing meanwhile is served as it was
};

class MemorySource final : public BodySource {
 public:
  explicit MemorySource(std::string text) : text(std::move(text)) {}
  uint64_t Size() const override { return text.size(); }
  ssize_t Read(uint64_t offset, char* buf, size_t n) const override {
    if (offset >= text.size()) return 0;
    size_t count = std::min<size_t>(n, text.size() - offset);
    std::copy_n(text.data() + offset, count, buf);
    return static_cast<ssize_t>(count);
  }

 private:
  std::string text;
};

}  // namespace

std::optional<fs::path> ResolveUnder(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.size() > MaxPathBytes) return std::nullopt;
  fs::path joined = root;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    std::string_view c = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!SafeComponent(c)) return std::nullopt;
    joined /= std::string(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec || !Inside(root, canonical)) return std::nullopt;
  if (!fs::is_regular_file(canonical, ec)) return std::nullopt;
  return canonical;
}

RangeAnswer ParseRange(std::string_view header, uint64_t size) {
  RangeAnswer whole;
  header = Trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return whole;
  std::string_view spec = Trim(header.substr(unit.size()));
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  std::string_view a = Trim(spec.substr(0, dash));
  std::string_view b = Trim(spec.substr(dash + 1));
  // Of 1200 bytes, "bytes=-500" gives 700 to 1199. A count above the size is cut to it, so
  // "bytes=-5000" gives 0 to 1199, still as Part.
  if (a.empty()) {  // the last N bytes
    auto n = Number(b);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {RangeAnswer::Unsatisfiable};
    return {RangeAnswer::Part, size - std::min(*n, size), size - 1};
  }
  auto first = Number(a);
  if (!first) return whole;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto end = Number(b);
    // Tested before the cut to the size: "bytes=1500-1600" of 1000 bytes is well formed and must
    // reach the Unsatisfiable test below instead of looking reversed.
    if (!end || *end < *first) return whole;
    last = std::min(*end, last);
  }
  if (*first >= size) return {RangeAnswer::Unsatisfiable};
  return {RangeAnswer::Part, *first, last};
}

std::string ContentTypeFor(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".json", "application/json"}, {".mp4", "video/mp4"},   {".m4v", "video/mp4"},
      {".webm", "video/webm"},       {".mkv", "video/x-matroska"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".png", "image/png"},   {".txt", "text/plain; charset=utf-8"},
      {".mp3", "audio/mpeg"},        {".html", "text/html; charset=utf-8"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : types)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

std::shared_ptr<const BodySource> OpenFileSource(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st{};
  // Checks the open descriptor, not the path, so type and size belong to the very file that will
  // be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<FileSource>(fd, static_cast<uint64_t>(st.st_size));
}

std::shared_ptr<const BodySource> TextSource(std::string text) {
  return std::make_shared<MemorySource>(std::move(text));
}

}  // namespace cadro::server
