// The connection layer over loopback sockets, with an echoing protocol.
#include "net.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fed-connection.h"
#include "loopback-server.h"
#include "open-descriptors.h"
#include "own-network.h"
#include "px.h"
#include "text-lines.h"

namespace {

// The protocol of these tests: "ERR text" is answered with net_err(text),
// every other line is echoed with net_send. Records what it was called with.
struct Echo {
  std::vector<std::string> lines;
  int connects = 0;
  int closes = 0;
  net_client *last = nullptr;
};
Echo *echo;

void EchoConnect(net_client *client) {
  echo->connects++;
  echo->last = client;
}
void EchoRead(net_client *client, const char *line) {
  echo->lines.push_back(line);
  if (strncmp(line, "ERR ", 4) == 0) {
    net_err(client, line + 4);
  } else {
    net_send(client, line);
  }
}
void EchoClose(net_client *client) {
  echo->closes++;
  if (echo->last == client) echo->last = nullptr;
}

// Makes the connection layer speak the echo protocol, recording into `echoed`.
void SpeakEcho(Echo *echoed) {
  echo = echoed;
  netcb_on_connect = EchoConnect;
  netcb_on_read = EchoRead;
  netcb_on_close = EchoClose;
}

// Makes the server's side of a connection take little output at a time, so
// that replies pile up in the connection layer instead of the kernel.
void ShrinkSendBuffer(net_client *peer) {
  const int small = 4096;
  setsockopt(peer->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
}

class NetTest : public ::testing::Test {
 protected:
  explicit NetTest(const net_bounds &bounds = net_default_bounds(),
                   const char *address = "127.0.0.1")
      : server_(1, bounds, address) {
    SpeakEcho(&echo_);
  }
  ~NetTest() override {
    // Every connection a test opened must be released by the server.
    EXPECT_TRUE(server_.RunUntil([&] { return echo_.closes == echo_.connects; }));
    echo = nullptr;
  }

  // Streams `requests` from `client` while it reads slowly and the server's
  // side takes little output at a time, so that replies pile up in the server;
  // the client ends its sending side after the last byte if `end_sending`.
  // True once the server has closed the connection.
  bool StreamToSlowReader(LoopbackClient *client, const std::string &requests, bool end_sending) {
    client->ReadSlowly(1024);
    if (!server_.RunUntil([&] { return echo_.last != nullptr; })) return false;
    ShrinkSendBuffer(echo_.last);
    size_t sent = 0;
    return server_.RunUntil([&] {
      if (sent < requests.size()) {
        sent += client->SendSome(requests.data() + sent, requests.size() - sent);
        if (sent == requests.size() && end_sending) client->ShutdownSending();
      }
      return client->Closed();
    });
  }

  Echo echo_;
  LoopbackServer server_;
};

struct FramingCase {
  const char *name;
  std::string input;
  std::vector<std::string> lines;  // Handed to the protocol, in order.
  std::string reply;
  bool closes;  // The server ends the connection after the reply.
};
void PrintTo(const FramingCase &c, std::ostream *os) {
  *os << c.name;
}

class NetFramingTest : public NetTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(NetFramingTest, LinesAndReplies) {
  const FramingCase &c = GetParam();
  LoopbackClient client(server_);
  client.Send(c.input);
  if (c.closes) {
    ASSERT_TRUE(server_.RunUntil([&] { return client.Closed(); }));
    EXPECT_EQ(0, client.close_error()) << strerror(client.close_error());
  } else {
    ASSERT_TRUE(server_.RunUntil([&] { return client.Received(c.reply.size()); }));
    EXPECT_FALSE(client.Closed());
  }
  EXPECT_EQ(c.reply, client.received());
  EXPECT_EQ(c.lines, echo_.lines);
}

const std::string kLongest(NET_LINE_MAX, 'a');
const std::string kTooLong(NET_LINE_MAX + 1, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, NetFramingTest,
    ::testing::Values(
        FramingCase{"LongestLine", kLongest + "\n", {kLongest}, kLongest + "\n", false},
        FramingCase{"LineOneTooLong", kTooLong + "\nHELP\n", {}, "ERROR: Line to long\n", true},
        FramingCase{"NoLineFeedYetTooLong", kTooLong + "bbbb", {}, "ERROR: Line to long\n", true},
        // A carriage return ending a line is part of its end, as telnet
        // sends it; one inside a line, or alone, stays.
        FramingCase{"CarriageReturnEndsALine", "SIZE\r\n", {"SIZE"}, "SIZE\n", false},
        FramingCase{"CarriageReturnsBeforeTheLastStay",
                    "SIZE\r\r\nA\rB\n\r\n",
                    {"SIZE\r", "A\rB", ""},
                    "SIZE\r\nA\rB\n\n",
                    false},
        FramingCase{
            "TwoLinesOneSegment", "HELP\nSTATS\n", {"HELP", "STATS"}, "HELP\nSTATS\n", false},
        FramingCase{"EmptyLine", "\n", {""}, "\n", false},
        FramingCase{"LinesAfterErrorAnswered",
                    "ERR first\nlater\nERR second\n",
                    {"ERR first", "later", "ERR second"},
                    "ERROR: first\nlater\nERROR: second\n",
                    true},
        FramingCase{"LineAfterTooLongNotRead",
                    "x\n" + kTooLong + "\ny\n",
                    {"x"},
                    "x\nERROR: Line to long\n",
                    true}),
    [](const ::testing::TestParamInfo<FramingCase> &info) { return info.param.name; });

TEST_F(NetTest, PartialLineWaitsForItsLineFeed) {
  LoopbackClient client(server_);
  client.Send("HEL");
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.last && echo_.last->kept_len == 3; }));
  EXPECT_TRUE(echo_.lines.empty());
  client.Send("P\n");
  ASSERT_TRUE(server_.RunUntil([&] { return client.Received(5); }));
  EXPECT_EQ(std::vector<std::string>{"HELP"}, echo_.lines);
}

TEST_F(NetTest, PartialLineDroppedWhenPeerCloses) {
  LoopbackClient client(server_);
  client.Send("HELP\nSTA");
  ASSERT_TRUE(server_.RunUntil([&] { return client.Received(5); }));
  client.Close();
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.closes == 1; }));
  EXPECT_EQ(std::vector<std::string>{"HELP"}, echo_.lines);
}

// A line of 20 kB without a line feed, twice the input high-water mark:
// answered at once instead of holding the connection forever. Most of the line
// is still unread when the reply goes out; whether the reply and an end of
// file reach the peer, or a reset, must not depend on timing, so it runs
// again and again.
TEST_F(NetTest, LineBeyondInputHighWaterIsRefused) {
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    LoopbackClient client(server_);
    client.Send(std::string(20 * 1024, 'c'));
    ASSERT_TRUE(server_.RunUntil([&] { return client.Closed(); }));
    EXPECT_EQ("ERROR: Line to long\n", client.received());
    EXPECT_EQ(0, client.close_error()) << strerror(client.close_error());
  }
  EXPECT_TRUE(echo_.lines.empty());
}

// The protocol of the tests that read one connection straight from a socket
// pair (FedConnection), so that what each read brings, and where its loop's
// input buffer ends in the stream, is the test's choice: it records every
// line and answers those that begin with 'R' with the line itself.
std::vector<std::string> fed_lines;
void FedRead(net_client *client, const char *line) {
  fed_lines.emplace_back(line);
  if (line[0] == 'R') net_send(client, line);
}
// Has the connections fed from now on speak that protocol.
void UseFedProtocol() {
  fed_lines.clear();
  netcb_on_loop = nullptr;
  netcb_on_connect = nullptr;
  netcb_on_read = FedRead;
  netcb_on_records = nullptr;
  netcb_on_close = nullptr;
}
// Writes `bytes` for the connection and has it read them, as far as it will.
void FeedAll(FedConnection *fed, const std::string &bytes) {
  fed->Write(bytes);
  fed->ReadAll();
}

// Lines of `length` bytes each, the last one shorter as needed, `bytes` bytes
// in all with their line feeds.
std::string Filler(size_t bytes, size_t length = 1000) {
  std::string filler;
  while (filler.size() < bytes) {
    filler += std::string(std::min(length, bytes - filler.size() - 1), 'f') + "\n";
  }
  return filler;
}

// The longest line, and one too long, cut at every byte: by the end of the
// loop's input buffer behind a read that fills it, or between two reads, the
// second bringing more than the buffer holds. The longest is handed over
// whole; the one too long is refused once its NET_LINE_MAX + 1st byte is in.
TEST(NetFedTest, LineCutAtEveryByteByTheBufferEndOrBetweenReads) {
  for (const std::string &line : {kLongest, kTooLong}) {
    const bool too_long = line.size() > NET_LINE_MAX;
    for (const bool two_reads : {false, true}) {
      for (size_t cut = 0; cut <= line.size(); cut++) {
        SCOPED_TRACE(std::string(too_long ? "too long" : "longest") +
                     (two_reads ? ", two reads" : ", buffer end") + ", cut at " +
                     std::to_string(cut));
        UseFedProtocol();
        FedConnection fed;
        const std::string before = Filler(NET_INPUT_HIGH_WATER - cut - (two_reads ? 4096 : 0));
        const std::string after = Filler(two_reads ? NET_INPUT_HIGH_WATER : 10);
        if (two_reads) {
          FeedAll(&fed, before + line.substr(0, cut));
          EXPECT_EQ(cut <= NET_LINE_MAX ? cut : 0, fed.client().kept_len);
          EXPECT_EQ(cut > NET_LINE_MAX, net_is_closing(&fed.client()));
          FeedAll(&fed, line.substr(cut) + "\n" + after);
        } else {
          FeedAll(&fed, before + line + "\n" + after);
        }
        EXPECT_EQ(LinesOf(too_long ? before : before + line + "\n" + after), fed_lines);
        EXPECT_EQ(too_long ? "ERROR: Line to long\n" : "", fed.TakeReplies());
        EXPECT_EQ(too_long, net_is_closing(&fed.client()));
        EXPECT_EQ(0u, fed.client().kept_len);
      }
    }
  }
}

// A read that brings more replies than the output takes pauses the connection
// with the rest of the read held back, more than a partial line; as its
// output drains, every line is handed over in order, and every reply sent.
TEST(NetFedTest, LinesHeldBackByAPauseAreHandedOverInOrder) {
  UseFedProtocol();
  FedConnection fed;
  std::string stream;
  while (stream.size() < 2 * NET_INPUT_HIGH_WATER) stream += "R" + std::string(998, 'r') + "\n";
  FeedAll(&fed, stream);
  ASSERT_TRUE(net_is_held(&fed.client()));
  EXPECT_GT(fed.client().kept_len, static_cast<size_t>(NET_LINE_MAX));
  EXPECT_LE(fed.client().kept_size, static_cast<size_t>(NET_INPUT_HIGH_WATER));
  std::string replies;
  for (int round = 0; round < 100 && replies.size() < stream.size(); round++) {
    replies += fed.TakeReplies();
    fed.ReadAll();
  }
  EXPECT_EQ(stream, replies);
  EXPECT_EQ(LinesOf(stream), fed_lines);
  EXPECT_FALSE(net_is_held(&fed.client()));
}

// A connection with more input waiting than a wake-up's share gets
// NET_INPUT_PER_WAKE bytes of it, so that the other connections of its loop
// have their turn, and the rest at its next wake-ups.
TEST(NetFedTest, AWakeUpReadsAtMostItsShare) {
  UseFedProtocol();
  FedConnection fed;
  const std::string flood = Filler(NET_INPUT_PER_WAKE + 64 * 1024, 100);
  fed.Write(flood);
  ASSERT_EQ(static_cast<int>(flood.size()), fed.Unread());
  fed.Wake();
  EXPECT_EQ(static_cast<int>(flood.size()) - NET_INPUT_PER_WAKE, fed.Unread());
  fed.ReadAll();
  EXPECT_EQ(LinesOf(flood), fed_lines);
}

// A client that has sent everything ends its sending side, as nc does, and
// reads on: its end of file arrives while replies still wait to go out, more
// than the socket buffers hold, and with the output over its bound on the way.
struct HalfCloseCase {
  const char *name;
  int lines;
};
void PrintTo(const HalfCloseCase &c, std::ostream *os) {
  *os << c.name;
}

class NetHalfCloseTest : public NetTest, public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(NetHalfCloseTest, EveryReplyThenEndOfFile) {
  std::string requests;
  for (int i = 0; i < GetParam().lines; i++) {
    requests += "a reply for a half-closed client " + std::to_string(i) + "\n";
  }
  LoopbackClient client(server_, 4096);
  ASSERT_TRUE(StreamToSlowReader(&client, requests, true));
  EXPECT_EQ(requests, client.received());
  EXPECT_EQ(0, client.close_error()) << strerror(client.close_error());
}

INSTANTIATE_TEST_SUITE_P(Cases, NetHalfCloseTest,
                         ::testing::Values(HalfCloseCase{"UnderTheOutputBound", 1000},
                                           HalfCloseCase{"PausedOnTheWay", 20000}),
                         [](const ::testing::TestParamInfo<HalfCloseCase> &info) {
                           return info.param.name;
                         });

// A client pipelines long lines, a bad one, and more lines, and reads slowly
// (a small receive buffer): it gets every reply to the lines before the bad
// one, the error, replies to lines that had arrived behind it, and an end of
// file, never a reset; whether or not it ends its sending side.
class NetPipelinedErrorTest : public NetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NetPipelinedErrorTest, EarlierRepliesErrorThenEndOfFile) {
  const bool half_closes = GetParam();
  std::string before, after;
  for (int i = 0; i < 3000; i++) before += std::string(100, 'h') + std::to_string(i) + "\n";
  for (int i = 0; i < 5000; i++) after += "after " + std::to_string(i) + "\n";
  const std::string requests = before + "ERR bad line\n" + after;
  LoopbackClient client(server_, 4096);
  ASSERT_TRUE(StreamToSlowReader(&client, requests, half_closes));
  ASSERT_EQ(0, client.close_error()) << strerror(client.close_error());
  const std::string expected = before + "ERROR: bad line\n";
  const std::string &got = client.received();
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(expected, got.substr(0, expected.size()));
  const std::string rest = got.substr(expected.size());
  EXPECT_EQ(after.substr(0, rest.size()), rest);
  EXPECT_TRUE(rest.empty() || rest.back() == '\n');
}

INSTANTIATE_TEST_SUITE_P(Cases, NetPipelinedErrorTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "ClientEndsSending" : "ClientKeepsSocketOpen";
                         });

// A client that ends its sending side and never reads holds replies the
// kernel cannot take; it is released once nothing has gone out for
// NET_DRAIN_TIMEOUT_MS.
TEST_F(NetTest, HalfClosedPeerThatNeverReadsIsReleased) {
  LoopbackClient client(server_, 4096);
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.last != nullptr; }));
  ShrinkSendBuffer(echo_.last);
  std::string requests;
  // Far more than the socket buffers hold, less than pauses the client.
  for (int i = 0; i < 1500; i++) requests += "a reply nobody reads " + std::to_string(i) + "\n";
  ASSERT_LT(requests.size(), static_cast<size_t>(NET_OUTPUT_LIMIT));
  client.Send(requests);
  client.ShutdownSending();
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.closes == 1; }, 2 * NET_DRAIN_TIMEOUT_MS));
  EXPECT_EQ(1500u, echo_.lines.size());
}

// Once its error reply is written, the server shuts its sending side and
// lingers, throwing the peer's input away; the peer reads the reply and an
// end of file meanwhile. The linger ends with the peer's end of file or
// reset, after NET_LINGER_BYTES of input, or after NET_LINGER_MS.
enum class PeerAfterReply { kEndsSending, kResets, kKeepsSending, kStaysSilent };
struct LingerCase {
  const char *name;
  PeerAfterReply peer;
  int patience_ms;  // The release must come within this.
};
void PrintTo(const LingerCase &c, std::ostream *os) {
  *os << c.name;
}

class NetLingerTest : public NetTest, public ::testing::WithParamInterface<LingerCase> {};

TEST_P(NetLingerTest, EndsWhenThePeerDoes) {
  const LingerCase &c = GetParam();
  LoopbackClient client(server_);
  client.Send("ERR bad line\n");
  ASSERT_TRUE(server_.RunUntil([&] { return client.Closed(); }));
  EXPECT_EQ("ERROR: bad line\n", client.received());
  EXPECT_EQ(0, client.close_error()) << strerror(client.close_error());
  EXPECT_EQ(0, echo_.closes);

  const std::string filler(64 * 1024, 'f');
  size_t sent = 0;
  if (c.peer == PeerAfterReply::kEndsSending) client.ShutdownSending();
  if (c.peer == PeerAfterReply::kResets) client.Reset();
  ASSERT_TRUE(server_.RunUntil(
      [&] {
        if (c.peer == PeerAfterReply::kKeepsSending && echo_.closes == 0) {
          sent += client.SendSome(filler.data(), filler.size());
        }
        return echo_.closes == 1;
      },
      c.patience_ms));
  if (c.peer == PeerAfterReply::kKeepsSending) {
    EXPECT_GE(sent, static_cast<size_t>(NET_LINGER_BYTES));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetLingerTest,
    ::testing::Values(
        LingerCase{"PeerEndsSending", PeerAfterReply::kEndsSending, NET_LINGER_MS / 2},
        LingerCase{"PeerResets", PeerAfterReply::kResets, NET_LINGER_MS / 2},
        LingerCase{"PeerKeepsSending", PeerAfterReply::kKeepsSending, NET_LINGER_MS / 2},
        LingerCase{"PeerStaysSilent", PeerAfterReply::kStaysSilent, 2 * NET_LINGER_MS}),
    [](const ::testing::TestParamInfo<LingerCase> &info) { return info.param.name; });

// Connections that wait in the listen queue are taken NET_ACCEPT_BATCH at a
// time, one batch per wake-up of the listening socket.
TEST_F(NetTest, AcceptsABatchPerWakeUp) {
  constexpr int kWaiting = NET_ACCEPT_BATCH + NET_ACCEPT_BATCH / 2;
  std::vector<std::unique_ptr<LoopbackClient>> waiting;
  for (int i = 0; i < kWaiting; i++) waiting.push_back(std::make_unique<LoopbackClient>(server_));
  event_base_loop(server_.base(), EVLOOP_ONCE);
  EXPECT_EQ(NET_ACCEPT_BATCH, echo_.connects);
  event_base_loop(server_.base(), EVLOOP_ONCE);
  EXPECT_EQ(kWaiting, echo_.connects);
}

// Idle connections from 127.0.0.1 held by a child process, so that their
// client ends take none of this process's descriptors; they close when the
// holder is destroyed (or the test process dies).
class IdleConnections {
 public:
  IdleConnections(uint16_t port, int count) {
    int release[2];
    EXPECT_EQ(0, pipe(release)) << strerror(errno);
    pid_ = fork();
    if (pid_ == 0) {
      close(release[1]);
      std::vector<int> fds;
      for (int i = 0; i < count; i++) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        fds.push_back(socket(AF_INET, SOCK_STREAM, 0));
        if (connect(fds.back(), reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) _exit(1);
      }
      char byte;
      // Returns when the parent closes its end.
      (void)!read(release[0], &byte, 1);
      _exit(0);
    }
    EXPECT_GT(pid_, 0) << strerror(errno);
    close(release[0]);
    release_ = release[1];
  }
  ~IdleConnections() {
    close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  IdleConnections(const IdleConnections &) = delete;
  IdleConnections &operator=(const IdleConnections &) = delete;

 private:
  pid_t pid_;
  int release_;
};

// One address holding its bound of idle connections locks out neither other
// addresses nor, once its connections close, itself; its next newcomer
// meanwhile reads the refusal and an end of file, and never reaches the
// protocol.
TEST_F(NetTest, AddressAtItsBoundIsRefusedOthersAreServed) {
  auto idle = std::make_unique<IdleConnections>(server_.port(), NET_MAX_PER_ADDRESS);
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.connects == NET_MAX_PER_ADDRESS; }));

  LoopbackClient other(server_, 0, INADDR_LOOPBACK + 1);
  other.Send("from 127.0.0.2\n");
  ASSERT_TRUE(server_.RunUntil([&] { return other.Received(15); }));
  EXPECT_EQ("from 127.0.0.2\n", other.received());

  LoopbackClient refused(server_);
  ASSERT_TRUE(server_.RunUntil([&] { return refused.Closed(); }));
  EXPECT_EQ("ERROR: Too many connections\n", refused.received());
  EXPECT_EQ(0, refused.close_error()) << strerror(refused.close_error());
  EXPECT_EQ(NET_MAX_PER_ADDRESS + 1, echo_.connects);

  idle.reset();
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.closes == NET_MAX_PER_ADDRESS; }));
  LoopbackClient again(server_);
  again.Send("again\n");
  ASSERT_TRUE(server_.RunUntil([&] { return again.Received(6); }));
  EXPECT_EQ("again\n", again.received());
}

// The protocol of the tests with several loops, whose callbacks run on the
// loops' threads: every line is echoed. It records which loop opened each
// connection, and whether any callback of a connection ran on another
// thread than the one that opened it.
struct Tally {
  std::mutex mutex;
  std::map<const net_client *, std::thread::id> thread_of;
  std::map<unsigned, int> opened;  // By loop.
  std::map<unsigned, std::thread::id> loop_thread;
  int closes = 0;
  bool wrong_thread = false;

  int total_opened() {
    std::lock_guard<std::mutex> lock(mutex);
    int total = 0;
    for (const auto &loop : opened) total += loop.second;
    return total;
  }
  int total_closed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closes;
  }
};
Tally *tally;

void TallyConnect(net_client *client) {
  std::lock_guard<std::mutex> lock(tally->mutex);
  tally->thread_of[client] = std::this_thread::get_id();
  tally->opened[client->loop->index]++;
  auto known = tally->loop_thread.emplace(client->loop->index, std::this_thread::get_id());
  tally->wrong_thread |= known.first->second != std::this_thread::get_id();
}
void TallyRead(net_client *client, const char *line) {
  {
    std::lock_guard<std::mutex> lock(tally->mutex);
    tally->wrong_thread |= tally->thread_of.at(client) != std::this_thread::get_id();
  }
  net_send(client, line);
}
void TallyClose(net_client *client) {
  std::lock_guard<std::mutex> lock(tally->mutex);
  tally->wrong_thread |= tally->thread_of.at(client) != std::this_thread::get_id();
  tally->thread_of.erase(client);
  tally->closes++;
}

// A server of kLoops loops, the first stepped by the test's thread.
class NetLoopsTest : public ::testing::Test {
 protected:
  static constexpr int kLoops = 3;

  NetLoopsTest() : server_(kLoops) {
    tally = &tally_;
    netcb_on_connect = TallyConnect;
    netcb_on_read = TallyRead;
    netcb_on_close = TallyClose;
  }
  ~NetLoopsTest() override {
    EXPECT_TRUE(server_.RunUntil([&] { return tally_.total_closed() == tally_.total_opened(); }));
    EXPECT_FALSE(tally_.wrong_thread);
    tally = nullptr;
  }

  Tally tally_;
  LoopbackServer server_;
};

// Newcomers go to the loop serving the fewest, each served wholly by its
// loop's thread; each loop has a thread of its own.
TEST_F(NetLoopsTest, SpreadsConnectionsEvenly) {
  constexpr int kPerLoop = 4;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < kLoops * kPerLoop; i++) {
    clients.push_back(std::make_unique<LoopbackClient>(server_));
    clients.back()->Send("line " + std::to_string(i) + "\nand " + std::to_string(i) + "\n");
  }
  for (size_t i = 0; i < clients.size(); i++) {
    const std::string reply = "line " + std::to_string(i) + "\nand " + std::to_string(i) + "\n";
    ASSERT_TRUE(server_.RunUntil([&] { return clients[i]->Received(reply.size()); }));
    EXPECT_EQ(reply, clients[i]->received());
  }
  std::lock_guard<std::mutex> lock(tally_.mutex);
  EXPECT_EQ((std::map<unsigned, int>{{0, kPerLoop}, {1, kPerLoop}, {2, kPerLoop}}), tally_.opened);
  std::set<std::thread::id> threads;
  for (const auto &loop : tally_.loop_thread) threads.insert(loop.second);
  EXPECT_EQ(static_cast<size_t>(kLoops), threads.size());
  EXPECT_EQ(std::this_thread::get_id(), tally_.loop_thread.at(0));
}

// The bound per address counts the connections of all loops together: with
// its bound of idle connections spread over the loops, the next one from the
// same address is refused, and others are served.
TEST_F(NetLoopsTest, TheBoundPerAddressHoldsOverAllLoops) {
  IdleConnections idle(server_.port(), NET_MAX_PER_ADDRESS);
  ASSERT_TRUE(server_.RunUntil([&] { return tally_.total_opened() == NET_MAX_PER_ADDRESS; }));
  {
    std::lock_guard<std::mutex> lock(tally_.mutex);
    for (const auto &loop : tally_.opened) EXPECT_GE(loop.second, NET_MAX_PER_ADDRESS / kLoops);
  }
  LoopbackClient refused(server_);
  ASSERT_TRUE(server_.RunUntil([&] { return refused.Closed(); }));
  EXPECT_EQ("ERROR: Too many connections\n", refused.received());
  LoopbackClient other(server_, 0, INADDR_LOOPBACK + 1);
  other.Send("from 127.0.0.2\n");
  ASSERT_TRUE(server_.RunUntil([&] { return other.Received(15); }));
  EXPECT_EQ("from 127.0.0.2\n", other.received());
  EXPECT_EQ(NET_MAX_PER_ADDRESS + 1, tally_.total_opened());
}

// Small bounds, so that a test reaches them with a few connections: 8 in all,
// 4 per address, an idle timeout of a second, a line within the last 200 ms
// keeping a connection from being shed.
net_bounds SmallBounds() {
  return net_bounds{8, 4, 1000, 200, 0, 0};
}

class NetBoundsTest : public NetTest {
 protected:
  NetBoundsTest() : NetTest(SmallBounds()) {}

  // A connection from 127.0.0.`host`, once the server has opened it.
  std::unique_ptr<LoopbackClient> Connect(int host) {
    const int connects = echo_.connects;
    auto client = std::make_unique<LoopbackClient>(server_, 0, INADDR_LOOPBACK - 1 + host);
    EXPECT_TRUE(server_.RunUntil([&] { return echo_.connects > connects || client->Closed(); }));
    return client;
  }
  // True once `client` is answered `line` (sent with a line feed).
  bool Answered(LoopbackClient *client, const std::string &line) {
    const size_t had = client->received().size();
    client->Send(line + "\n");
    return server_.RunUntil([&] { return client->Received(had + line.size() + 1); }) &&
           client->received().substr(had) == line + "\n";
  }
  static bool Refused(LoopbackClient *client) {
    return client->received() == "ERROR: Too many connections\n" && client->close_error() == 0;
  }
};

// Two addresses at their bound fill the bound in all; a newcomer from a third
// is served, in the place of one of their connections, which reads the
// refusal and an end of file.
TEST_F(NetBoundsTest, TwoAddressesAtTheirBoundLockNobodyOut) {
  std::vector<std::unique_ptr<LoopbackClient>> holders;
  for (int i = 0; i < 8; i++) holders.push_back(Connect(1 + i % 2));
  ASSERT_EQ(8, echo_.connects);
  auto fresh = Connect(3);
  EXPECT_TRUE(Answered(fresh.get(), "PX 1 1 ff0000"));
  int shed = 0;
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.closes == 1; }));
  for (auto &holder : holders) {
    if (holder->Closed()) {
      shed++;
      EXPECT_TRUE(Refused(holder.get())) << holder->received();
    }
  }
  EXPECT_EQ(1, shed);
}

// At the bound in all, a newcomer from an address holding three takes the
// place of the connection that completed no line for the longest among those
// of the one address holding more; a newcomer from that address itself is
// refused, nobody holding more than it.
TEST_F(NetBoundsTest, NewcomerTakesThePlaceOfTheSilentLongestOfAnAddressHoldingMore) {
  std::vector<std::unique_ptr<LoopbackClient>> busiest;
  for (int i = 0; i < 4; i++) busiest.push_back(Connect(1));
  // Longer than the grain of the order of activity (NET_ORDER_GRAIN_MS) and
  // the monotonic clock's tick, so that the lines below place them anew.
  usleep(50 * 1000);
  for (int i = 1; i < 4; i++) ASSERT_TRUE(Answered(busiest[i].get(), "busy"));
  std::vector<std::unique_ptr<LoopbackClient>> others;
  for (int i = 0; i < 3; i++) others.push_back(Connect(2));
  others.push_back(Connect(3));
  ASSERT_EQ(8, echo_.connects);

  auto same = Connect(1);
  ASSERT_TRUE(server_.RunUntil([&] { return same->Closed(); }));
  EXPECT_TRUE(Refused(same.get())) << same->received();
  EXPECT_EQ(8, echo_.connects);

  auto newcomer = Connect(2);
  EXPECT_TRUE(Answered(newcomer.get(), "served")) << newcomer->received() << echo_.connects;
  ASSERT_TRUE(server_.RunUntil([&] { return busiest[0]->Closed(); }));
  EXPECT_TRUE(Refused(busiest[0].get())) << busiest[0]->received();
  for (int i = 1; i < 4; i++) EXPECT_TRUE(Answered(busiest[i].get(), "still here"));
  for (auto &other : others) EXPECT_TRUE(Answered(other.get(), "still here"));
}

// An address at its bound keeps opening connections and never closes them:
// each reads the refusal and an end of file, and the refused ones the server
// still holds (lingering) never number more than NET_REFUSALS_LINGERING.
TEST_F(NetBoundsTest, RefusalsHoldFewDescriptors) {
  std::vector<std::unique_ptr<LoopbackClient>> holders;
  for (int i = 0; i < 4; i++) holders.push_back(Connect(1));
  const int before = OpenDescriptors();
  constexpr int kFlood = 4 * NET_REFUSALS_LINGERING;
  std::vector<std::unique_ptr<LoopbackClient>> flood;
  for (int i = 0; i < kFlood; i++) {
    flood.push_back(std::make_unique<LoopbackClient>(server_));
    flood.back()->Send("PX 1 1 ff0000\n");
  }
  ASSERT_TRUE(server_.RunUntil([&] {
    for (auto &refused : flood) {
      if (!refused->Received(28)) return false;
    }
    return true;
  }));
  EXPECT_LE(OpenDescriptors() - before - kFlood, NET_REFUSALS_LINGERING);
  for (auto &refused : flood) {
    ASSERT_TRUE(server_.RunUntil([&] { return refused->Closed(); }));
    EXPECT_TRUE(Refused(refused.get())) << refused->received();
  }
  EXPECT_EQ(4, echo_.connects);
}

// Each lingering refusal gives its place among the NET_REFUSALS_LINGERING
// back as it goes, so that refusals linger however many came before over the
// listener's life: in round after round, that many refused newcomers held
// open by their clients are all held by the server (lingering), the next one
// is closed at once, and once they have gone the server holds only the
// connections it serves.
TEST_F(NetBoundsTest, LingeringRefusalsGiveTheirPlacesBackAsTheyGo) {
  std::vector<std::unique_ptr<LoopbackClient>> holders;
  for (int i = 0; i < 4; i++) holders.push_back(Connect(1));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::vector<std::unique_ptr<LoopbackClient>> lingering;
    for (int i = 0; i < NET_REFUSALS_LINGERING; i++) {
      lingering.push_back(std::make_unique<LoopbackClient>(server_));
      ASSERT_TRUE(server_.RunUntil([&] { return lingering.back()->Closed(); }));
      EXPECT_TRUE(Refused(lingering.back().get())) << lingering.back()->received();
    }
    EXPECT_EQ(4u + NET_REFUSALS_LINGERING, server_.Connections());
    LoopbackClient beyond(server_);
    ASSERT_TRUE(server_.RunUntil([&] { return beyond.Closed(); }));
    EXPECT_TRUE(Refused(&beyond)) << beyond.received();
    EXPECT_EQ(4u + NET_REFUSALS_LINGERING, server_.Connections());
    lingering.clear();
    ASSERT_TRUE(server_.RunUntil([&] { return server_.Connections() == 4; }));
  }
  EXPECT_EQ(4, echo_.connects);
}

// The idle timeout counts from a connection's last whole line, not from when
// it opened or was last looked at. One that sends a line a quarter of the
// timeout after it opened is closed a timeout after that line: not before,
// and before a connection that opened a tenth of the timeout after the line
// and sent nothing. Their deadlines lie that far apart whatever the load.
TEST_F(NetBoundsTest, IdleTimeoutCountsFromTheLastWholeLine) {
  const std::chrono::milliseconds timeout(server_.bounds().idle_timeout_ms);
  auto talker = Connect(1);
  // Nothing is due on the server meanwhile.
  std::this_thread::sleep_for(timeout / 4);
  const auto line_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(Answered(talker.get(), "PX 1 1 ff0000"));
  std::this_thread::sleep_for(timeout / 10);
  auto silent = Connect(2);
  ASSERT_TRUE(server_.RunUntil([&] { return silent->Closed(); }));
  EXPECT_TRUE(talker->Closed()) << "kept past a timeout after its last line";
  // Less a tick of the coarse clock the line's time is taken from.
  EXPECT_GE(std::chrono::steady_clock::now() - line_sent, timeout - std::chrono::milliseconds(20));
  EXPECT_EQ("PX 1 1 ff0000\nERROR: Idle for too long\n", talker->received());
  EXPECT_EQ("ERROR: Idle for too long\n", silent->received());
}

// A connection that completes no line for the idle timeout is closed with an
// error, also while it trickles bytes that end no line; one that keeps
// sending lines stays, and so does one that keeps sending whole records.
TEST_F(NetBoundsTest, IdleTimeoutClosesASlowSenderOfNoLine) {
  netcb_on_records = [](net_client *, const char *, size_t) {};
  auto lively = Connect(1);
  auto trickler = Connect(2);
  auto recorder = Connect(3);
  const std::string record("PB\n\n\n\n\n\n\n\n", NET_RECORD_SIZE);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_.RunUntil([&] {
    trickler->SendSome("P", 1);
    lively->Send("PX 1 1 00ff00\n");
    recorder->Send(record);
    usleep(20 * 1000);
    return trickler->Closed();
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ("ERROR: Idle for too long\n", trickler->received());
  EXPECT_FALSE(lively->Closed());
  EXPECT_FALSE(recorder->Closed());
  netcb_on_records = nullptr;
}

// Below the hard descriptor limit there must be room for the bound in all;
// where there is not, listening says so and lowers the bound to fit, so that
// the newcomers beyond it still read the refusal. In a child process, since
// the hard limit cannot always be raised again.
TEST(NetListenTest, LowDescriptorLimitLowersTheBoundInAll) {
  int said[2];
  ASSERT_EQ(0, pipe(said));
  const pid_t child = fork();
  ASSERT_GE(child, 0) << strerror(errno);
  if (child == 0) {
    dup2(said[1], 2);
    close(said[0]);
    const rlim_t low = OpenDescriptors() + NET_SPARE_DESCRIPTORS + NET_REFUSALS_LINGERING + 8;
    const rlimit limit{low, low};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
    Echo echoed;
    SpeakEcho(&echoed);
    net_bounds bounds = net_default_bounds();
    bounds.per_address = bounds.max_connections;
    LoopbackServer server(1, bounds);
    const unsigned fit = server.bounds().max_connections;
    if (fit < 4 || fit > 10) _exit(11);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (unsigned i = 0; i < fit; i++) clients.push_back(std::make_unique<LoopbackClient>(server));
    if (!server.RunUntil([&] { return echoed.connects == static_cast<int>(fit); })) _exit(12);
    LoopbackClient refused(server);
    if (!server.RunUntil([&] { return refused.Closed(); })) _exit(13);
    if (refused.received() != "ERROR: Too many connections\n") _exit(14);
    _exit(0);
  }
  close(said[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = read(said[0], chunk, sizeof(chunk))) > 0;) text.append(chunk, n);
  close(said[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no low limit, 11: no fitting bound, 12: not all "
                                       "served, 13: no end, 14: no refusal\n"
                                    << text;
  EXPECT_NE(std::string::npos, text.find("leaves room for")) << text;
}

// Where the descriptor limit leaves room for less than one connection and
// the refusals that may linger, fewer linger: the one connection is served
// and every newcomer beyond it reads the refusal, none waiting unaccepted
// while lingering refusals hold the last descriptors (accepting would fail,
// and say so). The server runs in a child process, since its limit cannot
// always be raised again, the clients in another, with descriptors of their
// own; each newcomer stays connected, lingering as long as it may.
TEST(NetListenTest, TooLowALimitLetsFewerRefusalsLinger) {
  int port_pipe[2], report[2], said[2];
  ASSERT_EQ(0, pipe(port_pipe));
  ASSERT_EQ(0, pipe(report));
  ASSERT_EQ(0, pipe(said));
  const pid_t clients = fork();
  ASSERT_GE(clients, 0) << strerror(errno);
  if (clients == 0) {
    for (int fd : {port_pipe[1], report[0], said[0], said[1]}) close(fd);
    uint16_t port;
    if (read(port_pipe[0], &port, sizeof(port)) != sizeof(port)) _exit(1);
    // What each read: S served, R refused, T nothing within 10 s.
    std::string outcome;
    std::vector<int> kept;
    for (int i = 0; i < 1 + 2 * NET_REFUSALS_LINGERING && outcome.find('T') == std::string::npos;
         i++) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const timeval patience{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) _exit(2);
      (void)!send(fd, "hello\n", 6, 0);
      char line[64] = {0};
      const ssize_t n = recv(fd, line, sizeof(line) - 1, 0);
      outcome += n < 0                                                ? 'T'
                 : strcmp(line, "hello\n") == 0                       ? 'S'
                 : strcmp(line, "ERROR: Too many connections\n") == 0 ? 'R'
                                                                      : '?';
      kept.push_back(fd);
    }
    (void)!write(report[1], outcome.data(), outcome.size());
    _exit(0);
  }
  const pid_t server = fork();
  ASSERT_GE(server, 0) << strerror(errno);
  if (server == 0) {
    dup2(said[1], 2);
    for (int fd : {said[0], said[1], report[0], report[1], port_pipe[0]}) close(fd);
    const rlim_t low = OpenDescriptors() + NET_SPARE_DESCRIPTORS + 4;
    const rlimit limit{low, low};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
    Echo echoed;
    SpeakEcho(&echoed);
    LoopbackServer loopback(1, net_default_bounds());
    if (loopback.bounds().max_connections != 1) _exit(11);
    const uint16_t port = loopback.port();
    if (write(port_pipe[1], &port, sizeof(port)) != sizeof(port)) _exit(12);
    // Until this process is ended.
    loopback.RunUntil([] { return false; }, 60 * 1000);
    _exit(13);
  }
  for (int fd : {said[1], report[1], port_pipe[0], port_pipe[1]}) close(fd);
  int status = 0;
  ASSERT_EQ(clients, waitpid(clients, &status, 0));
  std::string outcome;
  char chunk[512];
  for (ssize_t n; (n = read(report[0], chunk, sizeof(chunk))) > 0;) outcome.append(chunk, n);
  kill(server, SIGKILL);
  ASSERT_EQ(server, waitpid(server, &status, 0));
  std::string text;
  for (ssize_t n; (n = read(said[0], chunk, sizeof(chunk))) > 0;) text.append(chunk, n);
  close(report[0]);
  close(said[0]);
  EXPECT_EQ("S" + std::string(2 * NET_REFUSALS_LINGERING, 'R'), outcome) << text;
  EXPECT_EQ(std::string::npos, text.find("accept failed")) << text;
  EXPECT_NE(std::string::npos, text.find("leaves room for 1 connections")) << text;
}

// The soft descriptor limit would refuse newcomers before the connection
// bounds do; preparing the process lifts it to the hard limit, and has a
// write to a peer that has gone fail instead of raising SIGPIPE.
TEST(NetPrepareProcessTest, RaisesTheSoftDescriptorLimitAndIgnoresSigpipe) {
  rlimit low;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &low));
  ASSERT_GT(low.rlim_max, 64u);
  low.rlim_cur = 64;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  const sighandler_t before = signal(SIGPIPE, SIG_DFL);
  net_prepare_process();
  rlimit now;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &now));
  EXPECT_EQ(low.rlim_max, now.rlim_cur);
  EXPECT_EQ(SIG_IGN, signal(SIGPIPE, before));
}

TEST_F(NetTest, PeerGoneWithRepliesQueuedIsReleasedOnce) {
  {
    LoopbackClient client(server_, 4096);
    std::string lines;
    for (int i = 0; i < 2000; i++) lines += "some reply to queue " + std::to_string(i) + "\n";
    client.Send(lines);
    ASSERT_TRUE(server_.RunUntil([&] { return echo_.lines.size() == 2000; }));
  }
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.closes == 1; }));
  EXPECT_EQ(1, echo_.connects);
}

// A client that closes before any reply reaches it ends with a FIN. The
// server's first reply draws a reset and its next write fails with EPIPE,
// which must release the connection, not end the process by SIGPIPE.
TEST_F(NetTest, PeerGoneBeforeAnyReplyIsReleasedOnce) {
  {
    LoopbackClient client(server_);
    std::string lines;
    for (int i = 0; i < 2000; i++) lines += "reply to nobody " + std::to_string(i) + "\n";
    client.Send(lines);
  }
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.closes == 1; }));
  EXPECT_EQ(1, echo_.connects);
}

// Out of descriptors, the listening socket stays readable while every accept
// fails. Accepting rests meanwhile instead of spinning, says so once instead
// of filling stderr, and the waiting client is taken once a descriptor is
// free again.
TEST_F(NetTest, OutOfDescriptorsAcceptRestsAndResumes) {
  // The limit is the process's; the test's thread is the only one opening
  // descriptors meanwhile, and the old limit comes back however the test ends.
  struct LimitRestorer {
    rlimit old;
    std::vector<int> fillers;
    ~LimitRestorer() {
      setrlimit(RLIMIT_NOFILE, &old);
      for (int fd : fillers) close(fd);
    }
  } restore;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &restore.old));
  testing::internal::CaptureStderr();
  // Fill the free descriptors below the highest one in use, then leave three
  // above it: client a, its accepted side, and client b.
  int highest = 0;
  DIR *open_fds = opendir("/proc/self/fd");
  ASSERT_NE(nullptr, open_fds);
  for (dirent *entry; (entry = readdir(open_fds)) != nullptr;) {
    highest = std::max(highest, atoi(entry->d_name));
  }
  closedir(open_fds);
  for (int fd; (fd = dup(0)) >= 0;) {
    if (fd > highest) {
      close(fd);
      break;
    }
    restore.fillers.push_back(fd);
  }
  rlimit tight = restore.old;
  tight.rlim_cur = highest + 1 + 3;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));

  auto a = std::make_unique<LoopbackClient>(server_);
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.connects == 1; }));
  LoopbackClient b(server_);
  bool half_second = false;
  event *timer = evtimer_new(
      server_.base(), [](evutil_socket_t, short, void *flag) { *static_cast<bool *>(flag) = true; },
      &half_second);
  timeval window{0, 500 * 1000};
  evtimer_add(timer, &window);
  ASSERT_TRUE(server_.RunUntil([&] { return half_second; }));
  event_free(timer);
  EXPECT_EQ(1, echo_.connects);

  a.reset();
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.connects == 2; }));
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &restore.old));

  // Said once for the whole time without descriptors, not once per try.
  EXPECT_EQ("accept failed: Too many open files; trying again every " +
                std::to_string(ACCEPT_REST_MS) + " ms until it works\n",
            testing::internal::GetCapturedStderr());
}

// A client that sends without reading: its input is paused while more than
// NET_OUTPUT_LIMIT bytes wait to go out, and every reply arrives in order once
// it reads.
TEST_F(NetTest, ClientThatDoesNotReadIsPausedAndLosesNothing) {
  constexpr int kLines = 200000;
  std::string requests;
  for (int i = 0; i < kLines; i++) requests += std::to_string(i) + "\n";
  LoopbackClient client(server_, 4096);
  ASSERT_TRUE(server_.RunUntil([&] { return echo_.last != nullptr; }));
  net_client *peer = echo_.last;
  ShrinkSendBuffer(peer);

  size_t sent = 0;
  size_t most_queued = 0;
  ASSERT_TRUE(server_.RunUntil([&] {
    size_t taken = client.SendSome(requests.data() + sent, requests.size() - sent);
    sent += taken;
    most_queued = std::max(most_queued, evbuffer_get_length(bufferevent_get_output(peer->bufev)));
    return net_is_held(peer) && taken == 0;
  }));
  EXPECT_FALSE(event_pending(peer->readable, EV_READ, nullptr));
  EXPECT_LT(echo_.lines.size(), static_cast<size_t>(kLines));

  ASSERT_TRUE(server_.RunUntil([&] {
    sent += client.SendSome(requests.data() + sent, requests.size() - sent);
    if (!echo_.last) return true;
    most_queued = std::max(most_queued, evbuffer_get_length(bufferevent_get_output(peer->bufev)));
    return client.Received(requests.size());
  }));
  EXPECT_EQ(requests, client.received());
  EXPECT_LE(most_queued, static_cast<size_t>(NET_OUTPUT_LIMIT + NET_LINE_MAX + 1));
}

// The kernel's TCP counters (/proc/net/snmp and /proc/net/netstat, named as
// nstat names them: "TcpEstabResets", "TcpExtListenOverflows").
std::map<std::string, long long> TcpCounters() {
  std::map<std::string, long long> counters;
  for (const char *path : {"/proc/net/snmp", "/proc/net/netstat"}) {
    std::ifstream file(path);
    // Each group is a line of names and a line of values, both led by the
    // group's name and a colon.
    for (std::string names, values; std::getline(file, names) && std::getline(file, values);) {
      std::istringstream name_words(names), value_words(values);
      std::string group, value_group, name;
      name_words >> group;
      value_words >> value_group;
      if (group != value_group) continue;
      group.pop_back();
      for (long long value; name_words >> name && value_words >> value;) {
        counters[group + name] = value;
      }
    }
  }
  return counters;
}

// Counters that tell of connections the kernel refused, dropped or reset.
// TcpOutRsts is not one: on a loaded machine a spurious retransmission that
// reaches a socket which has just closed draws a reset that harms nobody,
// while the resets that lose data also show in the clients' errors.
const char *const kTroubleCounters[] = {
    "TcpExtListenOverflows",  "TcpExtListenDrops",     "TcpExtSyncookiesSent",
    "TcpExtSyncookiesFailed", "TcpExtTCPAbortOnClose", "TcpExtTCPAbortOnData",
    "TcpEstabResets",
};

// Clients that all connect at once and stream pixel lines, driven by one
// thread through non-blocking sockets. Each sends its chunk of lines again and
// again, `rounds` times at most and until told to stop, then ends its sending
// side and reads to the server's end of file.
class ClientGroup {
 public:
  ClientGroup(uint16_t port, int clients, int lines, int rounds)
      : port_(port), clients_(clients), lines_(lines), rounds_(rounds) {
    for (int i = 0; i < lines; i++) {
      char line[32];
      snprintf(line, sizeof(line), "PX %d %d ff8000\n", i % 192, i % 128);
      chunk_ += line;
    }
  }
  ~ClientGroup() {
    for (Peer &peer : peers_) {
      if (peer.fd >= 0) close(peer.fd);
    }
  }
  ClientGroup(const ClientGroup &) = delete;
  ClientGroup &operator=(const ClientGroup &) = delete;

  // Runs the clients until each has read its end of file, at most `patience`.
  void Run(const std::atomic<bool> &stop, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (int i = 0; i < clients_; i++) Open();
    while (std::chrono::steady_clock::now() < deadline && active_ > 0) {
      std::vector<pollfd> waits;
      for (Peer &peer : peers_) {
        if (peer.fd >= 0) waits.push_back({peer.fd, short(peer.sending ? POLLOUT : POLLIN), 0});
      }
      if (poll(waits.data(), waits.size(), 100) < 0) return;
      size_t w = 0;
      for (Peer &peer : peers_) {
        if (peer.fd >= 0 && waits[w++].revents != 0) Step(&peer, stop);
      }
    }
  }

  // Lines sent whole so far; each client's count is in before it ends its
  // sending side. Any thread.
  long long lines_sent() const { return lines_sent_; }
  // After Run: clients whose connect, send or receive failed or that did not
  // finish, and the first such error.
  int failures() const { return failures_ + active_; }
  const std::string &first_error() const { return first_error_; }

 private:
  struct Peer {
    int fd;
    size_t offset;
    int rounds;
    bool sending;
    bool connected;
  };

  void Open() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port_);
    peers_.push_back({fd, 0, 0, true, false});
    active_++;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 && errno != EINPROGRESS) {
      Fail(&peers_.back(), "connect");
    }
  }

  void Step(Peer *peer, const std::atomic<bool> &stop) {
    if (!peer->connected) {
      int error = 0;
      socklen_t len = sizeof(error);
      getsockopt(peer->fd, SOL_SOCKET, SO_ERROR, &error, &len);
      errno = error;
      if (error != 0) return Fail(peer, "connect");
      peer->connected = true;
    }
    if (peer->sending) {
      const ssize_t n =
          send(peer->fd, chunk_.data() + peer->offset, chunk_.size() - peer->offset, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN) Fail(peer, "send");
        return;
      }
      peer->offset += static_cast<size_t>(n);
      if (peer->offset < chunk_.size()) return;
      peer->offset = 0;
      lines_sent_ += lines_;
      if (++peer->rounds < rounds_ && !stop) return;
      peer->sending = false;
      shutdown(peer->fd, SHUT_WR);
      return;
    }
    char chunk[4096];
    const ssize_t n = recv(peer->fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno != EAGAIN) return Fail(peer, "receive");
    if (n == 0) End(peer);
  }

  void Fail(Peer *peer, const char *what) {
    if (first_error_.empty()) first_error_ = std::string(what) + ": " + strerror(errno);
    failures_++;
    End(peer);
  }
  void End(Peer *peer) {
    close(peer->fd);
    peer->fd = -1;
    active_--;
  }

  const uint16_t port_;
  const int clients_, lines_, rounds_;
  std::string chunk_;
  std::vector<Peer> peers_;
  int active_ = 0;
  std::atomic<long long> lines_sent_{0};
  int failures_ = 0;
  std::string first_error_;
};

// Enters a network namespace of its own before NetTest's server opens its
// socket, so that the kernel's counters are the test's.
struct OwnNetwork {
  const bool own_network = EnterOwnNetwork();
};
// The loops get pxwall's counts, for the tests loading it with pixels.
struct PxCounts {
  PxCounts() { netcb_on_loop = px_on_loop; }
};
class NetOwnNetworkTest : protected OwnNetwork, protected PxCounts, public NetTest {};

// 256 clients connect at once while 8 others load the server, all from
// 127.0.0.1, with pxwall's protocol drawing every pixel as the load: the
// listen queue holds them all, every pixel sent is counted, and the kernel
// neither overflowed the queue, fell back to SYN cookies nor reset a
// connection.
TEST_F(NetOwnNetworkTest, ClientsConnectingAtOnceUnderLoadLoseNothing) {
  if (!own_network) {
    GTEST_SKIP() << "needs root for a network namespace of its own, so that the kernel's "
                    "counters count only this test's connections";
  }
  netcb_on_read = px_on_read;
  const uint64_t pixels_before = px_pixelcount();
  const auto counted = [&] { return static_cast<long long>(px_pixelcount() - pixels_before); };
  const std::map<std::string, long long> before = TcpCounters();
  constexpr int kLoaders = 8, kBurst = 256, kLoadLines = 1000;
  static_assert(kLoaders + kBurst <= NET_MAX_PER_ADDRESS,
                "the clients must fit their address's bound");
  const auto patience = std::chrono::seconds(LoopbackServer::kPatienceSeconds);
  ClientGroup loaders(server_.port(), kLoaders, kLoadLines, 1000);
  ClientGroup burst(server_.port(), kBurst, 200, 1);
  std::atomic<bool> burst_done{false}, never{false};
  std::thread load([&] { loaders.Run(burst_done, patience); });
  std::thread connect_at_once([&] {
    // Once the loaders have streamed a few chunks each.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (loaders.lines_sent() < 4 * kLoaders * kLoadLines &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    burst.Run(never, patience);
    burst_done = true;
  });
  const bool all_closed = server_.RunUntil([&] {
    return echo_.connects == kLoaders + kBurst && echo_.closes == echo_.connects &&
           counted() == loaders.lines_sent() + burst.lines_sent();
  });
  connect_at_once.join();
  load.join();
  EXPECT_TRUE(all_closed);
  EXPECT_EQ(0, loaders.failures()) << loaders.first_error();
  EXPECT_EQ(0, burst.failures()) << burst.first_error();
  EXPECT_EQ(loaders.lines_sent() + burst.lines_sent(), counted());
  const std::map<std::string, long long> after = TcpCounters();
  for (const char *counter : kTroubleCounters) {
    ASSERT_TRUE(after.count(counter)) << counter;
    EXPECT_EQ(before.at(counter), after.at(counter)) << counter;
  }
}

// A line that arrives a byte at a time, as a slow sender sends it, is kept
// across reads and comes out whole.
TEST_F(NetTest, LineArrivingByteByByte) {
  const std::string text = "first\n" + std::string(600, 'z') + "\nlast\n";
  LoopbackClient client(server_);
  for (size_t sent = 0; sent < text.size(); sent++) {
    client.Send(text.substr(sent, 1));
    // Every byte sent so far is in a line handed over or kept for the next.
    ASSERT_TRUE(server_.RunUntil([&] {
      size_t taken = echo_.last != nullptr ? echo_.last->kept_len : 0;
      for (const std::string &line : echo_.lines) taken += line.size() + 1;
      return taken == sent + 1;
    })) << "byte "
        << sent;
  }
  EXPECT_EQ((std::vector<std::string>{"first", std::string(600, 'z'), "last"}), echo_.lines);
  EXPECT_EQ(0u, echo_.last->kept_len);
}

// --- binary records ---

// Records are echoed as "PB" and the hexadecimal digits of their other eight
// bytes, so that their order among the lines shows in the replies.
std::string RecordText(const char *record) {
  std::string text = "PB";
  for (int i = 2; i < NET_RECORD_SIZE; i++) {
    char hex[3];
    snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(record[i]));
    text += hex;
  }
  return text;
}
void EchoRecords(net_client *client, const char *records, size_t count) {
  for (size_t i = 0; i < count; i++) {
    echo->lines.push_back(RecordText(records + i * NET_RECORD_SIZE));
    net_send(client, echo->lines.back().c_str());
  }
}

// A record of the eight bytes `rest` (x, y, red, green, blue, alpha).
std::string Record(const std::string &rest) {
  EXPECT_EQ(8u, rest.size());
  return "PB" + rest;
}

class NetRecordTest : public NetTest {
 protected:
  NetRecordTest() { netcb_on_records = EchoRecords; }
  ~NetRecordTest() override { netcb_on_records = nullptr; }
};

// Line feeds inside records end no line; "PB" ends no record inside a line;
// records and lines follow each other in any order.
const std::string kFeeds = Record(std::string(8, '\n'));
const std::string kTags = Record("PBPB\nPB\n");
const std::string kZeros = Record(std::string(8, '\0'));
const std::string kMixed = "HELP\n" + kFeeds + kTags + "PX 1 PB\n" + kZeros + "\n" + kFeeds;
const std::vector<std::string> kMixedHanded = {"HELP",
                                               "PB0a0a0a0a0a0a0a0a",
                                               "PB5042504"
                                               "20a50420a",
                                               "PX 1 PB",
                                               "PB0000000000000000",
                                               "",
                                               "PB0a0a0a0a0a0a0a0a"};

TEST_F(NetRecordTest, RecordsAndLinesInAnyOrder) {
  LoopbackClient client(server_);
  client.Send(kMixed);
  std::string replies;
  for (const std::string &handed : kMixedHanded) replies += handed + "\n";
  ASSERT_TRUE(server_.RunUntil([&] { return client.Received(replies.size()); }));
  EXPECT_EQ(replies, client.received());
  EXPECT_EQ(kMixedHanded, echo_.lines);
}

// The input of a connection, cut into two reads at every byte, and sent a
// byte at a time: a partial record waits for its rest as a partial line does.
TEST_F(NetRecordTest, SplitAtEveryByte) {
  // Bytes of the input handed over so far: a record takes ten, a line its
  // line feed too.
  const auto taken = [&] {
    size_t bytes = echo_.last != nullptr ? echo_.last->kept_len : 0;
    for (const std::string &handed : echo_.lines) {
      bytes += handed.compare(0, 2, "PB") == 0 && handed.size() == 18 ? NET_RECORD_SIZE
                                                                      : handed.size() + 1;
    }
    return bytes;
  };
  for (size_t cut = 0; cut <= kMixed.size(); cut++) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    echo_.lines.clear();
    LoopbackClient client(server_);
    for (const std::string &piece : {kMixed.substr(0, cut), kMixed.substr(cut)}) {
      const size_t before = taken();
      client.Send(piece);
      ASSERT_TRUE(server_.RunUntil([&] { return taken() == before + piece.size(); }));
    }
    EXPECT_EQ(kMixedHanded, echo_.lines);
    EXPECT_EQ(0u, echo_.last->kept_len);
  }
  echo_.lines.clear();
  LoopbackClient client(server_);
  for (size_t sent = 0; sent < kMixed.size(); sent++) {
    client.Send(kMixed.substr(sent, 1));
    ASSERT_TRUE(server_.RunUntil([&] { return taken() == sent + 1; })) << "byte " << sent;
  }
  EXPECT_EQ(kMixedHanded, echo_.lines);
}

TEST_F(NetRecordTest, ALineTooLongAfterARecordIsRefused) {
  LoopbackClient client(server_);
  client.Send(kFeeds + kTooLong + "\n");
  ASSERT_TRUE(server_.RunUntil([&] { return client.Closed(); }));
  EXPECT_EQ("PB0a0a0a0a0a0a0a0a\nERROR: Line to long\n", client.received());
}

// Without a record callback, a line starting with "PB" is a line.
TEST_F(NetTest, WithoutRecordsPBIsALine) {
  LoopbackClient client(server_);
  client.Send("PB\n\n");
  ASSERT_TRUE(server_.RunUntil([&] { return client.Received(4); }));
  EXPECT_EQ((std::vector<std::string>{"PB", ""}), echo_.lines);
}

// Address literals --bind takes, IPv4 and IPv6, with or without brackets.
TEST(NetParseAddressTest, TakesIPv4AndIPv6Literals) {
  const struct {
    const char *text;
    int family;  // 0: refused.
  } kCases[] = {
      {"127.0.0.1", AF_INET},
      {"0.0.0.0", AF_INET},
      {"::1", AF_INET6},
      {"[::1]", AF_INET6},
      {"::ffff:1.2.3.4", AF_INET6},
      {"fd00:1::2", AF_INET6},
      {"localhost", 0},
      {"[::1", 0},
      {"::1]", 0},
      {"256.0.0.1", 0},
      {"", 0},
      {"[]", 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage address;
    EXPECT_EQ(c.family != 0, net_parse_address(c.text, 1337, &address) != 0);
    if (c.family != 0) {
      EXPECT_EQ(c.family, address.ss_family);
    }
  }
}

// A server listening on every address, both families, with room for one
// connection per address, in a network of the test's own with IPv6
// addresses of two /64 prefixes on its loopback.
class NetIPv6Test : protected OwnNetwork, public NetTest {
 protected:
  NetIPv6Test() : NetTest(net_bounds{64, 1, NET_IDLE_TIMEOUT_MS, NET_RECENT_MS, 0, 0}, nullptr) {
    if (!own_network) return;
    for (const char *address : {"fd00:1::1", "fd00:1::2", "fd00:2::1"}) AddLoopbackAddress(address);
  }

  // True when a client from `from` to `to` is served; false when it is
  // refused.
  bool Served(std::unique_ptr<LoopbackClient> *client, const char *from, const char *to) {
    *client = std::make_unique<LoopbackClient>(server_, from, to);
    (*client)->Send("hello\n");
    EXPECT_TRUE(server_.RunUntil([&] { return (*client)->Received(6) || (*client)->Closed(); }));
    if ((*client)->received() == "hello\n") return true;
    EXPECT_EQ("ERROR: Too many connections\n", (*client)->received());
    return false;
  }
};

// IPv4 peers reach the dual-stack socket as IPv4-mapped IPv6 addresses and
// are counted as the IPv4 address they are, each on its own; ::1 is another
// address.
TEST_F(NetIPv6Test, ServesBothFamiliesAndCountsMappedPeersAsIPv4) {
  if (!own_network) GTEST_SKIP() << "needs root for a network namespace of its own";
  std::unique_ptr<LoopbackClient> v4, other_v4, v6, again, mapped;
  EXPECT_TRUE(Served(&v4, "127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(Served(&other_v4, "127.0.0.2", "127.0.0.1"));
  EXPECT_TRUE(Served(&v6, "::1", "::1"));
  EXPECT_FALSE(Served(&again, "127.0.0.1", "127.0.0.1"));
  EXPECT_FALSE(Served(&mapped, "::ffff:127.0.0.2", "::ffff:127.0.0.1"));
}

// One host holds a whole /64: two of its addresses share one bound, while an
// address of another /64 is served.
TEST_F(NetIPv6Test, AddressesOfOneSlash64ShareTheirBound) {
  if (!own_network) GTEST_SKIP() << "needs root for a network namespace of its own";
  std::unique_ptr<LoopbackClient> first, second, elsewhere;
  EXPECT_TRUE(Served(&first, "fd00:1::1", "::1"));
  EXPECT_FALSE(Served(&second, "fd00:1::2", "::1"));
  EXPECT_TRUE(Served(&elsewhere, "fd00:2::1", "fd00:1::1"));
}

// A crowd at the bound in all, against a busy painter and fresh clients: the
// server listens on every address of both families with room for 64
// connections, in a network of the test's own with an address of each of
// the crowd's /64s (of one /48) on its loopback.
class NetCrowdTest : protected OwnNetwork, public NetTest {
 protected:
  static constexpr int kCrowd = 64;
  static constexpr int kPainter = 8;
  static constexpr unsigned kRecentMs = 500;
  NetCrowdTest() : NetTest(net_bounds{64, 64, NET_IDLE_TIMEOUT_MS, kRecentMs, 0, 0}, nullptr) {
    if (!own_network) return;
    for (int i = 0; i < kCrowd; i++) AddLoopbackAddress(CrowdAddress(i).c_str());
  }
  static std::string CrowdAddress(int i) {
    char text[64];
    snprintf(text, sizeof(text), "2001:db8:48:%x::1", i);
    return text;
  }
};

// The crowd keeps a connection from each of its /64s, each sending a line as
// it connects and connecting again from the same /64 whenever it is shed or
// refused, while a painter at one IPv4 address, there before the crowd came,
// sends all the time on 8 connections. The painter keeps every connection,
// and fresh clients at a low and at a high IPv4 address are all served, each
// in the place of a connection of the crowd.
TEST_F(NetCrowdTest, BusyPainterKeepsItsConnectionsAndFreshClientsAreServed) {
  if (!own_network) GTEST_SKIP() << "needs root for a network namespace of its own";
  std::vector<std::unique_ptr<LoopbackClient>> painter, crowd;
  for (int i = 0; i < kPainter; i++) {
    painter.push_back(std::make_unique<LoopbackClient>(server_, "127.0.0.1", "127.0.0.1"));
  }
  int crowd_connects = 0;
  const auto load = [&] {
    for (auto &connection : painter) {
      connection->Send("PX 1 1 ff0000\n");
      connection->Received(0);
    }
    for (size_t i = 0; i < crowd.size(); i++) {
      if (crowd[i] != nullptr && !crowd[i]->Closed()) continue;
      crowd[i] =
          std::make_unique<LoopbackClient>(server_, CrowdAddress(static_cast<int>(i)), "::1");
      crowd[i]->Send("SIZE\n");
      crowd_connects++;
    }
  };
  // Each stage lasts long enough for lines of its start to be old: the
  // painter's first, then those the crowd sent as it came.
  const auto stage = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kRecentMs);
    return server_.RunUntil([&] {
      load();
      return std::chrono::steady_clock::now() >= end;
    });
  };
  ASSERT_TRUE(stage());
  crowd.resize(kCrowd);
  ASSERT_TRUE(stage());
  ASSERT_EQ(64u, net_peers_count());
  const char *const fresh[] = {"127.0.0.21", "127.255.255.1"};
  constexpr int kProbes = 20;
  int served[2] = {0, 0};
  for (int i = 0; i < 2 * kProbes; i++) {
    LoopbackClient probe(server_, fresh[i % 2], "127.0.0.1");
    probe.Send("PX 2 2\n");
    ASSERT_TRUE(server_.RunUntil([&] {
      load();
      return probe.Received(7) || probe.Closed();
    }));
    served[i % 2] += probe.received() == "PX 2 2\n";
  }
  EXPECT_EQ(kProbes, served[0]) << fresh[0];
  EXPECT_EQ(kProbes, served[1]) << fresh[1];
  for (auto &connection : painter) EXPECT_FALSE(connection->Closed());
  EXPECT_GT(crowd_connects, kCrowd) << "the crowd was never shed";
}

// An IPv6 literal to listen on, in brackets or not; IPv4 peers are not served
// there.
TEST(NetListenTest, ListensOnAnIPv6Literal) {
  Echo echoed;
  SpeakEcho(&echoed);
  for (const char *where : {"::1", "[::1]"}) {
    SCOPED_TRACE(where);
    LoopbackServer server(1, net_default_bounds(), where);
    LoopbackClient client(server, "::1", "::1");
    client.Send("over IPv6\n");
    ASSERT_TRUE(server.RunUntil([&] { return client.Received(10); }));
    EXPECT_EQ("over IPv6\n", client.received());
    const int v4 = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage address;
    net_parse_address("127.0.0.1", server.port(), &address);
    EXPECT_NE(0, connect(v4, reinterpret_cast<sockaddr *>(&address), sizeof(sockaddr_in)));
    close(v4);
    client.Close();
    ASSERT_TRUE(server.RunUntil([&] { return echoed.closes == echoed.connects; }));
  }
  echo = nullptr;
}

}  // namespace
