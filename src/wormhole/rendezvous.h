// One WebSocket session with a mailbox (rendezvous) server: bind under an
// application id, get a nameplate, open its mailbox, add messages to it and
// read the peer's, then release and close.
//
// The connection has its own event loop, which runs only inside the calls
// below, on the calling thread: nothing runs between calls, and nothing at
// all after close() or destruction. Requires: one caller at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json_fwd.hpp>

#include "src/error.h"
#include "src/wormhole/inbox.h"
#include "src/wormhole/messages.h"

namespace kiv::wormhole {

// The largest frame the server may send us: a hex body of the largest
// message plus its JSON envelope.
inline constexpr size_t kMaxFrameBytes = 2 * (128u << 20) + 4096;

class Rendezvous {
 public:
  // Connects to `url` (ws://host[:port]/path), waits for the server's
  // welcome and binds under `app_id` with a fresh random side.
  static Result<std::unique_ptr<Rendezvous>> connect(std::string_view url, std::string_view app_id);

  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;
  // Drops the connection without telling the server, if close() did not run.
  ~Rendezvous();

  // This participant's opaque id; the peer's messages carry another.
  const std::string& side() const { return side_; }

  // Asks the server for a free nameplate, which it also claims for us.
  Result<std::string> allocate();
  // The nameplates the server has in use under our application id.
  Result<std::vector<std::string>> list_nameplates();
  // Claims `nameplate` and returns its mailbox id.
  Result<std::string> claim(std::string_view nameplate);
  // Subscribes to `mailbox`: every stored and future message is relayed.
  Result<void> open(std::string_view mailbox);
  // Adds a message; returns once it has been written to the connection.
  Result<void> add(std::string_view phase, std::span<const uint8_t> body);
  // Waits for the peer's message of `phase`; the wait has no time limit.
  Result<Inbox::Message> receive(std::string_view phase);

  // Releases the nameplate (if still claimed), closes the mailbox with
  // `mood`, waits for the server to confirm both and ends the connection.
  // After a lost connection it only reports that loss.
  Result<void> close(std::string_view mood);

 private:
  Rendezvous();

  Result<void> open_connection(std::string_view url, std::string_view app_id);
  // Runs the event loop until `done` holds or the connection fails.
  Result<void> run_until(const std::function<bool()>& done, bool stop_at_server_error = true);
  Result<void> usable() const;
  uint64_t send(std::string frame);
  void start_write();
  void start_read();
  void on_frame(std::string_view text);
  void on_read(boost::system::error_code ec);
  void on_server_message(ServerMessage& message);
  void broken(Error error);
  void send_release();
  void drop();

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer read_buffer_;
  std::deque<std::string> outgoing_;
  uint64_t frames_queued_ = 0;
  uint64_t frames_written_ = 0;
  bool writing_ = false;
  bool reading_ = false;
  bool open_ = false;     // the WebSocket is up and not yet closed by us
  bool closing_ = false;  // we started the WebSocket close

  std::string side_;
  Inbox inbox_;
  std::optional<Error> broken_;        // the connection can no longer be used
  std::optional<Error> server_error_;  // the server refused a command
  uint64_t server_errors_ = 0;

  bool welcomed_ = false;
  std::optional<std::string> allocated_;
  std::optional<std::vector<std::string>> nameplates_;
  std::string nameplate_;  // claimed, not yet released
  std::optional<std::string> mailbox_;
  bool opened_ = false;
  bool release_sent_ = false;
  bool released_ = false;
  bool close_sent_ = false;
  bool closed_ = false;
};

}  // namespace kiv::wormhole
