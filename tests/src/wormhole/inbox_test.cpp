/*
 * Runs a scripted series of mailbox messages through an Inbox that knows its own side as "me",
 * then takes them out again by phase. Messages from the own side are echoes and are not stored; of
 * the peer's, the first per known phase is kept, whatever order they arrive in. Taking a message
 * removes it. Numbered phases are plain decimals without leading zeros.
 */
#include "src/wormhole/inbox.h"

#include <gtest/gtest.h>

namespace kiv::wormhole {
namespace {

using Outcome = Inbox::Outcome;

TEST(InboxTest, FilesTheFirstPeerMessageOfEachKnownPhase) {
  struct Step {
    std::string_view side;
    std::string_view phase;
    std::string_view body;
    Outcome outcome;
  } steps[] = {
      {"me", "pake", "aa", Outcome::kEcho},
      {"peer", "1", "b1", Outcome::kAccepted},  // early: kept until phase 0 is taken
      {"peer", "pake", "bb", Outcome::kAccepted},
      {"peer", "pake", "cc", Outcome::kDuplicate},
      {"peer", "version", "dd", Outcome::kAccepted},
      {"peer", "0", "b0", Outcome::kAccepted},
      {"peer", "0", "ee", Outcome::kDuplicate},
      {"me", "0", "ff", Outcome::kEcho},
      {"peer", "dilate-0", "11", Outcome::kUnknownPhase},
      {"peer", "01", "22", Outcome::kUnknownPhase},
      {"peer", "-1", "33", Outcome::kUnknownPhase},
  };
  Inbox inbox("me");
  EXPECT_FALSE(inbox.heard_from_peer());
  for (const Step& s : steps) {
    EXPECT_EQ(inbox.accept(s.side, s.phase, std::string(s.body)), s.outcome) << s.side << " " << s.phase;
  }
  EXPECT_TRUE(inbox.heard_from_peer());
  struct Take {
    std::string_view phase;
    std::optional<std::string_view> body;
  } takes[] = {
      {"pake", "bb"}, {"pake", std::nullopt}, {"version", "dd"}, {"0", "b0"}, {"1", "b1"},
      {"2", std::nullopt}, {"dilate-0", std::nullopt}, {"01", std::nullopt},
  };
  // The order matters: the second "pake" finds nothing because the first removed it. That one
  // yields "bb", not the later "cc", and "01" is no alias for "1".
  for (const Take& t : takes) {
    auto message = inbox.take(t.phase);
    ASSERT_EQ(message.has_value(), t.body.has_value()) << t.phase;
    if (message) {
      EXPECT_EQ(message->body, *t.body) << t.phase;
      EXPECT_EQ(message->side, "peer");
    }
  }
}

TEST(InboxTest, EchoesAloneAreNotHearingFromThePeer) {
  Inbox inbox("me");
  inbox.accept("me", "pake", "aa");
  inbox.accept("me", "version", "bb");
  EXPECT_FALSE(inbox.heard_from_peer());
  EXPECT_FALSE(inbox.take("pake"));
}

TEST(InboxTest, NumberedPhases) {
  // Nineteen nines still fit an unsigned 64-bit number, whose maximum is 18446744073709551615; the
  // twenty nines below do not.
  for (std::string_view phase : {"0", "1", "10", "9999999999999999999"}) {
    EXPECT_TRUE(Inbox::is_numbered_phase(phase)) << phase;
  }
  for (std::string_view phase : {"", "00", "01", "1a", "+1", "99999999999999999999", "version"}) {
    EXPECT_FALSE(Inbox::is_numbered_phase(phase)) << phase;
  }
}

}  // namespace
}  // namespace kiv::wormhole
