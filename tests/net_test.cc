// The connection layer over loopback sockets, with an echoing protocol.
#include "net.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback-server.h"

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

// Makes the server's side of a connection take little output at a time, so
// that replies pile up in the connection layer instead of the kernel.
void ShrinkSendBuffer(net_client *peer) {
  const int small = 4096;
  setsockopt(peer->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
}

class NetTest : public ::testing::Test {
 protected:
  NetTest() {
    echo = &echo_;
    netcb_on_connect = EchoConnect;
    netcb_on_read = EchoRead;
    netcb_on_close = EchoClose;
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
        FramingCase{"CarriageReturnStays", "SIZE\r\n", {"SIZE\r"}, "SIZE\r\n", false},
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
  ASSERT_TRUE(server_.RunUntil([&] {
    return echo_.last && evbuffer_get_length(bufferevent_get_input(echo_.last->bufev)) == 3;
  }));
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
// fails. Accepting rests meanwhile instead of spinning (and filling stderr),
// and the waiting client is taken once a descriptor is free again.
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

  const std::string err = testing::internal::GetCapturedStderr();
  const std::string failure = "accept failed: Too many open files\n";
  int failures = 0;
  for (size_t at = err.find(failure); at != std::string::npos; at = err.find(failure, at + 1)) {
    failures++;
  }
  EXPECT_GE(failures, 1);
  // About one failure per rest; spinning would print thousands.
  EXPECT_LE(failures, 5 * 1000 / NET_ACCEPT_REST_MS);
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
    return peer->paused && taken == 0;
  }));
  EXPECT_FALSE(bufferevent_get_enabled(peer->bufev) & EV_READ);
  EXPECT_LT(echo_.lines.size(), static_cast<size_t>(kLines));

  ASSERT_TRUE(server_.RunUntil([&] {
    sent += client.SendSome(requests.data() + sent, requests.size() - sent);
    if (!echo_.last) return true;
    most_queued = std::max(most_queued, evbuffer_get_length(bufferevent_get_output(peer->bufev)));
    return client.Received(requests.size());
  }));
  EXPECT_EQ(requests, client.received());
  EXPECT_LE(most_queued, static_cast<size_t>(NET_OUTPUT_LIMIT + NET_LINE_BUFFER_SIZE));
}

// Lines spread over many chunks of the input buffer, as slow senders leave
// them, come out whole; the input is injected chunk by chunk.
TEST(NetChunksTest, LineOverManyChunks) {
  Echo record;
  echo = &record;
  netcb_on_read = EchoRead;
  char buffer[NET_LINE_BUFFER_SIZE];
  line_buffer = buffer;
  event_base *base = event_base_new();
  bufferevent *pair[2];
  ASSERT_EQ(0, bufferevent_pair_new(base, 0, pair));
  net_client client{};
  client.fd = -1;
  client.bufev = pair[0];

  std::string text = "first\n" + std::string(600, 'z') + "\nlast\n";
  evbuffer *input = bufferevent_get_input(pair[0]);
  evbuffer_unfreeze(input, 0);  // A buffered event keeps others from adding input.
  for (char &byte : text) evbuffer_add_reference(input, &byte, 1, nullptr, nullptr);
  netev_on_read(pair[0], &client);
  EXPECT_EQ((std::vector<std::string>{"first", std::string(600, 'z'), "last"}), record.lines);
  EXPECT_EQ(0u, evbuffer_get_length(input));

  bufferevent_free(pair[0]);
  bufferevent_free(pair[1]);
  event_base_free(base);
  line_buffer = nullptr;
  echo = nullptr;
}

}  // namespace
