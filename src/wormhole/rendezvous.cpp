/*
 * Runs a mailbox session as blocking calls on top of asynchronous WebSocket operations. A command
 * queues a JSON frame with send() and, where it needs an answer, turns the event loop in
 * run_until() until a handler has set the awaited member. Incoming frames go from on_read()
 * through on_frame() to on_server_message(), which fills those members and the inbox. A lost
 * connection is kept in broken_ and a refused command in server_error_; usable() checks both
 * before a new command. connect() comes first, and the mailbox must be claimed before it is
 * opened.
 */
#include "src/wormhole/rendezvous.h"

#include <chrono>

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "src/wormhole/crypto.h"
#include "src/wormhole/messages.h"

#ifndef KIV_VERSION
#define KIV_VERSION "0"
#endif

namespace kiv::wormhole {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using nlohmann::json;
using tcp = asio::ip::tcp;

// Reaching the server is not waiting for a peer: a host that never answers
// must not hold the caller for the system's two-minute connect timeout.
constexpr auto kConnectTimeout = std::chrono::seconds(30);

// The host is kept without IPv6 brackets, as the resolver wants it. The port stays text, and the
// target is at least "/".
struct Url {
  std::string host;
  std::string port;
  std::string target;
};

// Empty text fails, so a URL with a colon but no port after it is refused instead of getting port
// 80.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<Url> parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return fail("rendezvous URL '{}' does not start with ws://", url);
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Url parsed{"", "80", slash == std::string_view::npos ? "/" : std::string(rest.substr(slash))};
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return fail("rendezvous URL '{}' has an unclosed '['", url);
    parsed.host = authority.substr(1, end - 1);
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("rendezvous URL '{}' has a malformed host", url);
      port = after.substr(1);
      if (!all_digits(port)) return fail("rendezvous URL '{}' has a malformed port", url);
    }
  } else {
    size_t colon = authority.rfind(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!all_digits(port)) return fail("rendezvous URL '{}' has a malformed port", url);
    }
  }
  if (parsed.host.empty()) return fail("rendezvous URL '{}' has no host", url);
  if (!port.empty()) parsed.port = port;
  return parsed;
}

std::string random_hex(size_t byte_count) {
  // sodium_init() may be called again: it returns 1 when already initialised, and only a negative
  // value is a failure.
  if (sodium_init() < 0) std::abort();
  Bytes bytes(byte_count);
  randombytes_buf(bytes.data(), bytes.size());
  return to_hex(bytes);
}

// Text from the server or a peer may hold any bytes; never let the writer
// throw on them.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Five random bytes make a side of ten hex digits. The inbox copies side_, so side_ must stay
// declared before inbox_, just as io_ must precede ws_.
Rendezvous::Rendezvous() : ws_(io_), side_(random_hex(5)), inbox_(side_) {}

Rendezvous::~Rendezvous() { drop(); }

Result<std::unique_ptr<Rendezvous>> Rendezvous::connect(std::string_view url,
                                                       std::string_view app_id) {
  // The handlers capture `this`, so the object lives on the heap and is never moved. If opening
  // fails, its destructor drops the connection.
  std::unique_ptr<Rendezvous> rendezvous(new Rendezvous());
  KIV_TRY(rendezvous->open_connection(url, app_id));
  return rendezvous;
}

Result<void> Rendezvous::open_connection(std::string_view url, std::string_view app_id) {
  auto parsed = parse_url(url);
  KIV_RETURN_IF_ERROR(parsed);

  error_code ec;
  tcp::resolver resolver(io_);
  tcp::resolver::results_type endpoints = resolver.resolve(parsed->host, parsed->port, ec);
  if (ec) return fail("could not look up the rendezvous server '{}': {}", parsed->host, ec.message());

  beast::tcp_stream& tcp = beast::get_lowest_layer(ws_);
  bool connected = false;
  tcp.expires_after(kConnectTimeout);
  tcp.async_connect(endpoints, [&](error_code result, const tcp::endpoint&) {
    ec = result;
    connected = true;
  });
  // The handler writes to locals of this function. Nothing can have set broken_ or server_error_
  // yet, as no read or send has started, so the wait lasts until the handler has run.
  if (auto ran = run_until([&] { return connected; }); !ran) return ran;
  if (ec) return fail("could not connect to the rendezvous server at {}: {}", url, ec.message());
  // From here on the WebSocket keeps its own time limits; the wait for a
  // peer has none.
  tcp.expires_never();

  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // The limit comes to 268439552 bytes. A larger message fails the read with message_too_big,
  // which on_read() reports.
  ws_.read_message_max(kMaxFrameBytes);
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(64 * 1024);
  // Puts back the brackets that parse_url() removed, since the Host header needs them to tell an
  // IPv6 address from its port.
  std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]"
                                                                    : parsed->host;
  host += ":" + parsed->port;
  bool shaken = false;
  ws_.async_handshake(host, parsed->target, [&](error_code result) {
    ec = result;
    shaken = true;
  });
  if (auto ran = run_until([&] { return shaken; }); !ran) return ran;
  if (ec) {
    return fail("the rendezvous server at {} refused the WebSocket connection: {}", url,
                ec.message());
  }
  open_ = true;
  ws_.text(true);
  // Started once here; on_read() then starts each following read.
  start_read();

  // A server that turns us away does so in its welcome, which reaches us as broken_, so nothing is
  // sent before it. The bind below is not awaited; a refusal of it shows up in a later call.
  if (auto welcomed = run_until([&] { return welcomed_; }); !welcomed) return welcomed;
  // The client_version pair becomes a JSON array of two strings, because its elements are not
  // themselves pairs.
  json bind = {{"type", "bind"},
               {"appid", std::string(app_id)},
               {"side", side_},
               {"client_version", {"kiv", KIV_VERSION}}};
  send(compact(bind));
  return {};
}

// server_error_ is never cleared, so after one refusal each later command fails with it. close()
// does not ask here and can still end the session properly.
Result<void> Rendezvous::usable() const {
  if (broken_) return std::unexpected(*broken_);
  if (server_error_) return std::unexpected(*server_error_);
  if (!open_) return fail("the connection to the rendezvous server is closed");
  return {};
}

// `done` is tested before anything else, so an answer that has already arrived is returned without
// running the loop. Otherwise one handler runs at a time and `done` is tested again after it.
Result<void> Rendezvous::run_until(const std::function<bool()>& done, bool stop_at_server_error) {
  while (!done()) {
    if (broken_) return std::unexpected(*broken_);
    if (stop_at_server_error && server_error_) return std::unexpected(*server_error_);
    // An io_context that runs out of work stops, and run_one() would then return 0 at once even
    // with new operations pending.
    if (io_.stopped()) io_.restart();
    if (io_.run_one() == 0 && !done()) {
      if (broken_) return std::unexpected(*broken_);
      return fail("the connection to the rendezvous server has stopped");
    }
  }
  return {};
}

// The ticket is the frame's place in the sending order: the third frame gets 3 and is written once
// frames_written_ reaches 3. The stream allows one write at a time, so a frame queued during a
// write waits for that write's handler.
uint64_t Rendezvous::send(std::string frame) {
  outgoing_.push_back(std::move(frame));
  uint64_t ticket = ++frames_queued_;
  if (!writing_) start_write();
  return ticket;
}

void Rendezvous::start_write() {
  writing_ = true;
  // The buffer refers to the front string without copying it, so the string is popped only when
  // the write is over. Appending to a deque leaves references to its elements valid.
  ws_.async_write(asio::buffer(outgoing_.front()), [this](error_code ec, size_t) {
    writing_ = false;
    if (ec) {
      if (!closing_) broken(Error("lost the connection to the rendezvous server: " + ec.message()));
      return;
    }
    outgoing_.pop_front();
    ++frames_written_;
    if (!outgoing_.empty()) start_write();
  });
}

void Rendezvous::start_read() {
  reading_ = true;
  ws_.async_read(read_buffer_, [this](error_code ec, size_t) { on_read(ec); });
}

// A failed read ends the chain of reads. During our own close the failure is expected and is not
// recorded.
void Rendezvous::on_read(error_code ec) {
  reading_ = false;
  if (ec) {
    if (closing_) return;
    if (ec == websocket::error::closed) {
      std::string reason(ws_.reason().reason.c_str());
      broken(Error(reason.empty()
                       ? std::string("the rendezvous server closed the connection")
                       : "the rendezvous server closed the connection: " + reason));
    } else if (ec == websocket::error::message_too_big) {
      broken(Error(fmt::format("the rendezvous server sent a message larger than {} bytes",
                               kMaxFrameBytes)));
    } else {
      broken(Error("lost the connection to the rendezvous server: " + ec.message()));
    }
    return;
  }
  auto data = read_buffer_.cdata();
  // The view points into read_buffer_, so the frame must be handled before the bytes are consumed.
  on_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
  read_buffer_.consume(read_buffer_.size());
  // Gives back the memory of a large body; buffers up to 1 MiB are kept for the next frame.
  if (read_buffer_.capacity() > (1u << 20)) read_buffer_.shrink_to_fit();
  // Reading goes on after a refused command, because close() still needs the server's answers.
  if (!broken_) start_read();
}

void Rendezvous::on_frame(std::string_view text) {
  auto message = read_server_message(text);
  if (!message) {
    broken(std::move(message.error()));
    return;
  }
  on_server_message(*message);
}

void Rendezvous::on_server_message(ServerMessage& message) {
  using Type = ServerMessage::Type;
  switch (message.type) {
    case Type::kWelcome: welcomed_ = true; break;
    case Type::kAllocated: allocated_ = std::move(message.text); break;
    case Type::kClaimed: mailbox_ = std::move(message.text); break;
    case Type::kNameplates: nameplates_ = std::move(message.nameplates); break;
    case Type::kMessage:
      // accept() stands first in the condition so that each message is filed. Duplicates and
      // unknown phases also prove the peer is there and trigger the release.
      if (inbox_.accept(message.side, message.phase, std::move(message.body)) != Inbox::Outcome::kEcho &&
          !release_sent_ && !nameplate_.empty()) {
        // Once the peer has spoken the nameplate has served its purpose.
        send_release();
      }
      break;
    case Type::kReleased: released_ = true; break;
    case Type::kClosed: closed_ = true; break;
    case Type::kError:
      // Keeps the latest refusal, while the counter lets close() tell a new one from one already
      // stored.
      server_error_ = Error(std::move(message.text));
      ++server_errors_;
      break;
    case Type::kOther: break;
  }
}

void Rendezvous::broken(Error error) {
  // The first error is the cause; later ones tend to be its consequences and must not replace it.
  if (!broken_) broken_ = std::move(error);
}

// Does not wait for the answer, since it can run inside a read handler, where waiting would nest
// the event loop. close() does the waiting.
void Rendezvous::send_release() {
  release_sent_ = true;
  send(compact(json{{"type", "release"}, {"nameplate", nameplate_}}));
}

Result<std::string> Rendezvous::allocate() {
  KIV_TRY(usable());
  send(R"({"type":"allocate"})");
  KIV_TRY(run_until([&] { return allocated_.has_value(); }));
  return *allocated_;
}

Result<std::vector<std::string>> Rendezvous::list_nameplates() {
  KIV_TRY(usable());
  // Clears an earlier list, which would otherwise end the wait before the new answer came.
  nameplates_.reset();
  send(R"({"type":"list"})");
  KIV_TRY(run_until([&] { return nameplates_.has_value(); }));
  return std::move(*nameplates_);
}

Result<std::string> Rendezvous::claim(std::string_view nameplate) {
  KIV_TRY(usable());
  send(compact(json{{"type", "claim"}, {"nameplate", std::string(nameplate)}}));
  KIV_TRY(run_until([&] { return mailbox_.has_value(); }));
  // Set only after the server has confirmed, so a refused nameplate is never released.
  nameplate_ = nameplate;
  return *mailbox_;
}

// Returns without waiting for an answer; a refusal surfaces in a later call. opened_ tells close()
// that there is a mailbox to close.
Result<void> Rendezvous::open(std::string_view mailbox) {
  if (auto ok = usable(); !ok) return ok;
  send(compact(json{{"type", "open"}, {"mailbox", std::string(mailbox)}}));
  opened_ = true;
  return {};
}

// Builds the JSON by hand to avoid extra copies of a large body. Phase "0" with the bytes 0x12
// 0x34 gives {"type":"add","phase":"0","body":"1234"}. Nothing is escaped, so a phase must not
// contain quotes, backslashes or control characters.
Result<void> Rendezvous::add(std::string_view phase, std::span<const uint8_t> body) {
  if (auto ok = usable(); !ok) return ok;
  constexpr std::string_view kHead = R"({"type":"add","phase":")";
  constexpr std::string_view kMiddle = R"(","body":")";
  constexpr std::string_view kTail = R"("})";
  std::string frame;
  frame.reserve(kHead.size() + phase.size() + kMiddle.size() + 2 * body.size() + kTail.size());
  frame += kHead;
  frame += phase;  // ours: "pake", "version" or a decimal number
  frame += kMiddle;
  frame += to_hex(body);
  frame += kTail;
  uint64_t ticket = send(std::move(frame));
  // Waiting for the write keeps large bodies from piling up in outgoing_.
  return run_until([&] { return frames_written_ >= ticket; });
}

// A message that came in during an earlier call is returned at once. Taking it removes it, and the
// inbox refuses repeats, so each phase can be received only once.
Result<Inbox::Message> Rendezvous::receive(std::string_view phase) {
  KIV_TRY(usable());
  std::optional<Inbox::Message> message;
  auto ran = run_until([&] {
    message = inbox_.take(phase);
    return message.has_value();
  });
  KIV_RETURN_IF_ERROR(ran);
  return std::move(*message);
}

// Works in two stages: first the mailbox protocol, with release and close each sent at most once
// and answered, then the WebSocket close. Whatever was never claimed or opened is neither sent nor
// awaited.
Result<void> Rendezvous::close(std::string_view mood) {
  if (broken_) {
    drop();
    return std::unexpected(*broken_);
  }
  if (!open_) return fail("the connection to the rendezvous server is already closed");
  if (!release_sent_ && !nameplate_.empty()) send_release();
  if (opened_ && !close_sent_) {
    close_sent_ = true;
    send(compact(json{{"type", "close"}, {"mailbox", *mailbox_}, {"mood", std::string(mood)}}));
  }
  // A refusal of the release or close is an answer too.
  uint64_t errors_before = server_errors_;
  auto answered = run_until(
      [&] {
        // Compares counts because server_error_ may still hold a refusal from before. For the same
        // reason the wait is told not to stop at server errors.
        return server_errors_ > errors_before ||
               ((!release_sent_ || released_) && (!close_sent_ || closed_));
      },
      false);
  if (!answered) {
    drop();
    return answered;
  }

  // Set before the close starts, so that reads and writes it cuts short are not recorded as a lost
  // connection.
  closing_ = true;
  bool done = false;
  error_code ec;
  ws_.async_close(websocket::close_code::normal, [&](error_code result) {
    ec = result;
    done = true;
  });
  auto ran = run_until([&] { return done && !reading_ && !writing_; }, false);
  // Must come before any return: if the wait ended early, the close handler still refers to `ec`
  // and `done`, and drop() runs it while they exist.
  drop();
  if (!ran) return ran;
  if (server_errors_ > errors_before) return std::unexpected(*server_error_);
  if (ec && ec != websocket::error::closed) {
    return fail("could not close the connection to the rendezvous server: {}", ec.message());
  }
  return {};
}

// May run more than once, as the destructor calls it after close() too. Closing the socket cancels
// pending operations, but their handlers still have to run, and they use this object; polling
// until nothing is ready gets them done.
void Rendezvous::drop() {
  open_ = false;
  closing_ = true;
  beast::get_lowest_layer(ws_).close();
  // Let the cancelled operations finish here, so none outlives us.
  io_.restart();
  while (io_.poll() > 0) {
  }
}

}  // namespace kiv::wormhole
