// The HTTPS server's connections: admission under the caps, and each connection's handshake and
// request loop with its deadlines.

#include "server/HttpsServerImpl.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cadro::server {
namespace https_detail {

std::string RealAddress(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace https_detail

using namespace https_detail;

// ---------------------------------------------------------------- connections

net::awaitable<void> HttpsServer::Impl::AcceptLoop() {
  net::steady_timer backoff(io);
  while (!shut) {
    ErrorCode ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (shut) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      Log("accept: " + ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    Admit(std::move(socket));
  }
}

void HttpsServer::Impl::Admit(tcp::socket socket) {
  ErrorCode ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  std::string address = RealAddress(remote.address());
  std::string key = AddressKey(address);
  size_t& count = per_address[key];
  if (count < config.max_connections_per_address && live.size() >= config.max_connections && !unproven.empty()) {
    Connection* oldest = unproven.front();
    Release(*oldest);  // its coroutine ends on the closed socket
    auto now = Clock::now();
    if (now - last_eviction_log >= RefusalLogInterval) {
      std::string more = evictions_unlogged ? " (and " + std::to_string(evictions_unlogged) + " more)" : "";
      Log("server full: closed a connection from " + Printable(oldest->address) + " that sent no request" + more);
      last_eviction_log = now;
      evictions_unlogged = 0;
    } else {
      ++evictions_unlogged;
    }
  }
  if (live.size() >= config.max_connections || count >= config.max_connections_per_address) {
    if (count == 0) per_address.erase(key);
    socket.close(ec);
    // A flood of refusals must not become a flood of log lines.
    auto now = Clock::now();
    if (now - last_refusal_log < RefusalLogInterval) {
      ++refusals_unlogged;
      return;
    }
    std::string more = refusals_unlogged ? " (and " + std::to_string(refusals_unlogged) + " more refused)" : "";
    Log(Printable(address) + " refused: too many connections" + more);
    last_refusal_log = now;
    refusals_unlogged = 0;
    return;
  }
  ++count;
  socket.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Connection>(std::move(socket), tls, std::move(address), std::move(key));
  live.insert(c.get());
  c->unproven_at = unproven.insert(unproven.end(), c.get());
  net::co_spawn(io, ServeConnection(c), [this, c](std::exception_ptr e) {
    if (e) Log(Printable(c->address) + " connection failed: " + WhatOf(e).value_or("unknown error"));
    Release(*c);
  });
}

void HttpsServer::Impl::Prove(Connection& c) {
  if (!c.unproven_at) return;
  unproven.erase(*c.unproven_at);
  c.unproven_at.reset();
}

void HttpsServer::Impl::Release(Connection& c) {
  if (!live.erase(&c)) return;
  Prove(c);
  auto it = per_address.find(c.key);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  c.Tcp().close();
}

net::awaitable<void> HttpsServer::Impl::ServeConnection(ConnectionPtr c) {
  ErrorCode ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  // One deadline for the handshake and the whole first head: a client dripping bytes gains
  // nothing by being slow. A server half full gives new clients less time.
  const bool busy = live.size() * 2 >= config.max_connections;
  c->Tcp().expires_after(busy ? std::min(config.head_timeout, config.busy_head_timeout) : config.head_timeout);
  co_await c->stream.async_handshake(net::ssl::stream_base::server, token);
  if (ec || shut) co_return;
  for (bool first = true; !shut; first = false) {
    Parser parser;
    parser.header_limit(MaxHeadBytes);
    // Each route checks its own bound once the head is read. (Not boost::none: Beast 1.74 compares
    // a Content-Length with it as "greater than nothing" and refuses every body.)
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    if (!first) c->Tcp().expires_after(config.idle_timeout);
    co_await http::async_read_header(c->stream, c->buffer, parser, token);
    if (shut) co_return;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await Simple(*c, false, 431, {}, NoText, NoText, true);
        co_await Linger(*c);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await Simple(*c, false, 400, {}, NoText, NoText, true);
        co_await Linger(*c);
      }
      co_return;  // timeouts, resets and clean ends need no answer
    }
    size_t fields = static_cast<size_t>(std::distance(parser.get().begin(), parser.get().end()));
    if (fields > MaxHeaderFields) {
      co_await Simple(*c, false, 431, {}, NoText, NoText, true);
      co_await Linger(*c);
      co_return;
    }
    // The parser reads a body it cannot frame ("gzip", "chunked, identity") as empty, and the
    // body would then be taken for the next request.
    if (parser.get().count(http::field::transfer_encoding) && !parser.chunked()) {
      co_await Simple(*c, false, 400, {}, NoText, NoText, true);
      co_await Linger(*c);
      co_return;
    }
    c->Tcp().expires_never();
    Prove(*c);
    Outcome out = co_await Answer(*c, parser);
    if (shut) co_return;
    // A fast body grew the buffer; a kept-alive connection waits with a small one.
    if (c->buffer.capacity() > SmallBodyBytes) c->buffer.shrink_to_fit();
    if (!parser.is_done()) {  // the body was not read: the stream is out of step
      co_await Linger(*c);
      co_return;
    }
    if (!out.keep_alive) break;
    if (out.pause.count() > 0) {
      c->timer.expires_after(out.pause);
      co_await c->timer.async_wait(token);
      if (shut) co_return;
    }
  }
  if (shut) co_return;
  // A polite close: our close_notify, then the peer's or a short wait.
  c->Tcp().expires_after(LingerTime);
  co_await c->stream.async_shutdown(token);
}

net::awaitable<void> HttpsServer::Impl::Linger(Connection& c) {
  if (shut) co_return;
  ErrorCode ec;
  auto& socket = c.Tcp().socket();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  c.Tcp().expires_after(LingerTime);
  std::array<char, 16 * 1024> sink;
  for (size_t dropped = 0; dropped < LingerBytes && !ec && !shut;)
    dropped += co_await c.Tcp().async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
}

}  // namespace cadro::server
