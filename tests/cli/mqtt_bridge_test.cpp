// mmfcast-cli bridge --mqtt: its URL, settings file and sequence numbers piece by piece, and
// bridges of two sessions through a real mosquitto that each test starts on 127.0.0.1 (skipped
// when mosquitto is not installed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/mqtt_settings.h"
#include "tests/support/child_process.h"
#include "tests/support/endpoints_linux.h"

namespace {

using namespace cli::mqtt;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

TEST(MqttSettings, UrlsAndSettingsFilesAreReadOrRefusedWithTheReason) {
  BrokerUrl url;
  ASSERT_EQ(parse_broker_url("mqtts://ann:p%40ss:word@broker.example:8884/lab/caf%C3%A9", url), "");
  EXPECT_TRUE(url.tls);
  EXPECT_EQ(url.host, "broker.example");
  EXPECT_EQ(url.port, 8884);
  EXPECT_EQ(url.username, "ann");
  EXPECT_EQ(url.password, "p@ss:word");
  EXPECT_EQ(url.topic, "lab/caf\xc3\xa9");
  ASSERT_EQ(parse_broker_url("mqtt://[::1]", url), "");
  EXPECT_EQ(url.host, "::1");
  EXPECT_EQ(url.port, 1883);
  EXPECT_FALSE(url.username);
  EXPECT_EQ(url.topic, "");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://host", "must start with mqtt://"},
      {"mqtt://", "names no host"},
      {"mqtt://host:", "a : but no port"},
      {"mqtt://host:70000", "not a number from 1 to 65535"},
      {"mqtt://host:12x", "not a number"},
      {"mqtt://host/a/#", "wildcard"},
      {"mqtt://host/a%2B", "wildcard"},
      {"mqtt://host/a/%2", "% that is not followed"},
      {"mqtt://u%zz@host", "% that is not followed"},
      {"mqtt://[::1/t", "has no ]"},
  };
  for (const auto& [given, said] : refused) {
    EXPECT_NE(parse_broker_url(given, url).find(said), std::string::npos) << given;
  }

  SettingsFile settings;
  ASSERT_EQ(parse_settings("# the lab's broker\n\n url = mqtt://lab \r\npassword= a = b\n"
                           "channel=Notes",
                           settings),
            "");
  EXPECT_EQ(settings.url, "mqtt://lab");
  EXPECT_EQ(settings.password, "a = b");
  EXPECT_EQ(settings.channel, "Notes");
  EXPECT_FALSE(settings.username);
  EXPECT_EQ(parse_settings("url = x\nport 1883\n", settings),
            "line 2: not of the form key = value");
  EXPECT_NE(parse_settings("\nhost = lab\n", settings).find("line 2: unknown key host"),
            std::string::npos);
}

TEST(MqttSettings, RepeatedAndOldSequenceNumbersAreDroppedAndGapsCounted) {
  OriginSequences sequences(2);
  std::uint64_t skipped = 99;
  EXPECT_TRUE(sequences.take("a", 5, skipped));
  EXPECT_EQ(skipped, 0u) << "the first heard from an origin";
  EXPECT_FALSE(sequences.take("a", 5, skipped)) << "a duplicate after a reconnect";
  EXPECT_FALSE(sequences.take("a", 4, skipped));
  EXPECT_TRUE(sequences.take("a", 9, skipped));
  EXPECT_EQ(skipped, 3u);
  EXPECT_TRUE(sequences.take("b", 1, skipped)) << "origins are apart";
  EXPECT_FALSE(sequences.take("a", 9, skipped));
  EXPECT_TRUE(sequences.take("c", 1, skipped));  // a third origin: the oldest, a, is forgotten
  EXPECT_TRUE(sequences.take("a", 9, skipped));

  EXPECT_EQ(parse_sequence("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "0", "-1", "1x", " 1", "18446744073709551616"}) {
    EXPECT_FALSE(parse_sequence(bad)) << bad;
  }
}

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

// A free TCP port on 127.0.0.1, as the system hands one out.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Two sessions (this test's and a second directory) and a mosquitto of this test's own.
class MqttBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kMosquitto, X_OK) != 0) GTEST_SKIP() << "needs mosquitto (" << kMosquitto << ")";
    dir_ = fs::path(session_.dir()).parent_path() /
           ("mqtt-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_));
    fs::create_directories(dir_);
    ::mkdir((dir_ / "session").c_str(), 0700);
    port_ = free_port();
    ASSERT_NE(port_, 0) << "no free port";
  }
  void TearDown() override {
    bridges_.clear();
    broker_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the broker (again) on the test's port, with these lines added to its configuration.
  void start_broker(const std::string& config = "allow_anonymous true\n") {
    // Run as root, mosquitto would become user mosquitto, who cannot read this test's files.
    const passwd* self = ::getpwuid(::geteuid());
    std::ofstream(dir_ / "mosquitto.conf")
        << "listener " << port_ << " 127.0.0.1\nset_tcp_nodelay true\n"
        << (self != nullptr ? "user " + std::string(self->pw_name) + "\n" : "") << config;
    broker_ = std::make_unique<ChildProcess>(
        kMosquitto, std::vector<std::string>{"-c", (dir_ / "mosquitto.conf").string()}, true);
    for (int i = 0; i < 1000 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(accepts(port_)) << "mosquitto did not start";
  }
  std::string url(const std::string& login = "") const {
    return "mqtt://" + login + "127.0.0.1:" + std::to_string(port_);
  }
  std::string there() const { return (dir_ / "session").string(); }

  std::unique_ptr<ChildProcess> cli(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(MMFCAST_CLI_PATH, args, true);
  }
  // A bridge of session `dir` (to the test's broker unless `extra` names one), returned once it
  // relays (its standard error merged).
  ChildProcess& bridge(const std::string& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"bridge", "--session-dir", dir};
    if (std::find(extra.begin(), extra.end(), "--mqtt") == extra.end()) {
      args.insert(args.end(), {"--mqtt", url()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    bridges_.push_back(cli(args));
    while (auto line = bridges_.back()->read_line()) {
      if (line->find("bridge: relaying") != std::string::npos) break;
      ADD_FAILURE() << *line;
    }
    return *bridges_.back();
  }
  std::unique_ptr<ChildProcess> listener(const std::string& dir) {
    const std::size_t before = testsupport::endpoint_sockets(dir).size();
    auto process = cli({"listen", "--timeout", "30", "--session-dir", dir});
    EXPECT_TRUE(testsupport::wait_for_endpoints(dir, before + 1));
    return process;
  }

  testsupport::ScopedSession session_;
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> broker_;
  std::vector<std::unique_ptr<ChildProcess>> bridges_;
  static inline int runs_ = 0;
};

// Each session sends kLines lines while the other does ($MMFCAST_MQTT_LINES sets another
// number): on each side every line of the other arrives once, in order, and none of its own
// comes back.
TEST_F(MqttBridge, TwoSessionsHearEachOthersLinesOnceInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_broker());
  int lines = testsupport::kSanitized ? 500 : 2000;
  if (const char* given = std::getenv("MMFCAST_MQTT_LINES"); given != nullptr) {
    lines = std::atoi(given);
  }
  bridge(session_.dir());
  bridge(there());
  auto here = listener(session_.dir());
  auto far = listener(there());
  // Each listener's lines are read while the lines go out: a listener whose output is not read
  // stops once its pipe is full, and holds up every send in its session.
  const auto collect = [](ChildProcess* side) {
    std::vector<std::string> lines;
    for (int ends = 0; ends < 2;) {
      const auto line = side->read_line(std::chrono::seconds(60));
      if (!line) break;
      ends += *line == "end" ? 1 : 0;
      lines.push_back(*line);
    }
    return lines;
  };
  auto heard_here = std::async(std::launch::async, collect, here.get());
  auto heard_far = std::async(std::launch::async, collect, far.get());
  auto from_here = cli({"send", "--session-dir", session_.dir(), "-"});
  auto from_there = cli({"send", "--session-dir", there(), "-"});
  for (int i = 1; i <= lines; ++i) {
    from_here->write_line("here " + std::to_string(i));
    from_there->write_line("there " + std::to_string(i));
  }
  from_here->close_stdin();
  from_there->close_stdin();
  EXPECT_EQ(from_here->wait(std::chrono::seconds(120)), 0);
  EXPECT_EQ(from_there->wait(std::chrono::seconds(120)), 0);
  EXPECT_EQ(cli({"send", "--session-dir", session_.dir(), "end"})->wait(), 0);
  EXPECT_EQ(cli({"send", "--session-dir", there(), "end"})->wait(), 0);

  for (const auto& [heard, own_prefix] :
       {std::pair{heard_here.get(), "here "}, std::pair{heard_far.get(), "there "}}) {
    int ends = 0;
    int own = 0;
    int last = 0;
    for (const std::string& line : heard) {
      if (line == "end") {
        ++ends;
      } else if (line.rfind(own_prefix, 0) == 0) {
        ++own;
      } else {
        const int number = std::stoi(line.substr(line.find(' ') + 1));
        ASSERT_EQ(number, last + 1) << "out of order or twice";
        last = number;
      }
    }
    EXPECT_EQ(ends, 2) << "lines missing: heard up to " << last;
    EXPECT_EQ(last, lines);
    EXPECT_EQ(own, lines) << "a line came back to the session it came from";
  }
}

// The broker is killed while lines go out and started again: no line arrives twice or out of
// order, and each one that never arrives has been said: to its sender (not reached) or by the
// receiving bridge (never arrived).
TEST_F(MqttBridge, BrokerKilledAndStartedAgainDoublesNothingAndSaysWhatWasLost) {
  ASSERT_NO_FATAL_FAILURE(start_broker());
  ChildProcess& sending = bridge(session_.dir());
  ChildProcess& receiving = bridge(there());
  auto far = listener(there());
  auto sender = cli({"send", "--session-dir", session_.dir(), "-"});
  const auto send_lines = [&](int first, int last) {
    for (int i = first; i <= last; ++i) sender->write_line(std::to_string(i));
  };
  send_lines(1, 100);
  std::vector<std::string> heard = far->lines_until("100");
  ASSERT_EQ(heard.size(), 100u);
  broker_->kill();
  broker_->wait();
  EXPECT_NE(sending.read_line().value_or("").find("lost the broker at"), std::string::npos);
  send_lines(101, 200);  // kept by the bridge, not reached for their senders
  ASSERT_NO_FATAL_FAILURE(start_broker());
  for (ChildProcess* bridge : {&sending, &receiving}) {
    for (;;) {
      const auto line = bridge->read_line(std::chrono::seconds(60));
      ASSERT_TRUE(line) << "the bridge did not connect again";
      if (line->find("connected to") != std::string::npos) break;
    }
  }
  send_lines(201, 300);
  sender->close_stdin();
  EXPECT_EQ(sender->wait(std::chrono::seconds(60)), 5) << "lines sent meanwhile not reached";
  std::set<int> not_reached;  // what the sender was told
  while (auto line = sender->read_line(std::chrono::seconds(1))) {
    if (line->find("not reached") != std::string::npos) {
      not_reached.insert(std::stoi(line->substr(line->find("line ") + 5)));
    }
  }
  EXPECT_FALSE(not_reached.empty());
  for (const auto& line : far->lines_until("300")) heard.push_back(line);
  int last = 0;
  int missed = 0;
  for (const auto& line : heard) {
    const int number = std::stoi(line);
    EXPECT_GT(number, last) << "twice or out of order";
    for (int missing = last + 1; missing < number; ++missing, ++missed) {
      EXPECT_TRUE(not_reached.count(missing) != 0) << "line " << missing << " lost unsaid";
    }
    last = number;
  }
  EXPECT_EQ(last, 300);
  // The receiving bridge counts the lines it missed too (lines kept while the broker was away
  // and published before the receiver had subscribed again).
  int said_missed = 0;
  while (auto line = receiving.read_line(std::chrono::milliseconds(missed > 0 ? 5000 : 200))) {
    if (line->find("never arrived") != std::string::npos) {
      said_missed += std::stoi(line->substr(line->find("bridge: ") + 8));
    }
    if (said_missed >= missed) break;
  }
  EXPECT_EQ(said_missed, missed);
}

// Other MQTT clients share the topic: what mosquitto_pub publishes arrives in the session as
// it is, a line of the session is what mosquitto_sub prints, and a payload that is not UTF-8
// is refused with the reason.
TEST_F(MqttBridge, MosquittoClientsExchangeLinesWithASession) {
  if (::access("/usr/bin/mosquitto_pub", X_OK) != 0) GTEST_SKIP() << "needs mosquitto-clients";
  ASSERT_NO_FATAL_FAILURE(start_broker());
  ChildProcess& bridged = bridge(session_.dir(), {"--channel", "Notes"});
  const std::string port = std::to_string(port_);
  auto sub = std::make_unique<ChildProcess>(
      "/usr/bin/mosquitto_sub",
      std::vector<std::string>{"-p", port, "-t", "mmfcast/Notes", "-V", "5", "-F", "%p|%P"}, true);
  auto here =
      cli({"listen", "--session-dir", session_.dir(), "--channel", "Notes", "--count", "3"});
  ASSERT_TRUE(testsupport::wait_for_endpoints(session_.dir(), 2));
  // Published with MQTT 5 and these user properties (name, value, ...).
  const auto publish = [&](const std::string& payload,
                           const std::vector<std::string>& properties = {}) {
    std::vector<std::string> args = {"-p", port, "-t", "mmfcast/Notes", "-q", "1", "-V", "5"};
    for (std::size_t i = 0; i + 1 < properties.size(); i += 2) {
      args.insert(args.end(), {"-D", "publish", "user-property", properties[i], properties[i + 1]});
    }
    args.insert(args.end(), {"-m", payload});
    return ChildProcess("/usr/bin/mosquitto_pub", args, true).wait();
  };
  EXPECT_EQ(publish("caf\xc3\xa9 from mosquitto_pub"), 0);
  EXPECT_EQ(here->read_line(), "caf\xc3\xa9 from mosquitto_pub");
  EXPECT_EQ(sub->read_line(), "caf\xc3\xa9 from mosquitto_pub|");
  EXPECT_EQ(cli({"send", "--session-dir", session_.dir(), "--channel", "Notes", "from a session"})
                ->wait(),
            0);
  const std::string relayed = sub->read_line().value_or("");
  EXPECT_EQ(relayed.substr(0, relayed.find('|')), "from a session");
  EXPECT_NE(relayed.find("origin:"), std::string::npos) << relayed;
  EXPECT_NE(relayed.find("seq:1"), std::string::npos) << relayed;
  EXPECT_EQ(publish("bad \xff"), 0);
  EXPECT_NE(
      bridged.read_line().value_or("").find("not relayed: byte 0xFF at offset 4 is not UTF-8"),
      std::string::npos);
  // A sequence number that is not positive, or an origin without one, is refused and said.
  for (const std::vector<std::string>& properties :
       {std::vector<std::string>{"origin", "abc", "seq", "0"}, {"origin", "abc"}}) {
    EXPECT_EQ(publish("malformed", properties), 0);
    EXPECT_NE(bridged.read_line().value_or("").find("origin and seq properties are malformed"),
              std::string::npos);
  }
  EXPECT_EQ(publish("last"), 0);
  EXPECT_EQ(here->read_line(), "from a session");
  EXPECT_EQ(here->read_line(), "last") << "the malformed ones were not relayed";
}

// The broker's refusals are said with its reason: a login (exit 11), a TLS handshake with a
// broker whose certificate is not trusted (exit 11), a line the user may not publish (its sender
// is told, exit 5); and a second bridge for one session and channel ends too.
TEST_F(MqttBridge, RefusalsAndASecondBridgeAreSaidWithTheReason) {
  const fs::path cert = dir_ / "cert.pem";
  const fs::path key = dir_ / "key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                         "-keyout " +
                         key.string() + " -out " + cert.string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ofstream(dir_ / "passwords") << "";
  for (const char* login : {"ann right", "bob right"}) {
    ASSERT_EQ(std::system(("mosquitto_passwd -b " + (dir_ / "passwords").string() + " " + login +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  // bob may read the topics, not publish to them.
  std::ofstream(dir_ / "acl") << "user ann\ntopic readwrite mmfcast/#\nuser bob\ntopic read "
                                 "mmfcast/#\n";
  const int tls_port = free_port();
  ASSERT_NO_FATAL_FAILURE(start_broker(
      "allow_anonymous false\npassword_file " + (dir_ / "passwords").string() + "\nacl_file " +
      (dir_ / "acl").string() + "\nlistener " + std::to_string(tls_port) + " 127.0.0.1\ncertfile " +
      cert.string() + "\nkeyfile " + key.string() + "\n"));
  for (int i = 0; i < 1000 && !accepts(tls_port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto wrong = cli({"bridge", "--mqtt", url("ann:wrong@"), "--session-dir", session_.dir()});
  std::string said = wrong->read_line().value_or("");
  EXPECT_NE(said.find("refused the login: Not authorized"), std::string::npos) << said;
  EXPECT_EQ(wrong->wait(), 11);

  // The system's CAs do not vouch for the broker's own certificate.
  const std::string tls_url = "mqtts://ann:right@127.0.0.1:" + std::to_string(tls_port);
  auto untrusted = cli({"bridge", "--mqtt", tls_url, "--session-dir", session_.dir()});
  said = untrusted->read_line().value_or("");
  EXPECT_NE(said.find("the TLS handshake with mqtts://127.0.0.1:"), std::string::npos) << said;
  EXPECT_NE(said.find("certificate verify failed"), std::string::npos) << said;
  EXPECT_EQ(untrusted->wait(), 11);

  // With it as --cafile, a line goes through TLS to the broker and a second bridge is refused.
  bridge(session_.dir(), {"--mqtt", tls_url, "--cafile", cert.string()});
  auto second = cli({"bridge", "--mqtt", url("ann:right@"), "--session-dir", session_.dir()});
  EXPECT_NE(second->read_line().value_or("").find("another bridge to a broker relays channel"),
            std::string::npos);
  EXPECT_EQ(second->wait(), 11);
  bridge(there(), {"--mqtt", url("bob:right@")});
  auto far = listener(there());
  EXPECT_EQ(cli({"send", "--session-dir", session_.dir(), "over TLS"})->wait(), 0);
  EXPECT_EQ(far->read_line(), "over TLS");

  auto refused = cli({"send", "--session-dir", there(), "not allowed"});
  said = refused->read_line().value_or("");
  EXPECT_EQ(refused->wait(), 5);
  EXPECT_NE(said.find("copies not reached: the bridge to mqtt://"), std::string::npos) << said;
  EXPECT_NE(said.find("the broker refused it: Not authorized"), std::string::npos) << said;

  ::kill(bridges_.front()->pid(), SIGTERM);
  EXPECT_EQ(bridges_.front()->wait(), 143);
  EXPECT_FALSE(bridges_.front()->killed_by_signal()) << "it leaves the broker and ends itself";
}

// Without a usable libmosquitto the bridge names the library and the loader's reason, and ends
// as a bridge that cannot start: here a file that is no library, then a library without its
// functions, found first through LD_LIBRARY_PATH.
TEST(MqttBridgeLibrary, AMissingOrForeignLibraryIsSaidWithTheReason) {
  const testsupport::ScopedSession session;
  const fs::path dir =
      fs::path(session.dir()).parent_path() / ("mqtt-library-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path library = dir / "libmosquitto.so.1";
  std::ofstream(library) << "not a shared library\n";
  const auto bridge = [&] {
    return std::make_unique<ChildProcess>(
        "/usr/bin/env",
        std::vector<std::string>{"LD_LIBRARY_PATH=" + dir.string(), MMFCAST_CLI_PATH, "bridge",
                                 "--mqtt", "mqtt://127.0.0.1:1", "--session-dir", session.dir()},
        true);
  };
  auto unloadable = bridge();
  std::string said = unloadable->read_line().value_or("");
  EXPECT_NE(said.find("bridge: cannot load libmosquitto.so.1 (package libmosquitto1): " +
                      library.string() + ": "),
            std::string::npos)
      << said;
  EXPECT_EQ(unloadable->wait(), 11);

  fs::remove(library);
  fs::create_symlink(MMFCAST_FOREIGN_LIBRARY, library);
  auto foreign = bridge();
  said = foreign->read_line().value_or("");
  EXPECT_NE(said.find("libmosquitto.so.1 has no mosquitto_"), std::string::npos) << said;
  EXPECT_NE(said.find("undefined symbol"), std::string::npos) << said;
  EXPECT_EQ(foreign->wait(), 11);
  fs::remove_all(dir);
}

}  // namespace
