/*
 * Accepts TCP clients, puts them in groups and passes their messages to the other members, while
 * channel groups also get looped audio over UDP; all of it runs on the one io_context that Run
 * drives. Each connection is a Session with three coroutines: ReadLoop cuts frames and calls
 * Handle, WriteLoop drains what Enqueue queued, and Watchdog limits how long a partial message may
 * take. Close ends a session from wherever trouble shows and wakes its coroutines so they return.
 * Open must succeed before Run; Stop only posts Shutdown, because sessions and groups have no
 * lock.
 */
#include "server/CommServer.h"

#include <cstring>
#include <ctime>
#include <iostream>
#include <list>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "server/ChannelAudio.h"
#include "server/DisplayName.h"
#include "server/Session.h"
#include "server/UdpRelay.h"
#include "server/Wire.h"

namespace cadro::server {

namespace {

// Makes co_await return the error code beside the result instead of throwing, so a cancelled timer
// or a closed socket is an ordinary value the loops test.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Never a key in `groups`: a session in the lobby has a null group, hears no other member and is
// told only about itself.
constexpr std::string_view Lobby = "-1";
// Applies twice to most actions: once to the message, once more to the JSON text carried inside
// its "data".
constexpr int MaxJsonDepth = 32;
constexpr size_t MaxGroupIdBytes = 128;
constexpr size_t MaxInfoBytes = 4096;  // compact JSON of a member's whole info
constexpr size_t MaxFieldBytes = 256;  // user and status texts
constexpr size_t WriteGather = 64;     // frames handed to one write
constexpr size_t MaxLoggedBytes = 128;  // of a client's text quoted in a log line

}  // namespace

void LogToStderr(std::string_view line) { LogStampedToStderr("comm", line); }

// Members are destroyed in reverse order, so io stays ahead of the acceptor and timers built on
// it, and config and counters ahead of the relay that is given them.
struct CommServer::Impl {
  explicit Impl(CommConfig c) : config(std::move(c)) {}
  ~Impl();

  // The playing position of one channel group. `group` is owned by `groups`; the pointer stays
  // good because Leave never erases a group marked as a channel.
  struct Channel {
    Group* group = nullptr;
    std::vector<int16_t> pcm;
    size_t pos = 0;
    asio::steady_timer timer;
    explicit Channel(asio::io_context& io) : timer(io) {}
  };

  CommConfig config;
  // The hint of 1 promises that a single thread runs it, so handlers never overlap; a second
  // thread in Run would race on everything below but the counters.
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer acceptBackoff{io};
  Counters counters;
  UdpRelay relay{io, config, counters};
  // The port really bound, which differs from the configured one when that is 0; it stays 0 until
  // Open succeeds.
  uint16_t tcpPort = 0;
  bool stopping = false;

  // io thread only. Sessions stay alive while listed here or while one of their coroutines runs.
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
  // An entry lives only while its count is above zero, so the map does not grow with every address
  // that ever connected.
  std::unordered_map<std::string, size_t> perAddress;  // by real address
  // Owns the groups. Sessions and channels hold raw pointers to them, which survive a rehash
  // because each Group has its own heap block.
  std::unordered_map<std::string, std::unique_ptr<Group>> groups;
  // A list, since each PlayChannel coroutine keeps a reference to its element and adding further
  // ones must not move it.
  std::list<Channel> channels;
  int32_t nextTpId = 1;
  Clock::time_point lastRefusalLog{};  // refusals are logged at most once a second
  uint64_t refusalsUnlogged = 0;

  bool Open();
  void Shutdown();
  void Log(const std::string& line) const { server::Log(config.log, line); }

  // Connections.
  asio::awaitable<void> AcceptLoop();
  void Admit(asio::ip::tcp::socket socket);
  void Spawn(const std::shared_ptr<Session>& s, asio::awaitable<void> work);
  asio::awaitable<void> ReadLoop(std::shared_ptr<Session> s);
  asio::awaitable<void> WriteLoop(std::shared_ptr<Session> s);
  asio::awaitable<void> Watchdog(std::shared_ptr<Session> s);
  void Close(Session& s, const std::string& why);
  void Enqueue(Session& s, const Frame& frame);

  // Messages.
  void Handle(Session& s, std::string_view body);
  void SendError(Session& s, std::string_view req, std::string_view reason);
  void CreateUdpChannel(Session& s);
  void JoinGroup(Session& s, const Json& body);
  void UpdateUser(Session& s, const Json& body);
  void UpdateInfo(Session& s, const Json& body);
  void UpdateStatus(Session& s, const Json& body);
  void Broadcast(Session& s, const Json& data);

  // Groups.
  Json MemberJson(const Session& s) const;
  void SendToGroup(const Group& g, const Frame& frame, const Session* except);
  void Leave(Session& s, std::string_view reason);
  void MemberChanged(Session& s);

  asio::awaitable<void> PlayChannel(Channel& ch);
};

// ---------------------------------------------------------------- set-up and shutdown

bool CommServer::Impl::Open() {
  asio::error_code ec;
  auto address = asio::ip::make_address(config.bind_address, ec);
  if (ec) {
    Log("bad bind address " + config.bind_address + ": " + ec.message());
    return false;
  }
  asio::ip::tcp::endpoint ep(address, config.tcp_port);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // it is logged below.
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // "::" takes IPv4 clients too, whatever the system's default.
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Log("TCP listen on " + config.bind_address + ":" + std::to_string(config.tcp_port) + " failed: " + ec.message());
    return false;
  }
  if (!relay.Open(address, config.udp_port)) return false;

  for (std::string_view id : ChannelGroups) {
    auto g = std::make_unique<Group>();
    g->id = id;
    g->channel = true;
    auto& ch = channels.emplace_back(io);
    ch.group = g.get();
    ch.pcm = LoadChannelAudio(config.data_dir, id, config.log);
    // Moving the unique_ptr leaves the Group where it is, so ch.group stays valid.
    groups.emplace(std::string(id), std::move(g));
  }

  // Spawning only queues the coroutines here; nothing is accepted or played until Run drives io.
  asio::co_spawn(io, AcceptLoop(), [this](std::exception_ptr e) {
    if (e) Log("accept loop ended by an exception");
  });
  relay.Start();
  for (auto& ch : channels) asio::co_spawn(io, PlayChannel(ch), [](std::exception_ptr) {});
  tcpPort = acceptor.local_endpoint(ec).port();
  Log("listening on TCP " + config.bind_address + ":" + std::to_string(tcpPort) +
      ", UDP " + std::to_string(relay.Port()));
  return true;
}

void CommServer::Impl::Shutdown() {
  // Both a posted Stop and the destructor end up here, so a second call has to do nothing.
  if (stopping) return;
  stopping = true;
  asio::error_code ec;
  acceptor.close(ec);
  // Cancelled waits resume their coroutines, which then see `stopping` and return; without this io
  // would still have work and Run would not end.
  acceptBackoff.cancel();
  relay.Close();
  for (auto& ch : channels) ch.timer.cancel();
  // Close erases from `sessions`, which would break a loop over the map itself, so the sessions
  // are walked from a copy that also keeps them alive.
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [p, s] : sessions) all.push_back(s);
  for (auto& s : all) Close(*s, "server stopping");
}

CommServer::Impl::~Impl() {
  // Let every coroutine see the shutdown and end, so none outlives what it points to.
  Shutdown();
  // Once Run has returned, io counts as stopped and run() would return at once without restart().
  // The remaining handlers then run on the destroying thread, so Run must have returned by now.
  io.restart();
  io.run();
}

// ---------------------------------------------------------------- connections

asio::awaitable<void> CommServer::Impl::AcceptLoop() {
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (stopping || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      Log("accept: " + ec.message());
      acceptBackoff.expires_after(std::chrono::milliseconds(100));
      // Shutdown cancels this wait, and the loop condition then ends the coroutine without another
      // accept.
      co_await acceptBackoff.async_wait(use_tuple);
      continue;
    }
    Admit(std::move(socket));
  }
}

void CommServer::Impl::Admit(asio::ip::tcp::socket socket) {
  asio::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  // Under "::" an IPv4 client arrives as ::ffff:a.b.c.d; it is counted and named as a.b.c.d.
  asio::ip::address real = remote.address();
  if (real.is_v6() && real.to_v6().is_v4_mapped()) real = asio::ip::make_address_v4(asio::ip::v4_mapped, real.to_v6());
  std::string addr = real.to_string();
  std::string peer = (real.is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(remote.port());
  if (sessions.size() >= config.max_connections || perAddress[addr] >= config.max_connections_per_address) {
    // The check above inserts a zero count for an address not seen before. When the server is
    // full, a refused newcomer would otherwise leave that entry behind for good.
    if (perAddress[addr] == 0) perAddress.erase(addr);
    socket.close(ec);
    auto now = Clock::now();
    // Of 50 refusals within one second the first is logged and 49 are counted; the next refusal
    // after that second reports "and 49 more refused".
    if (now - lastRefusalLog < std::chrono::seconds(1)) {
      ++refusalsUnlogged;
      return;
    }
    Log(peer + " refused: too many connections" +
        (refusalsUnlogged ? " (and " + std::to_string(refusalsUnlogged) + " more refused)" : ""));
    lastRefusalLog = now;
    refusalsUnlogged = 0;
    return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto s = std::make_shared<Session>(std::move(socket), io.get_executor());
  s->peerAddress = addr;
  sockaddr_storage tcpPeer{};
  std::memcpy(&tcpPeer, remote.data(), std::min<size_t>(remote.size(), sizeof tcpPeer));
  KeyOf(tcpPeer, s->peerKey);
  // Only the address is kept for comparison, as a client's UDP datagrams come from a different
  // port than its TCP connection.
  s->peerKey.port = 0;
  s->peer = peer;
  s->tpId = nextTpId;
  // Ids run from 1 to INT32_MAX and start over at 1, so the increment never overflows and no id is
  // zero or negative.
  nextTpId = nextTpId == INT32_MAX ? 1 : nextTpId + 1;
  s->rev = 1;
  // Matched by the decrement in Close. Nothing between here and the spawns may return early, or
  // the address would keep a used-up place.
  ++perAddress[addr];
  sessions.emplace(s.get(), s);
  counters.connections.store(sessions.size(), std::memory_order_relaxed);
  Log(s->Who() + " connected");
  Spawn(s, ReadLoop(s));
  Spawn(s, WriteLoop(s));
  Spawn(s, Watchdog(s));
}

void CommServer::Impl::Spawn(const std::shared_ptr<Session>& s, asio::awaitable<void> work) {
  // The handler holds the session until the coroutine has ended. An exception closes the session
  // rather than reaching io.run(), where it would end the whole server loop.
  asio::co_spawn(io, std::move(work), [this, s](std::exception_ptr e) {
    if (!e) return;
    std::string what = "internal error";
    if (auto text = WhatOf(e)) what += ": " + *text;
    Close(*s, what);
  });
}

asio::awaitable<void> CommServer::Impl::ReadLoop(std::shared_ptr<Session> s) {
  while (!s->closed) {
    auto [space, size] = s->reader.Prepare();
    auto [ec, n] = co_await s->socket.async_read_some(asio::buffer(space, size), use_tuple);
    // Close may have run while the read was suspended, so `closed` is tested again after the wait
    // before the session is touched.
    if (s->closed) co_return;
    if (ec) {
      Close(*s, ec == asio::error::eof ? "closed by peer" : ec.message());
      co_return;
    }
    s->reader.Commit(n);
    bool completed = false;
    // One read can bring several messages or only part of one, so frames are taken until the
    // reader needs more bytes.
    for (;;) {
      std::string_view body;
      auto r = s->reader.Next(body);
      if (r == FrameReader::Result::NeedMore) break;
      if (r == FrameReader::Result::Invalid) {
        Close(*s, "incorrect length, " + std::to_string(s->reader.BadLength()) + " bytes parsed from header block");
        co_return;
      }
      completed = true;
      try {
        Handle(*s, body);
      } catch (const std::exception& x) {
        // Handlers check before they change anything, so a throw leaves the state as it was.
        SendError(*s, "", "bad request");
        Log(s->Who() + " request failed: " + Printable(x.what()));
      }
      if (s->closed) co_return;
    }
    // The deadline covers one partial message and is not moved by further bytes. With a
    // body_timeout of 5000 ms, a message begun at 0 must be whole by 5000 even if bytes arrive at
    // 4000. If a message was completed in this round and the start of another remains, that one
    // gets a fresh deadline.
    if (!s->reader.Partial()) {
      // The watchdog needs no cancel here: it wakes at the old deadline, finds the maximum and
      // goes back to sleep.
      s->deadline = Clock::time_point::max();
    } else if (completed || s->deadline == Clock::time_point::max()) {
      s->deadline = Clock::now() + config.body_timeout;
      s->watchdog.cancel();  // re-arms at the new deadline
    }
  }
}

asio::awaitable<void> CommServer::Impl::Watchdog(std::shared_ptr<Session> s) {
  while (!s->closed) {
    s->watchdog.expires_at(s->deadline);
    co_await s->watchdog.async_wait(use_tuple);
    if (s->closed) co_return;
    // Waking up does not prove a timeout: the timer may have been cancelled to re-arm, or the
    // message may have been completed meanwhile. Only the current deadline decides.
    if (s->deadline != Clock::time_point::max() && Clock::now() >= s->deadline) {
      Close(*s, "message not complete within " + std::to_string(config.body_timeout.count()) + " ms");
      co_return;
    }
  }
}

asio::awaitable<void> CommServer::Impl::WriteLoop(std::shared_ptr<Session> s) {
  std::vector<asio::const_buffer> gather;
  while (!s->closed) {
    if (s->outbox.empty()) {
      co_await s->wake.async_wait(use_tuple);  // Enqueue cancels the wait
      continue;
    }
    // The frames stay in the outbox during the write because the buffers point into them, and
    // their bytes keep counting toward the limit. Enqueue may append meanwhile, so exactly these k
    // are removed from the front afterwards.
    size_t k = std::min(s->outbox.size(), WriteGather);
    gather.clear();
    for (size_t i = 0; i < k; ++i) gather.push_back(asio::buffer(*s->outbox[i]));
    auto [ec, n] = co_await asio::async_write(s->socket, gather, use_tuple);
    if (s->closed) co_return;
    if (ec) {
      Close(*s, "send failed: " + ec.message());
      co_return;
    }
    for (size_t i = 0; i < k; ++i) {
      s->outboxBytes -= s->outbox.front()->size();
      s->outbox.pop_front();
    }
  }
}

void CommServer::Impl::Enqueue(Session& s, const Frame& frame) {
  if (s.closed || s.overflowed) return;
  // Reaching the limit is still allowed: with a limit of 1000 and 900 bytes queued, a frame of 100
  // goes in and one of 101 drops the session.
  if (s.outboxBytes + frame->size() > config.send_queue_limit) {
    // A reader this slow would hold unbounded memory; drop it, but not from inside the caller,
    // which may be walking the very group this session is in.
    s.overflowed = true;
    // `keep` holds the session until the posted Close runs; `overflowed` stops further frames
    // until then, so this is posted once.
    asio::post(io, [this, keep = s.shared_from_this()] { Close(*keep, "send queue full"); });
    return;
  }
  s.outbox.push_back(frame);
  s.outboxBytes += frame->size();
  // WriteLoop sleeps only on an empty outbox, so only the step from none to one frame has to wake
  // it.
  if (s.outbox.size() == 1) s.wake.cancel();
}

void CommServer::Impl::Close(Session& s, const std::string& why) {
  if (s.closed) return;
  // Erasing the session from the map below may release the last other reference while s is still
  // in use.
  auto keep = s.shared_from_this();
  // Set before anything else, so that a nested Close or Enqueue for this session returns at once.
  s.closed = true;
  Log(s.Who() + " closed: " + Printable(why, 300));
  Leave(s, "disconnected");
  relay.Forget(s);
  if (--perAddress[s.peerAddress] == 0) perAddress.erase(s.peerAddress);
  sessions.erase(&s);
  counters.connections.store(sessions.size(), std::memory_order_relaxed);
  asio::error_code ec;
  s.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  s.socket.close(ec);
  // The read and write end with the socket, but these two waits do not; cancelling them lets both
  // coroutines see `closed` and release the session.
  s.wake.cancel();
  s.watchdog.cancel();
}

// ---------------------------------------------------------------- messages

void CommServer::Impl::SendError(Session& s, std::string_view req, std::string_view reason) {
  // A client over its rate would otherwise write a line for every refused message.
  auto now = Clock::now();
  // Only the log line is held back; the client gets an answer to each refused message. The
  // suppressed ones are counted and named in the next line written.
  if (now - s.lastErrorLog >= std::chrono::seconds(1)) {
    std::string more = s.errorsUnlogged ? " (and " + std::to_string(s.errorsUnlogged) + " more errors)" : "";
    Log(s.Who() + " error for \"" + Printable(req, MaxLoggedBytes) + "\": " + std::string(reason) + more);
    s.lastErrorLog = now;
    s.errorsUnlogged = 0;
  } else {
    ++s.errorsUnlogged;
  }
  // The reply echoes the action, so it is capped like the other texts a client gets back.
  Enqueue(s, MakeMessage("error", Json{{"req", req.substr(0, MaxFieldBytes)}, {"reason", reason}}));
}

void CommServer::Impl::Handle(Session& s, std::string_view text) {
  // Taken before the text is measured or parsed, so malformed and oversized messages use up the
  // rate as well.
  if (!TakeToken(s.requestTokens, s.requestRefill, Clock::now(), config.messages_per_second)) {
    SendError(s, "", "too many requests");
    return;
  }
  if (text.size() > config.max_message_bytes) {
    SendError(s, "", "message too large");
    return;
  }
  auto pdu = ParseJson(text, MaxJsonDepth);
  if (!pdu || !pdu->is_object()) {
    SendError(s, "", "message is not a JSON object");
    return;
  }
  std::string action;
  // A missing or non-text action stays empty and is answered with "no action" further down.
  if (auto a = pdu->find("action"); a != pdu->end() && a->is_string()) action = a->get<std::string>();
  static const Json Null;
  auto d = pdu->find("data");
  const Json& data = d == pdu->end() ? Null : *d;

  // These two skip the body parsing below: the first ignores its data, and the second passes its
  // text on without reading it as JSON.
  if (action == "create_udp_channel") return CreateUdpChannel(s);
  if (action == "broadcast") return Broadcast(s, data);

  using Handler = void (Impl::*)(Session&, const Json&);
  static const std::unordered_map<std::string_view, Handler> handlers = {
      {"join_group", &Impl::JoinGroup},
      {"update_user", &Impl::UpdateUser},
      {"update_info", &Impl::UpdateInfo},
      {"update_status", &Impl::UpdateStatus},
  };
  auto h = handlers.find(action);
  if (h == handlers.end()) {
    SendError(s, action, action.empty() ? "no action" : "unknown action");
    return;
  }
  // The body travels as JSON text inside "data"; an object in its place is taken as well.
  std::optional<Json> body;
  if (data.is_object()) body = data;
  else if (data.is_string()) body = ParseJson(data.get_ref<const std::string&>(), MaxJsonDepth);
  if (!body || !body->is_object()) {
    SendError(s, action, "data is not a JSON object");
    return;
  }
  (this->*(h->second))(s, *body);
}

void CommServer::Impl::CreateUdpChannel(Session& s) {
  std::string token = relay.IssueToken(s);
  Enqueue(s, MakeFrame(EncodePdu("create_udp_channel", std::to_string(relay.Port()), token)));
}

namespace {

// A text member: missing or null reads as empty; anything but a short string is refused.
bool TextField(const Json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    out.clear();
    return true;
  }
  // Counted in bytes, not characters: 256 pass, 257 are refused. On refusal `out` is left as it
  // was.
  if (!it->is_string() || it->get_ref<const std::string&>().size() > MaxFieldBytes) return false;
  out = it->get<std::string>();
  return true;
}

// The replace handler turns invalid UTF-8 into replacement characters; the default one would throw
// while the size is only being measured.
size_t JsonBytes(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace).size(); }

}  // namespace

// Every refusal comes before the first change, so a rejected join leaves the session in its old
// group with its old info.
void CommServer::Impl::JoinGroup(Session& s, const Json& body) {
  auto g = body.find("group");
  if (g == body.end() || !g->is_string()) return SendError(s, "join_group", "group is not a text");
  const std::string& id = g->get_ref<const std::string&>();
  if (id.empty()) return SendError(s, "join_group", "empty group id");
  if (id.size() > MaxGroupIdBytes) return SendError(s, "join_group", "group id too long");
  std::optional<Json> info;
  if (auto i = body.find("info"); i != body.end() && !i->is_null()) {
    if (!i->is_object()) return SendError(s, "join_group", "info is not an object");
    if (JsonBytes(*i) > MaxInfoBytes) return SendError(s, "join_group", "info too large");
    info = *i;
  }
  Group* target = nullptr;
  if (id != Lobby) {
    auto it = groups.find(id);
    if (it != groups.end()) target = it->second.get();
    // Only a real move is refused: a member may repeat its join in a full group, for instance to
    // bring new info.
    if (target != s.group && target && target->members.size() >= config.max_group_members)
      return SendError(s, "join_group", "group full");
  }

  bool infoChanged = info && *info != s.info;
  // Leaving can erase the old group but not `target`, which is either another group or null. It
  // comes before the info change, and the old group is not told of the new info.
  if (target != s.group || id == Lobby) Leave(s, "left");
  if (infoChanged) {
    s.info = std::move(*info);
    // The revision rises with each change of the user fields or info and goes out in every member
    // record; status updates leave it alone.
    ++s.rev;
  }
  if (id != Lobby && !target) {
    auto fresh = std::make_unique<Group>();
    fresh->id = id;
    target = fresh.get();
    groups.emplace(id, std::move(fresh));
  }

  Json members = Json::array();
  // No target at this point means the lobby, where the reply lists the session alone.
  if (!target) {
    members.push_back(MemberJson(s));
  } else if (s.group == target) {
    if (infoChanged) MemberChanged(s);  // a repeated join that only brings new info
    for (Session* m : target->members) members.push_back(MemberJson(*m));
  } else {
    s.group = target;
    target->members.push_back(&s);
    Log(s.Who() + " joined group " + Printable(id, MaxLoggedBytes));
    // The newcomer is already in the list but excluded from this message; it learns of itself and
    // the others from the group_members reply.
    SendToGroup(*target, MakeMessage("member_joined", Json{{"group", id}, {"member", MemberJson(s)}}), &s);
    for (Session* m : target->members) members.push_back(MemberJson(*m));
  }
  Enqueue(s, MakeMessage("group_members", Json{{"group", id}, {"you", s.tpId}, {"members", std::move(members)}}));
}

void CommServer::Impl::UpdateUser(Session& s, const Json& body) {
  std::string id, name, domain;
  // All three fields are replaced together: one left out reads as empty and clears the stored
  // value, unlike update_info, which merges.
  if (!TextField(body, "user_id", id) || !TextField(body, "user_name", name) ||
      !TextField(body, "user_domain", domain))
    return SendError(s, "update_user", "user fields must be texts of at most 256 bytes");
  // Other riders see the name: it keeps to the display-name rule, cleaned when it can be.
  auto clean = CleanDisplayName(name);
  if (!clean) return SendError(s, "update_user", "user_name has nothing to show");
  name = std::move(*clean);
  // An update that changes nothing, after cleaning the name, raises no revision and sends nothing.
  if (id == s.userId && name == s.userName && domain == s.userDomain) return;
  s.userId = std::move(id);
  s.userName = std::move(name);
  s.userDomain = std::move(domain);
  ++s.rev;
  MemberChanged(s);
}

void CommServer::Impl::UpdateInfo(Session& s, const Json& body) {
  auto changes = body.find("info");
  if (changes == body.end() || !changes->is_object()) return SendError(s, "update_info", "info is not an object");
  // Merged in a copy, so a result over the size limit leaves the info untouched. A null removes
  // its key: {"a":1,"b":2} with {"a":null,"c":3} becomes {"b":2,"c":3}.
  Json merged = s.info;
  for (auto& [key, value] : changes->items()) {
    if (value.is_null()) merged.erase(key);
    else merged[key] = value;
  }
  if (JsonBytes(merged) > MaxInfoBytes) return SendError(s, "update_info", "info too large");
  if (merged == s.info) return;
  s.info = std::move(merged);
  ++s.rev;
  MemberChanged(s);
}

void CommServer::Impl::UpdateStatus(Session& s, const Json& body) {
  std::string scene, pos, speed;
  if (!TextField(body, "scene_id", scene) || !TextField(body, "scene_pos", pos) || !TextField(body, "speed", speed))
    return SendError(s, "update_status", "status fields must be texts of at most 256 bytes");
  // In the lobby the status is dropped without an error. It is not stored either, so a rider who
  // joins later sees none until the next update.
  if (!s.group) return;
  Json status = {{"group", s.group->id}, {"tp_id", s.tpId}, {"user_id", s.userId}, {"user_name", s.userName},
                 {"user_domain", s.userDomain}, {"scene_id", scene}, {"scene_pos", pos}, {"speed", speed}};
  SendToGroup(*s.group, MakeMessage("rider_status_update", status), &s);
}

void CommServer::Impl::Broadcast(Session& s, const Json& data) {
  if (!data.is_string()) return SendError(s, "broadcast", "data is not a text");
  // As with status, a broadcast from the lobby is silently dropped.
  if (!s.group) return;
  SendToGroup(*s.group, MakeFrame(EncodePdu("broadcast", data.get_ref<const std::string&>())), &s);
}

// ---------------------------------------------------------------- groups

Json CommServer::Impl::MemberJson(const Session& s) const {
  return Json{{"tp_id", s.tpId},         {"rev", s.rev},
              {"user_id", s.userId},     {"user_name", s.userName},
              {"user_domain", s.userDomain}, {"info", s.info}};
}

// Walking the members is sound only because Enqueue never closes a session directly; a Close in
// here would remove entries from g.members during the loop. All recipients share the one encoded
// frame.
void CommServer::Impl::SendToGroup(const Group& g, const Frame& frame, const Session* except) {
  for (Session* m : g.members)
    if (m != except) Enqueue(*m, frame);
}

void CommServer::Impl::MemberChanged(Session& s) {
  auto frame = MakeMessage("member_updated",
                           Json{{"group", s.group ? s.group->id : std::string(Lobby)}, {"member", MemberJson(s)}});
  // The member itself is included, so it sees its new revision and its name as cleaned.
  if (s.group) SendToGroup(*s.group, frame, nullptr);
  else Enqueue(s, frame);
}

void CommServer::Impl::Leave(Session& s, std::string_view reason) {
  Group* g = s.group;
  if (!g) return;
  s.group = nullptr;
  // Removed before the message goes out, so the leaver does not get its own member_left.
  std::erase(g->members, &s);
  Log(s.Who() + " left group " + Printable(g->id, MaxLoggedBytes) + " (" + std::string(reason) + ")");
  SendToGroup(*g, MakeMessage("member_left", Json{{"group", g->id}, {"tp_id", s.tpId}, {"reason", reason}}), nullptr);
  // Channel groups stay when empty because their Channel still points to them. Nothing may use g
  // after this line.
  if (g->members.empty() && !g->channel) groups.erase(g->id);
}

// ---------------------------------------------------------------- audio channels

asio::awaitable<void> CommServer::Impl::PlayChannel(Channel& ch) {
  std::array<char, FrameSamples * 2> frame{};
  auto next = Clock::now();
  while (!stopping) {
    // Advancing from the schedule rather than from the current time keeps small delays from adding
    // up.
    next += FrameInterval;
    auto now = Clock::now();
    // At 150 ms late the overdue frames, 150, 110, 70 and 30 ms behind, go out at once to catch
    // up; beyond 200 ms the schedule restarts from now and the lost time is skipped.
    if (now - next > 5 * FrameInterval) next = now;  // after a stall, go on instead of bursting
    ch.timer.expires_at(next);
    co_await ch.timer.async_wait(use_tuple);
    if (stopping) co_return;
    if (ch.pcm.empty()) continue;
    // The position carries over between frames and wraps inside one, so the loop has no gap: with
    // 1000 samples the second frame takes the last 360 and then the first 280. It advances with no
    // listeners too, so a joiner hears the current point.
    for (int i = 0; i < FrameSamples; ++i) {
      // Unsigned, so the shift brings in zeros: -2 becomes 0xfffe and is sent as fe, ff.
      auto v = static_cast<uint16_t>(ch.pcm[ch.pos]);
      frame[2 * i] = static_cast<char>(v & 0xff);  // little-endian on the wire
      frame[2 * i + 1] = static_cast<char>(v >> 8);
      if (++ch.pos == ch.pcm.size()) ch.pos = 0;
    }
    relay.SendToGroup(*ch.group, frame.data(), frame.size());
  }
}

// ---------------------------------------------------------------- facade

CommServer::CommServer(CommConfig config) : impl(std::make_unique<Impl>(std::move(config))) {}
// Defined here, where Impl is complete, since the unique_ptr needs the whole type to delete it.
CommServer::~CommServer() = default;

bool CommServer::Open() { return impl->Open(); }

uint16_t CommServer::TcpPort() const { return impl->tcpPort; }

uint16_t CommServer::UdpPort() const { return impl->relay.Port(); }

// Blocks until io has no work left, which after a successful Open means after Shutdown.
void CommServer::Run() { impl->io.run(); }

void CommServer::Stop() {
  // Holds a plain pointer to Impl, so Stop must not be called once destruction has begun.
  asio::post(impl->io, [impl = impl.get()] { impl->Shutdown(); });
}

CommStats CommServer::Stats() const {
  auto& c = impl->counters;
  // Relaxed reads work from any thread, but each counter is read on its own, so the figures need
  // not belong to one moment.
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {get(c.connections), get(c.bound), get(c.udpReceived), get(c.udpSent), get(c.udpDropped)};
}

}  // namespace cadro::server
