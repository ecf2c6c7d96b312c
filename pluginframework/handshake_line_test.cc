/*
 * Runs whole handshake lines through ParseHandshake and compares what comes back. Two tests are
 * tables against one shared kAccept: accepted lines must give each field of the Handshake, refused
 * ones the complete error text, so a changed word in a message fails here. The last test passes
 * other acceptance lists to show that the lists in the messages come from the argument.
 */
#include "pluginframework/handshake_line.h"

#include <gtest/gtest.h>

namespace plugin {
namespace {

// The tables depend on these values: 3 and 4 must pass, 9 and -4 must not, and the messages print
// the lists in this order.
const HandshakeAcceptance kAccept{{3, 4}, {kProtocolNetRPC, kProtocolGRPC}};

// Cases without a host and port leave both empty, so the Unix cases also check that nothing is put
// there.
TEST(ParseHandshakeTest, GoodLines) {
  struct Case {
    std::string line;
    int version;
    NetAddr addr;
    Protocol protocol;
    std::string host, port;
  } cases[] = {
      {"1|4|unix|/tmp/plugin123456789|grpc\n", 4, {"unix", "/tmp/plugin123456789"}, "grpc"},
      // White space around the line is dropped; no protocol field means net/rpc.
      {" \t1|3|unix|/tmp/x\r\n", 3, {"unix", "/tmp/x"}, "netrpc"},
      // The server's configuration, even with a "|" in it, is not the host's business.
      {"1|4|unix|/tmp/x|grpc|Y29uZmln", 4, {"unix", "/tmp/x"}, "grpc"},
      {"1|4|unix|/tmp/x|grpc|a|b", 4, {"unix", "/tmp/x"}, "grpc"},
      // Signs and leading zeros are numbers too.
      {"+1|04|unix|/tmp/x|netrpc", 4, {"unix", "/tmp/x"}, "netrpc"},
      {"1|4|tcp|127.0.0.1:1234|grpc", 4, {"tcp", "127.0.0.1:1234"}, "grpc", "127.0.0.1", "1234"},
      {"1|4|tcp|[::1]:80", 4, {"tcp", "[::1]:80"}, "netrpc", "::1", "80"},
      {"1|4|tcp|localhost:", 4, {"tcp", "localhost:"}, "netrpc", "localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ParseHandshake(c.line, kAccept);
    // ASSERT because the value may be read only on success; it ends the whole test, so later cases
    // do not run.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->addr.network, c.addr.network);
    EXPECT_EQ(got->addr.address, c.addr.address);
    EXPECT_EQ(got->protocol, c.protocol);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

// The cases cover each stage of the parse. The -4 is a valid number and so fails as a version not
// accepted, not as a bad integer. The final bar in "1|4|unix|/tmp/x|" makes an empty protocol
// field, which is refused rather than replaced by netrpc.
TEST(ParseHandshakeTest, BadLinesGiveTheFirstFault) {
  const std::string kUnrecognizedTail =
      "\n\nThis usually means that the plugin is either invalid or simply\nneeds to be "
      "recompiled to support the latest protocol.";
  // Holds the host's core version as a literal 1, so a new kCoreProtocolVersion needs new text and
  // new lines here.
  const std::string kCoreTail =
      ", Core version: 1\n\nTo fix this, the plugin usually only needs to be recompiled.\nPlease "
      "report this to the plugin author.";
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"", "Unrecognized remote plugin message: " + kUnrecognizedTail},
      {" 1|4|unix\n", "Unrecognized remote plugin message: 1|4|unix" + kUnrecognizedTail},
      {"x|4|unix|/tmp/x", "Error parsing core protocol version: \"x\" is not an integer"},
      {"|4|unix|/tmp/x", "Error parsing core protocol version: \"\" is not an integer"},
      {"-|4|unix|/tmp/x", "Error parsing core protocol version: \"-\" is not an integer"},
      {"99999999999|4|unix|/tmp/x",
       "Error parsing core protocol version: \"99999999999\" is out of range for a signed 32-bit "
       "integer"},
      {"2|4|unix|/tmp/x|grpc",
       "Incompatible core API version with plugin. Plugin version: 2" + kCoreTail},
      {"02|4|unix|/tmp/x",
       "Incompatible core API version with plugin. Plugin version: 02" + kCoreTail},
      {"1|4x|unix|/tmp/x", "Error parsing protocol version \"4x\": \"4x\" is not an integer"},
      {"1|2147483648|unix|/tmp/x",
       "Error parsing protocol version \"2147483648\": \"2147483648\" is out of range for a signed "
       "32-bit integer"},
      {"1|9|unix|/tmp/x|grpc",
       "Incompatible API version with plugin. Plugin version: 9, Client versions: [3 4]"},
      {"1|-4|unix|/tmp/x",
       "Incompatible API version with plugin. Plugin version: -4, Client versions: [3 4]"},
      {"1|4|udp|/tmp/x|grpc", "Unknown address type: udp"},
      {"1|4|tcp|127.0.0.1|grpc", "address 127.0.0.1: missing port in address"},
      {"1|4|unix|/tmp/x|carrier-pigeon",
       "Unsupported plugin protocol \"carrier-pigeon\". Supported: [netrpc grpc]"},
      {"1|4|unix|/tmp/x|", "Unsupported plugin protocol \"\". Supported: [netrpc grpc]"},
      {"1|4|unix|/tmp/x|GRPC", "Unsupported plugin protocol \"GRPC\". Supported: [netrpc grpc]"},
      // With several faults the earliest field decides.
      {"2|x|udp|/tmp/x|nope",
       "Incompatible core API version with plugin. Plugin version: 2" + kCoreTail},
      {"1|9|udp|/tmp/x|nope",
       "Incompatible API version with plugin. Plugin version: 9, Client versions: [3 4]"},
      {"1|4|udp|/tmp/x|nope", "Unknown address type: udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ParseHandshake(c.line, kAccept);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseHandshakeTest, ErrorsListWhatTheHostAccepts) {
  HandshakeAcceptance accept{{1, 2, 5}, {kProtocolGRPC}};
  auto version = ParseHandshake("1|4|unix|/tmp/x|grpc", accept);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().Text(),
            "Incompatible API version with plugin. Plugin version: 4, Client versions: [1 2 5]");
  // The line names no protocol, so the default netrpc is filled in and then checked like a written
  // one; this acceptance takes only grpc.
  auto protocol = ParseHandshake("1|5|unix|/tmp/x", accept);
  ASSERT_FALSE(protocol.ok());
  EXPECT_EQ(protocol.error().Text(), "Unsupported plugin protocol \"netrpc\". Supported: [grpc]");
  // An empty acceptance refuses every version, so the parse ends there with an empty list, and the
  // empty protocol list is never reached.
  auto none = ParseHandshake("1|1|unix|/tmp/x|grpc", HandshakeAcceptance{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(),
            "Incompatible API version with plugin. Plugin version: 1, Client versions: []");
}

}  // namespace
}  // namespace plugin
