// The client against the real peers, all on 127.0.0.1: the Debian mailbox
// server, the `wormhole` command-line tool and a peer script on the Python
// library. Every server and peer is started here and stopped by pid; every
// wait is bounded.
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "src/wormhole/pgp_words.h"
#include "src/wormhole/rendezvous.h"
#include "src/wormhole/wormhole.h"
#include "tests/src/wormhole/interop/process.h"

namespace kiv::wormhole {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::MailboxServer;
using testing::TempDir;

constexpr std::string_view kCliAppId = "lothar.com/wormhole/text-or-file-xfer";
constexpr std::string_view kSyncAppId = "kiv.sync.v1";
constexpr auto kPeerTimeout = 90s;

// KIV_SOURCE_DIR has to be defined by the build as a string literal; the script is run from the
// source tree.
const std::string kPeerScript = std::string(KIV_SOURCE_DIR) + "/tests/src/wormhole/interop/peer.py";

// Runs `work` on its own thread. Should it outlast `limit`, the server is
// stopped, which ends every wait of the client with an error.
template <class F>
auto within(std::chrono::seconds limit, MailboxServer& server, F work) -> decltype(work()) {
  // The task carries the result of work into the future, so the wait can be bounded while the work
  // itself runs on.
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the client did not finish within " << limit.count() << " s";
    server.stop();
  }
  // Join before returning: work usually refers to the caller's locals, and destroying a thread
  // that is still joinable terminates the program. After a timeout the caller still gets what work
  // returned, with the failure already recorded.
  runner.join();
  return result.get();
}

// Waits for a client running on another thread; should it outlast `limit`,
// the server is stopped so that the client's wait ends.
template <class T>
T finish(std::future<T>& result, std::chrono::seconds limit, MailboxServer& server) {
  // A deferred task never reports ready and would count as a timeout, so the future must come from
  // std::launch::async. The get below empties it, which allows one call per future.
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the client did not finish within " << limit.count() << " s";
    server.stop();
  }
  return result.get();
}

// Polls `process`'s output until `extract` finds something in it.
template <class F>
std::string wait_for_output(ChildProcess& process, F extract, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::string found = extract(process); !found.empty()) return found;
    // A process that has ended writes nothing more, so there is no point in waiting for the
    // deadline.
    if (!process.running()) break;
    std::this_thread::sleep_for(50ms);
  }
  // One last look catches output written between the previous poll and the exit. An empty string
  // tells the caller that nothing was found.
  return extract(process);
}

std::string code_from_cli_stderr(ChildProcess& cli) {
  std::string err = cli.err();
  constexpr std::string_view kPrefix = "Wormhole code is: ";
  size_t at = err.find(kPrefix);
  if (at == std::string::npos) return "";
  // The code counts only once its line is complete. A poll may see the output half written, and
  // "4-purple-sau" would otherwise pass for a whole code.
  size_t end = err.find('\n', at);
  if (end == std::string::npos) return "";
  return err.substr(at + kPrefix.size(), end - at - kPrefix.size());
}

// The first stdout line of the peer script.
std::string code_from_peer(ChildProcess& peer) {
  std::string out = peer.out();
  size_t end = out.find('\n');
  if (end == std::string::npos) return "";
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // object, so the result is the empty string and polling goes on.
  json line = json::parse(out.substr(0, end), nullptr, false);
  return line.is_object() && line.contains("code") ? line["code"].get<std::string>() : "";
}

// Waits until some side has claimed `nameplate`, so that joining it works.
bool wait_for_nameplate(const std::string& url, std::string_view app_id, std::string_view nameplate) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round opens a new connection and lets it go at the end of the round. A failed
    // connection or listing ends the wait with false at once, just as the deadline does; only an
    // absent nameplate is tried again.
    auto rendezvous = Rendezvous::connect(url, app_id);
    if (!rendezvous) return false;
    auto list = (*rendezvous)->list_nameplates();
    if (!list) return false;
    for (const std::string& id : *list) {
      if (id == nameplate) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::vector<std::string> cli(const std::string& url, std::vector<std::string> args) {
  // Both options belong to the tool itself and so have to stand before the subcommand that args
  // begins with. They keep it on this machine: the mailbox is ours, and the transit helper is a
  // loopback address instead of the public default.
  std::vector<std::string> argv = {"/usr/bin/wormhole", "--relay-url", url, "--transit-helper",
                                   "tcp:127.0.0.1:9"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Bytes random_bytes(size_t size) {
  // sodium_init returns 1 when the library is already set up, so calling it each time is fine and
  // only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  Bytes bytes(size);
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

// Gives each test a mailbox server of its own, so nameplates left over from one test cannot
// disturb another. Members are destroyed in reverse order, hence dir_ is declared first: it
// outlives the server started in it.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MailboxServer::start(dir_.path());
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use server_
    // without checking it.
    ASSERT_TRUE(server_) << "the mailbox server did not start";
    url_ = server_->url();
  }

  // The settings view url_, which stays put for the whole test.
  AppConfig config(std::string_view app_id, json version = json::object()) {
    return AppConfig{app_id, url_, std::move(version)};
  }

  TempDir dir_;
  std::unique_ptr<MailboxServer> server_;
  std::string url_;
};

// The tool's text protocol: the sender offers, the receiver acknowledges.
Result<void> send_text(Wormhole& wormhole, const std::string& text) {
  // The nested braces build {"offer": {"message": text}}: nlohmann::json turns a list of pairs
  // that begin with a string into an object.
  if (auto sent = wormhole.send_json(json{{"offer", {{"message", text}}}}.dump()); !sent) return sent;
  auto answer = wormhole.receive_json();
  if (!answer) return std::unexpected(answer.error());
  // Values are compared, not text, since the tool may space its JSON differently.
  if (json::parse(*answer, nullptr, false) != json{{"answer", {{"message_ack", "ok"}}}}) {
    return fail("unexpected answer {}", *answer);
  }
  return wormhole.close();
}

Result<std::string> receive_text(Wormhole& wormhole) {
  auto offer = wormhole.receive_json();
  if (!offer) return std::unexpected(offer.error());
  json parsed = json::parse(*offer, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("offer")) return fail("unexpected offer {}", *offer);
  // The acknowledgement goes out before the close, because the sender waits for it and would
  // otherwise not finish its transfer. The text is read from our parsed copy, so it is still there
  // after closing.
  if (auto sent = wormhole.send_json(R"({"answer":{"message_ack":"ok"}})"); !sent) {
    return std::unexpected(sent.error());
  }
  if (auto closed = wormhole.close(); !closed) return std::unexpected(closed.error());
  return parsed["offer"]["message"].get<std::string>();
}

// Covers the four pairs of who sends and who starts. The client's part runs inside within, while
// the tool's exit status and output are checked afterwards, when both sides are through.
TEST_F(InteropTest, TextCrossesWithTheCommandLineToolBothWaysInBothStartOrders) {
  struct Case {
    bool we_send;
    bool we_start;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  // The accented letter and the check mark take more than one byte in UTF-8, so a mix-up of
  // encodings between the two programs would show.
  const std::string text = "h\u00e9llo from kiv \u2713";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.we_send ? "we send" : "we receive") +
                 (c.we_start ? ", we start" : ", the tool starts"));
    AppConfig settings = config(kCliAppId);
    // Declared outside the lambda, which only starts the tool, so that the process is still at
    // hand for the checks that follow within.
    std::unique_ptr<ChildProcess> tool;
    std::string tool_name = std::string(c.we_send ? "recv" : "send") + (c.we_start ? "-late" : "-early");
    // An empty code makes the sending tool allocate one itself; the receiving tool needs one
    // given.
    auto start_tool = [&](const std::string& code) {
      tool = c.we_send ? ChildProcess::start(cli(url_, {"receive", "--only-text", code}), dir_.path(), tool_name)
                       : ChildProcess::start(cli(url_, code.empty()
                                                           ? std::vector<std::string>{"send", "--text", text}
                                                           : std::vector<std::string>{"send", "--code", code, "--text", text}),
                                             dir_.path(), tool_name);
    };
    auto result = within(kPeerTimeout, *server_, [&]() -> Result<std::string> {
      // The branches obtain the connection in different ways; the optional lets both hand it to
      // the one key_exchange below.
      std::optional<MailboxConnection> mailbox;
      if (c.we_start) {
        auto created = create_mailbox(settings, 2);
        if (!created) return std::unexpected(created.error());
        // The tool has to be started before key_exchange, which waits for the peer, and the code
        // has to be read before the connection is moved away on the next line.
        start_tool(created->code().text());
        mailbox.emplace(std::move(*created));
      } else {
        // A receiving tool has to be told a code, so we make one up and the tool claims nameplate
        // 31. When the tool sends, this value is replaced by the code it prints.
        std::string code = "31-early-tool";
        start_tool(c.we_send ? code : "");
        if (!c.we_send) code = wait_for_output(*tool, code_from_cli_stderr);
        auto parsed = parse_code(code);
        if (!parsed) return std::unexpected(parsed.error());
        // Joining a nameplate that nobody holds is an error, and the tool needs a moment to start,
        // so wait until the server lists it.
        if (!wait_for_nameplate(url_, kCliAppId, parsed->nameplate())) return fail("no nameplate");
        auto joined = connect_to_mailbox(settings, *parsed);
        if (!joined) return std::unexpected(joined.error());
        mailbox.emplace(std::move(*joined));
      }
      auto wormhole = key_exchange(std::move(*mailbox));
      if (!wormhole) return std::unexpected(wormhole.error());
      if (c.we_send) {
        if (auto sent = send_text(*wormhole, text); !sent) return std::unexpected(sent.error());
        return std::string();
      }
      return receive_text(*wormhole);
    });
    // On failure this leaves the whole test, not just the current case, and result is not
    // dereferenced below.
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->wait(60s), 0) << tool->err();
    if (c.we_send) {
      // Standard output holds the message and the line end the tool adds, nothing else; its other
      // remarks go to standard error.
      EXPECT_EQ(tool->out(), text + "\n");
    } else {
      EXPECT_EQ(*result, text);
      EXPECT_NE(tool->err().find("text message sent"), std::string::npos) << tool->err();
    }
  }
}

TEST_F(InteropTest, CodesTheToolAllocatesUseOurWordList) {
  // The tool draws its words from the same list; any word it shows that our
  // list lacks would make our codes look foreign.
  std::set<std::string_view> odd, even;
  // An int counter is needed: a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    odd.insert(pgp_odd_word(static_cast<uint8_t>(b)));
    even.insert(pgp_even_word(static_cast<uint8_t>(b)));
  }
  auto tool = ChildProcess::start(cli(server_->url(), {"send", "--code-length", "6", "--text", "x"}),
                                  dir_.path(), "words");
  std::string code = wait_for_output(*tool, code_from_cli_stderr);
  // Nobody will fetch this text, so the tool would go on waiting for a receiver. Its output can
  // still be read after the stop.
  tool->stop();
  ASSERT_FALSE(code.empty()) << tool->err();
  std::vector<std::string> words;
  // Skips the nameplate, then cuts at each dash. For "4-purple-sausages" the first dash is at 1,
  // so start is 2; the next is at 8 and gives "purple"; then none is left, and the rest,
  // "sausages", is the last word. Were there no dash at all, npos + 1 would wrap to 0 and the loop
  // would not run.
  for (size_t start = code.find('-') + 1, dash; start != 0; start = dash + 1) {
    dash = code.find('-', start);
    words.push_back(code.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
  }
  ASSERT_EQ(words.size(), 6u) << code;
  // The lists alternate, beginning with the odd one, so words 0, 2 and 4 must be odd words and 1,
  // 3 and 5 even ones.
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_TRUE((i % 2 == 0 ? odd : even).contains(words[i])) << code << " word " << i;
  }
}

TEST_F(InteropTest, WrongCodeFailsOnBothSides) {
  struct Case {
    bool we_allocate;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.we_allocate ? "we allocate" : "the tool allocates");
    AppConfig settings = config(kCliAppId);
    std::unique_ptr<ChildProcess> tool;
    auto result = within(kPeerTimeout, *server_, [&]() -> Result<void> {
      std::optional<MailboxConnection> mailbox;
      if (c.we_allocate) {
        auto created = create_mailbox(settings, 2);
        if (!created) return std::unexpected(created.error());
        // The nameplate stays right, so that both sides meet in the same mailbox and only the
        // password differs. With a wrong nameplate they would never reach the key exchange.
        std::string wrong = std::string(created->code().nameplate()) + "-wrong-words";
        tool = ChildProcess::start(cli(url_, {"receive", "--only-text", wrong}), dir_.path(), "wrong-recv");
        mailbox.emplace(std::move(*created));
      } else {
        tool = ChildProcess::start(cli(url_, {"send", "--text", "secret"}), dir_.path(), "wrong-send");
        std::string code = wait_for_output(*tool, code_from_cli_stderr);
        // Keeps the part before the first dash: "4-purple-sausages" becomes "4-wrong-words".
        auto parsed = parse_code(code.substr(0, code.find('-')) + "-wrong-words");
        if (!parsed) return std::unexpected(parsed.error());
        auto joined = connect_to_mailbox(settings, *parsed);
        if (!joined) return std::unexpected(joined.error());
        mailbox.emplace(std::move(*joined));
      }
      auto wormhole = key_exchange(std::move(*mailbox));
      if (!wormhole) return std::unexpected(wormhole.error());
      return {};
    });
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("key confirmation failed"), std::string::npos)
        << result.error().message();
    ASSERT_TRUE(tool);
    // The tool must notice the mismatch by itself and end with status 1, rather than be stopped or
    // time out.
    EXPECT_EQ(tool->wait(60s), 1) << tool->err();
    EXPECT_NE(tool->err().find("Key confirmation failed"), std::string::npos) << tool->err();
  }
}

TEST_F(InteropTest, MebibyteCrossesThePythonLibraryBothWaysInBothStartOrders) {
  const json version = {{"v", 1}};
  for (bool we_allocate : {true, false}) {
    SCOPED_TRACE(we_allocate ? "we allocate" : "the peer allocates");
    Bytes ours = random_bytes(1 << 20);
    Bytes theirs = random_bytes(1 << 20);
    fs::path send_file = dir_.path() / "peer-send.bin";
    fs::path receive_file = dir_.path() / "peer-received.bin";
    {
      // The stream is a temporary, closed at the end of the statement, so the data is on file
      // before the peer starts and reads it.
      std::ofstream(send_file, std::ios::binary)
          .write(reinterpret_cast<const char*>(theirs.data()), static_cast<std::streamsize>(theirs.size()));
    }
    // Both rounds use the same path. Removing the file ensures that what is compared later was
    // written in this round.
    fs::remove(receive_file);
    AppConfig settings = config(kSyncAppId, version);
    std::unique_ptr<ChildProcess> peer;
    auto start_peer = [&](std::string code) {
      std::vector<std::string> argv = {"/usr/bin/python3", kPeerScript, "--relay", url_,
                                       "--appid", std::string(kSyncAppId), "--versions",
                                       version.dump(), "--send", send_file.string(),
                                       "--receive-to", receive_file.string()};
      // Without --code the peer allocates a code and prints it on its first line, where
      // code_from_peer looks for it.
      if (!code.empty()) {
        argv.push_back("--code");
        argv.push_back(code);
      }
      peer = ChildProcess::start(argv, dir_.path(), we_allocate ? "peer-joins" : "peer-allocates");
    };
    // Carries what is compared later out of the lambda, since the connection itself ends there.
    struct Seen {
      Bytes received;
      Key verifier;
      json peer_version;
    };
    auto result = within(kPeerTimeout, *server_, [&]() -> Result<Seen> {
      std::optional<MailboxConnection> mailbox;
      if (we_allocate) {
        auto created = create_mailbox(settings, 2);
        if (!created) return std::unexpected(created.error());
        start_peer(created->code().text());
        mailbox.emplace(std::move(*created));
      } else {
        start_peer("");
        auto code = parse_code(wait_for_output(*peer, code_from_peer));
        if (!code) return std::unexpected(code.error());
        auto joined = connect_to_mailbox(settings, *code);
        if (!joined) return std::unexpected(joined.error());
        mailbox.emplace(std::move(*joined));
      }
      auto wormhole = key_exchange(std::move(*mailbox));
      if (!wormhole) return std::unexpected(wormhole.error());
      if (auto sent = wormhole->send_bytes(ours); !sent) return std::unexpected(sent.error());
      auto received = wormhole->receive_bytes();
      if (!received) return std::unexpected(received.error());
      if (auto closed = wormhole->close(); !closed) return std::unexpected(closed.error());
      // Verifier and peer version are read after close, so they must stay available on a closed
      // connection.
      return Seen{std::move(*received), wormhole->verifier(), wormhole->peer_version()};
    });
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(peer);
    // Only after the peer has exited are its received file and its report complete.
    ASSERT_EQ(peer->wait(60s), 0) << peer->err();
    EXPECT_TRUE(result->received == theirs);
    // EXPECT_TRUE on the comparison instead of EXPECT_EQ, which would print a mebibyte of binary
    // data on failure.
    EXPECT_TRUE(testing::read_file(receive_file) == std::string(ours.begin(), ours.end()));
    EXPECT_EQ(result->peer_version, version);
    std::string out = peer->out();
    // The first line is skipped in both rounds; the report is the JSON after it.
    json report = json::parse(out.substr(out.find('\n') + 1), nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_EQ(report["versions"], version);
    // The verifier is derived from the session key, so equal values show that both libraries
    // arrived at the same key.
    EXPECT_EQ(report["verifier"], to_hex(result->verifier));
  }
}

TEST_F(InteropTest, TwoClientsExchangeJsonAndBytesInOrder) {
  AppConfig settings = config(kSyncAppId, {{"v", 1}});
  auto created = within(30s, *server_, [&] { return create_mailbox(settings, 2); });
  ASSERT_TRUE(created) << created.error().message();
  // Copied now, because the creator moves the connection out of created while the joiner still
  // needs the code.
  Code code = created->code();
  // The empty messages at both ends must arrive as messages of their own, neither dropped nor
  // taken for the end. 70000 bytes is more than a 16-bit length can express.
  const std::vector<Bytes> messages = {Bytes{}, random_bytes(1), random_bytes(70000), Bytes{}};

  // The joiner needs its own thread: each key_exchange waits for the other side, so one after the
  // other would block.
  auto joiner = std::async(std::launch::async, [&]() -> Result<std::vector<Bytes>> {
    auto joined = connect_to_mailbox(settings, code);
    if (!joined) return std::unexpected(joined.error());
    auto wormhole = key_exchange(std::move(*joined));
    if (!wormhole) return std::unexpected(wormhole.error());
    if (auto sent = wormhole->send_json(R"({"mode":"sync"})"); !sent) return std::unexpected(sent.error());
    std::vector<Bytes> received;
    for (size_t i = 0; i < messages.size(); ++i) {
      auto message = wormhole->receive_bytes();
      if (!message) return std::unexpected(message.error());
      received.push_back(std::move(*message));
    }
    if (auto closed = wormhole->close(); !closed) return std::unexpected(closed.error());
    return received;
  });
  auto creator = within(60s, *server_, [&]() -> Result<std::string> {
    auto wormhole = key_exchange(std::move(*created));
    if (!wormhole) return std::unexpected(wormhole.error());
    if (wormhole->peer_version() != json{{"v", 1}}) return fail("peer version {}", wormhole->peer_version().dump());
    // All sent before anything is read: the mailbox keeps them in order.
    for (const Bytes& message : messages) {
      if (auto sent = wormhole->send_bytes(message); !sent) return std::unexpected(sent.error());
    }
    auto text = wormhole->receive_json();
    if (!text) return std::unexpected(text.error());
    if (auto closed = wormhole->close(); !closed) return std::unexpected(closed.error());
    // Once closed, the connection must answer a further close or send with an error.
    if (auto again = wormhole->close(); again) return fail("a second close succeeded");
    if (auto late = wormhole->send_bytes(Bytes{1}); late) return fail("a send after close succeeded");
    return *text;
  });
  // Collected before the assertions. If one of them returned first, the destructor of the future
  // would wait for the joiner without a limit.
  auto received = finish(joiner, 60s, *server_);
  ASSERT_TRUE(creator) << creator.error().message();
  ASSERT_TRUE(received) << received.error().message();
  EXPECT_EQ(*creator, R"({"mode":"sync"})");
  EXPECT_TRUE(*received == messages);
}

TEST_F(InteropTest, JoiningANameplateNobodyAllocatedFails) {
  AppConfig settings = config(kSyncAppId);
  // A nameplate in use under another application id does not count either.
  auto other = within(30s, *server_, [&] { return create_mailbox(config(kCliAppId), 2); });
  ASSERT_TRUE(other);
  auto code = parse_code(std::string(other->code().nameplate()) + "-never-allocated");
  ASSERT_TRUE(code);
  auto joined = within(30s, *server_, [&] { return connect_to_mailbox(settings, *code); });
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().message().find("not in use"), std::string::npos) << joined.error().message();
}

TEST_F(InteropTest, ServerFailuresEndTheCallAtOnceAndSayWhat) {
  // Nothing listens on a port just released.
  std::string refused_url = "ws://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1";
  auto refused = within(30s, *server_, [&] {
    return create_mailbox(AppConfig{kSyncAppId, refused_url, json::object()}, 2);
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();

  auto unwelcoming = MailboxServer::start(dir_.path(), {"--signal-error=closed for repairs"});
  ASSERT_TRUE(unwelcoming);
  // Held in a named string because the settings only view the address.
  std::string unwelcoming_url = unwelcoming->url();
  // The server passed here must be the one the client talks to, as stopping it is what ends a wait
  // that takes too long.
  auto unwelcome = within(30s, *unwelcoming, [&] {
    return create_mailbox(AppConfig{kSyncAppId, unwelcoming_url, json::object()}, 2);
  });
  ASSERT_FALSE(unwelcome);
  EXPECT_NE(unwelcome.error().message().find("closed for repairs"), std::string::npos)
      << unwelcome.error().message();

  // The server goes away while we wait for a peer that never comes.
  auto waiting = within(30s, *server_, [&] { return create_mailbox(config(kSyncAppId), 2); });
  ASSERT_TRUE(waiting) << waiting.error().message();
  // The half second lets key_exchange get into its wait, so that the connection is lost under it
  // and not before.
  std::thread killer([&] {
    std::this_thread::sleep_for(500ms);
    server_->stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto lost = within(30s, *server_, [&] { return key_exchange(std::move(*waiting)); });
  // Joined ahead of the assertions: returning with the thread still joinable would terminate the
  // program.
  killer.join();
  ASSERT_FALSE(lost);
  // Staying well under the 30 s limit shows that the loss of the server ended the wait. The half
  // second of delay is included.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_NE(lost.error().message().find("connection"), std::string::npos) << lost.error().message();
}

}  // namespace
}  // namespace kiv::wormhole

namespace kiv::wormhole {
namespace {

// A peer written against the bare mailbox, to send what no well-behaved
// client sends.
enum class Misbehaviour { kNone, kOtherCode, kNoPakeKey, kBadElement, kTampered, kReordered };

// Walks through the protocol by hand: claim the nameplate, open the mailbox, exchange "pake", then
// send sealed phases. Each misbehaviour departs at one step and is correct up to there, so the
// client's error can be put down to that step.
Result<void> raw_peer(const std::string& url, const Code& code, Misbehaviour how) {
  auto rendezvous = Rendezvous::connect(url, kSyncAppId);
  if (!rendezvous) return std::unexpected(rendezvous.error());
  Rendezvous& r = **rendezvous;
  auto mailbox = r.claim(code.nameplate());
  if (!mailbox) return std::unexpected(mailbox.error());
  if (auto opened = r.open(*mailbox); !opened) return opened;
  // Same nameplate, other words: the peer still lands in the client's mailbox but derives another
  // key.
  std::string password = how == Misbehaviour::kOtherCode
                             ? std::string(code.nameplate()) + "-other-words"
                             : code.text();
  Spake2 spake(password, kSyncAppId);
  std::string pake = json{{"pake_v1", to_hex(spake.message())}}.dump();
  if (how == Misbehaviour::kNoPakeKey) pake = R"({"pake": "00"})";
  // Tag and length are right, so only the check of the group element can refuse this message.
  if (how == Misbehaviour::kBadElement) pake = json{{"pake_v1", "53" + std::string(64, 'f')}}.dump();
  if (auto added = r.add("pake", as_bytes(pake)); !added) return added;
  // The client gives up on such a message, so there is no key to go on with. The peer closes as
  // "happy", which means that the "scary" expected in the server's record has to come from the
  // client.
  if (how == Misbehaviour::kNoPakeKey || how == Misbehaviour::kBadElement) return r.close("happy");

  auto theirs = r.receive("pake");
  if (!theirs) return std::unexpected(theirs.error());
  // Hex occurs twice: the mailbox body is hex around JSON text, and inside it pake_v1 is again hex
  // around the 33-byte message.
  auto body = from_hex(theirs->body);
  json their_pake = json::parse(body->begin(), body->end());
  auto key = spake.finish(*from_hex(their_pake["pake_v1"].get<std::string>()));
  if (!key) return std::unexpected(key.error());
  auto add_sealed = [&](std::string_view phase, std::string_view text, bool tamper = false) {
    // The key belongs to this peer's side and the phase, and the receiver derives it from the same
    // two; sealed under another phase's key, the message would not open. Flipping a bit in the
    // last byte spoils the authentication.
    Bytes sealed = seal(phase_key(*key, r.side(), phase), as_bytes(text));
    if (tamper) sealed.back() ^= 1;
    return r.add(phase, sealed);
  };
  // This is the first message under the session key and so confirms it. With another code, finish
  // has still succeeded, and it is here that the client finds it cannot open the body.
  if (auto added = add_sealed("version", R"({"app_versions": {}})"); !added) return added;
  if (how == Misbehaviour::kTampered) {
    if (auto added = add_sealed("0", "first", true); !added) return added;
  } else if (how == Misbehaviour::kReordered) {
    // Phase 1 comes before phase 0, then both are repeated with other texts. The client must
    // deliver "first" and "second": order follows the phase number, and the first message of a
    // phase wins.
    for (auto [phase, text] : {std::pair{"1", "second"}, {"0", "first"}, {"0", "again"}, {"1", "more"}}) {
      if (auto added = add_sealed(phase, text); !added) return added;
    }
  } else if (how == Misbehaviour::kNone) {
    if (auto added = add_sealed("0", "first"); !added) return added;
    if (auto added = add_sealed("1", "second"); !added) return added;
  }
  return r.close("happy");
}

// The outcome the server recorded for each closed mailbox, oldest first.
std::vector<std::string> mailbox_results(const fs::path& usage_db, size_t expected) {
  TempDir scratch;
  std::vector<std::string> rows;
  // The server may write its record a little after the close, so ask up to 100 times with 100 ms
  // between. If rows are still missing, the short list is returned and the caller's comparison
  // fails.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto query = ChildProcess::start(
        {"/usr/bin/python3", "-c",
         "import sqlite3, sys\n"
         "for (r,) in sqlite3.connect(sys.argv[1]).execute('select result from mailboxes order by rowid'):\n"
         "    print(r)\n",
         usage_db.string()},
        scratch.path(), "query");
    query->wait(20s);
    // Each query returns the table from the start, so rows of the previous attempt would otherwise
    // be counted twice.
    rows.clear();
    std::string out = query->out();
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      rows.push_back(out.substr(start, end - start));
    }
    if (rows.size() >= expected) break;
    std::this_thread::sleep_for(100ms);
  }
  return rows;
}

TEST(MisbehavingPeerTest, BadKeyExchangeOrCiphertextEndsScaryAndPhasesArriveInOrder) {
  struct Case {
    std::string name;
    Misbehaviour how;
    std::string error;  // empty: both messages arrive as "first", "second"
    std::string result;
  } cases[] = {
      {"honest", Misbehaviour::kNone, "", "happy"},
      {"reordered and duplicated phases", Misbehaviour::kReordered, "", "happy"},
      {"another code", Misbehaviour::kOtherCode, "key confirmation failed", "scary"},
      {"no pake_v1", Misbehaviour::kNoPakeKey, "no pake_v1", "scary"},
      {"bad group element", Misbehaviour::kBadElement, "not a valid group element", "scary"},
      {"tampered message", Misbehaviour::kTampered, "did not decrypt", "scary"},
  };
  TempDir dir;
  fs::path usage_db = dir.path() / "usage.sqlite";
  // One server serves all the cases, so its record grows by one row per case and is compared as a
  // whole each time.
  auto server = MailboxServer::start(dir.path(), {"--usage-db=" + usage_db.string()});
  ASSERT_TRUE(server);
  std::string url = server->url();
  AppConfig settings{kSyncAppId, url, json{{"v", 1}}};
  std::vector<std::string> expected_results;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = within(30s, *server, [&] { return create_mailbox(settings, 2); });
    ASSERT_TRUE(created) << created.error().message();
    Code code = created->code();
    // The client runs alongside the peer because key_exchange needs both. It returns at its first
    // error without calling close, so a "scary" outcome is reported by the client code itself.
    auto ours = std::async(std::launch::async, [&]() -> Result<std::vector<std::string>> {
      auto wormhole = key_exchange(std::move(*created));
      if (!wormhole) return std::unexpected(wormhole.error());
      std::vector<std::string> texts;
      for (int i = 0; i < 2; ++i) {
        auto message = wormhole->receive_json();
        if (!message) return std::unexpected(message.error());
        texts.push_back(*message);
      }
      if (auto closed = wormhole->close(); !closed) return std::unexpected(closed.error());
      return texts;
    });
    auto peer = within(30s, *server, [&] { return raw_peer(url, code, c.how); });
    // Fetched before the assertions, so that leaving the test early cannot block on a client that
    // is still waiting.
    auto result = finish(ours, 30s, *server);
    ASSERT_TRUE(peer) << peer.error().message();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, (std::vector<std::string>{"first", "second"}));
    } else {
      ASSERT_FALSE(result);
      std::string chain = result.error().message();
      // The wanted text may stand in a cause rather than in the outer message, so both are joined
      // before searching.
      for (const std::string& cause : result.error().causes()) chain += " / " + cause;
      EXPECT_NE(chain.find(c.error), std::string::npos) << chain;
    }
    expected_results.push_back(c.result);
    // Waiting for this case's row before the next case starts also keeps the rows in the order of
    // the cases.
    EXPECT_EQ(mailbox_results(usage_db, expected_results.size()), expected_results);
  }
}

}  // namespace
}  // namespace kiv::wormhole
