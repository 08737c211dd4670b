// The HTTPS server's answers: heads, whole small bodies, and streamed ones with ranges.

#include "server/HttpsServerImpl.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace cadro::server {
namespace https_detail {
namespace {

std::string StatusLine(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
}

}  // namespace

std::string HeadText(int status, const Fields& fields, std::optional<uint64_t> length, bool chunked, bool close) {
  std::string out = StatusLine(status);
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  const bool no_body = status < 200 || status == 204 || status == 304;
  if (length && !no_body) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  else if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string HexSize(size_t n) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), Hex[n & 15]);
    n >>= 4;
  } while (n);
  return out;
}

}  // namespace https_detail

using namespace https_detail;

// ---------------------------------------------------------------- writing

net::awaitable<bool> HttpsServer::Impl::Write(Connection& c, std::string_view bytes) {
  std::vector<net::const_buffer> one{net::buffer(bytes.data(), bytes.size())};
  co_return co_await WriteBuffers(c, one);
}

net::awaitable<bool> HttpsServer::Impl::WriteBuffers(Connection& c, const std::vector<net::const_buffer>& buffers) {
  if (shut) co_return false;
  ErrorCode ec;
  // A reader that takes nothing for this long is gone; one that reads slowly only waits on itself.
  // If the deadline closes the socket mid-write, the close is a reset: it frees the kernel's
  // buffers at once, and the stalled peer learns of it (a FIN would wait behind the unsent data).
  auto& socket = c.Tcp().socket();
  socket.set_option(net::socket_base::linger(true, 0), ec);
  c.Tcp().expires_after(config.io_timeout);
  co_await net::async_write(c.stream, buffers, net::redirect_error(net::use_awaitable, ec));
  c.Tcp().expires_never();
  if (ec || shut) co_return false;
  socket.set_option(net::socket_base::linger(false, 0), ec);
  co_return true;
}

net::awaitable<HttpsServer::Impl::Outcome> HttpsServer::Impl::Simple(Connection& c, bool head, int status,
                                                                     Fields fields, std::string_view type,
                                                                     std::string_view body, bool close) {
  if (!type.empty()) fields.emplace_back("Content-Type", std::string(type));
  std::string text = HeadText(status, fields, body.size(), false, close);
  if (!head) text += body;
  bool ok = co_await Write(c, text);
  co_return Outcome{status, ok && !close};
}

net::awaitable<HttpsServer::Impl::Outcome> HttpsServer::Impl::ServeBody(Connection& c, const HttpRequest& req,
                                                                        std::shared_ptr<const BodySource> body,
                                                                        std::string_view type, Fields fields,
                                                                        const std::optional<FaultRule>& fault,
                                                                        bool close) {
  const bool head = req.method == "HEAD";
  const uint64_t size = body->Size();
  RangeAnswer range;
  auto header = req.Header("range");
  if (header && !(fault && fault->ignore_range)) range = ParseRange(*header, size);
  fields.emplace_back("Accept-Ranges", "bytes");
  if (range.kind == RangeAnswer::Unsatisfiable) {
    fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    co_return co_await Simple(c, head, 416, std::move(fields), NoText, NoText, close);
  }
  uint64_t start = 0;
  uint64_t length = size;
  int status = 200;
  if (range.kind == RangeAnswer::Part) {
    start = range.first;
    length = range.last - range.first + 1;
    status = 206;
    if (!(fault && fault->omit_content_range))
      fields.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                               std::to_string(range.last) + "/" + std::to_string(size));
  }
  fields.emplace_back("Content-Type", std::string(type));
  const bool chunked = fault && fault->omit_length;
  std::string text = HeadText(status, fields, chunked ? std::nullopt : std::optional<uint64_t>(length), chunked, close);
  if (head) {
    bool ok = co_await Write(c, text);
    co_return Outcome{status, ok && !close};
  }
  uint64_t limit = length;
  bool cut = false;
  if (fault && fault->cut_after >= 0 && static_cast<uint64_t>(fault->cut_after) < length) {
    limit = static_cast<uint64_t>(fault->cut_after);
    cut = true;
  }
  // Per answer, not per connection: an idle kept-alive connection holds no body buffer.
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(ChunkBytes, std::max<uint64_t>(limit, 1))));
  // The head goes out with the first piece of the body, so a small file costs one write.
  uint64_t sent = 0;
  bool ok = true;
  bool first = true;
  while (ok && (sent < limit || first)) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(limit - sent, chunk.size()));
    ssize_t got = want ? body->Read(start + sent, chunk.data(), want) : 0;
    if (got < 0 || (got == 0 && want > 0)) {
      // A file cut shorter while being served ends the connection short, never padded.
      ok = false;
      break;
    }
    const auto n = static_cast<size_t>(got);
    std::string chunk_head = chunked && n ? HexSize(n) + "\r\n" : "";
    std::vector<net::const_buffer> out;
    if (first) out.push_back(net::buffer(text));
    if (!chunk_head.empty()) out.push_back(net::buffer(chunk_head));
    if (n) out.push_back(net::buffer(chunk.data(), n));
    sent += n;
    const bool last = sent >= limit;
    static constexpr std::string_view ChunkEnd = "\r\n";
    static constexpr std::string_view LastChunk = "\r\n0\r\n\r\n";
    static constexpr std::string_view EmptyLastChunk = "0\r\n\r\n";
    if (chunked && n) out.push_back(net::buffer(last && !cut ? LastChunk : ChunkEnd));
    else if (chunked && last && !cut) out.push_back(net::buffer(EmptyLastChunk));
    first = false;
    ok = co_await WriteBuffers(c, out);
    if (last) break;
  }
  if (cut && ok) {
    // Closes mid-body, as a dropped connection would.
    c.Tcp().close();
    co_return Outcome{status, false};
  }
  co_return Outcome{status, ok && !close};
}

}  // namespace cadro::server
