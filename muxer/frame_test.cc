/*
 * Pins down what peers and callers can observe: the header's byte layout and text, the numeric
 * wire constants, the error texts, the default settings and the order in which config rules are
 * applied. The table-driven tests name the current row with SCOPED_TRACE, so a failure inside the
 * loop can be tied to its case.
 */
#include "muxer/frame.h"

#include <gtest/gtest.h>

#include "helper/iox/writer.h"
#include "muxer/mux.h"

namespace muxer {
namespace {

TEST(HeaderTest, EncodesBigEndianAndDecodesBack) {
  // SYN and FIN combine to 1 | 4 = 5, and the eight bytes of stream id and length all differ, so a
  // swapped byte or field shows up in the comparison.
  Header h = MakeHeader(FrameType::kWindowUpdate, kFlagSYN | kFlagFIN, 0x01020304, 0xA0B0C0D0);
  auto raw = h.Encode();
  const std::array<uint8_t, 12> want = {0x00, 0x01, 0x00, 0x05, 0x01, 0x02,
                                        0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(raw, want);
  Header back = Header::Decode(raw.data());
  EXPECT_EQ(back.version, 0);
  EXPECT_EQ(back.type, 1);
  EXPECT_EQ(back.flags, 5);
  EXPECT_EQ(back.stream_id, 0x01020304u);
  EXPECT_EQ(back.length, 0xA0B0C0D0u);

  // Version 7 and type 9 are not defined values, yet they must decode unchanged. The flags have a
  // nonzero high byte, which the value 5 above does not, so losing that byte would be noticed
  // here.
  const uint8_t flags_hi[12] = {7, 9, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0};
  Header odd = Header::Decode(flags_hi);
  EXPECT_EQ(odd.version, 7);
  EXPECT_EQ(odd.type, 9);
  EXPECT_EQ(odd.flags, 0x1234);
}

TEST(HeaderTest, TextForm) {
  EXPECT_EQ(MakeHeader(FrameType::kGoAway, kFlagACK, 3, 4).String(),
            "Vsn:0 Type:3 Flags:2 StreamID:3 Length:4");
  // The largest 32-bit stream id would print as -1 if it were formatted as signed.
  EXPECT_EQ(MakeHeader(FrameType::kData, 0, 4294967295u, 262144).String(),
            "Vsn:0 Type:0 Flags:0 StreamID:4294967295 Length:262144");
}

// The expected numbers are written out as literals because both ends of a connection must agree on
// them; renumbering an enumerator or flag would change the protocol.
TEST(ConstTest, WireValues) {
  EXPECT_EQ(static_cast<int>(FrameType::kData), 0);
  EXPECT_EQ(static_cast<int>(FrameType::kWindowUpdate), 1);
  EXPECT_EQ(static_cast<int>(FrameType::kPing), 2);
  EXPECT_EQ(static_cast<int>(FrameType::kGoAway), 3);
  EXPECT_EQ(kFlagSYN, 1);
  EXPECT_EQ(kFlagACK, 2);
  EXPECT_EQ(kFlagFIN, 4);
  EXPECT_EQ(kFlagRST, 8);
  EXPECT_EQ(kGoAwayNormal, 0u);
  EXPECT_EQ(kGoAwayProtoErr, 1u);
  EXPECT_EQ(kGoAwayInternalErr, 2u);
}

TEST(ConstTest, ErrorTexts) {
  const std::pair<fault::Error, const char*> cases[] = {
      {ErrInvalidVersion, "invalid protocol version"},
      {ErrInvalidMsgType, "invalid msg type"},
      {ErrSessionShutdown, "session shutdown"},
      {ErrStreamsExhausted, "streams exhausted"},
      {ErrDuplicateStream, "duplicate stream initiated"},
      {ErrRecvWindowExceeded, "recv window exceeded"},
      {ErrTimeout, "i/o deadline reached"},
      {ErrStreamClosed, "stream closed"},
      {ErrUnexpectedFlag, "unexpected flag"},
      {ErrRemoteGoAway, "remote end is not accepting connections"},
      {ErrConnectionReset, "connection reset"},
      {ErrConnectionWriteTimeout, "connection write timeout"},
      {ErrKeepAliveTimeout, "keepalive timeout"},
  };
  for (const auto& [err, text] : cases) {
    SCOPED_TRACE(text);
    // Compares the text rather than the error value, so rewording a message fails here even though
    // comparisons against the constant would still work.
    EXPECT_EQ(err.Text(), text);
  }
}

TEST(ConfigTest, Defaults) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.AcceptBacklog, 256);
  EXPECT_TRUE(c.EnableKeepAlive);
  EXPECT_EQ(c.KeepAliveInterval, std::chrono::seconds(30));
  EXPECT_EQ(c.ConnectionWriteTimeout, std::chrono::seconds(10));
  EXPECT_EQ(c.MaxStreamWindowSize, 262144u);
  // Compares pointers: the default sink is one shared object, so two separate calls must return
  // the same one.
  EXPECT_EQ(c.LogOutput, DefaultLogOutput());
  EXPECT_FALSE(c.Logger);
  // An error that tests false means that the config passed.
  EXPECT_FALSE(VerifyConfig(c));
}

// Rows that break two rules at once show which is checked first: backlog, then interval, then
// window, then the loggers. The window rows sit on both sides of the limit, where 262143 fails and
// 262144 itself passes.
TEST(ConfigTest, VerifyRulesInOrder) {
  auto logger = [](std::string_view) {};
  struct Case {
    const char* name;
    // Applied to a fresh default config, so a row states only what differs from settings that are
    // valid as they stand.
    std::function<void(Config&)> change;
    const char* want;  // empty: passes
  };
  const Case cases[] = {
      {"backlog zero", [](Config& c) { c.AcceptBacklog = 0; }, "backlog must be positive"},
      {"backlog negative, interval zero too",
       [](Config& c) {
         c.AcceptBacklog = -1;
         c.KeepAliveInterval = {};
       },
       "backlog must be positive"},
      {"interval zero", [](Config& c) { c.KeepAliveInterval = {}; },
       "keep-alive interval must be positive"},
      {"interval negative, window small too",
       [](Config& c) {
         c.KeepAliveInterval = std::chrono::seconds(-1);
         c.MaxStreamWindowSize = 1;
       },
       "keep-alive interval must be positive"},
      {"window 262143", [](Config& c) { c.MaxStreamWindowSize = 262143; },
       "MaxStreamWindowSize must be larger than 262144"},
      {"window 262144", [](Config& c) { c.MaxStreamWindowSize = 262144; }, ""},
      {"window small and both loggers",
       [&](Config& c) {
         c.MaxStreamWindowSize = 0;
         // The default LogOutput is still set, so this breaks the logger rule as well; the window
         // error must still win.
         c.Logger = logger;
       },
       "MaxStreamWindowSize must be larger than 262144"},
      {"both loggers", [&](Config& c) { c.Logger = logger; },
       "both Logger and LogOutput may not be set, select one"},
      {"no logger", [](Config& c) { c.LogOutput = nullptr; },
       "one of Logger or LogOutput must be set, select one"},
      {"logger only",
       [&](Config& c) {
         // The default sink has to be cleared first, or setting Logger would leave both outputs
         // set.
         c.LogOutput = nullptr;
         c.Logger = logger;
       },
       ""},
      {"other output", [](Config& c) { c.LogOutput = std::make_shared<iox::DiscardWriter>(); }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = DefaultConfig();
    tc.change(c);
    fault::Error err = VerifyConfig(c);
    // A passing config is mapped to the empty text, which lets one comparison serve both passing
    // and failing rows.
    EXPECT_EQ(err ? err.Text() : "", tc.want);
  }
}

}  // namespace
}  // namespace muxer
