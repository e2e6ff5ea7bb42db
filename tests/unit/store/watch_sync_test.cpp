// Following etcd's watch as a state machine, driven by message sequences as
// the gateway writes them: the revision held moves only with events put in
// force and with progress notices (never with a creation reply, whose
// revision is etcd's head while the catch-up is still to come), a cut stream
// resumes after the last event, a compaction or a revision that goes back
// asks for a whole read, and a reply of any other shape is refused without
// moving anything. Also the reading of range and transaction replies.
#include "plugin/store/detail.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace orvane::store_detail {
namespace {

namespace bj = boost::json;

// Boost.JSON hands back null after a parse error. The EXPECT turns a typo in a test's text into a
// failure of its own; without it the null would pass for one of the shapes that must be refused.
bj::value json(const std::string& text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return v;
}

// The gateway's JSON carries keys and values as base64, so the builders below take plain text and
// encode it here: "/p/a" becomes "L3AvYQ==", the key written out by hand in the refused shapes
// further down.
std::string b64(std::string_view s) { return base64Encode(s); }

// Gateway messages.
std::string created(std::int64_t head) {
  // The revision is a quoted string, as the JSON form of protobuf writes 64-bit integers.
  return R"({"result":{"header":{"revision":")" + std::to_string(head) + R"("},"created":true}})";
}
std::string progress(std::int64_t head) {
  // Differs from created() only in the missing flag: a result with a header and neither events,
  // created nor canceled is what reads as a progress notice.
  return R"({"result":{"header":{"revision":")" + std::to_string(head) + R"("}}})";
}
std::string put(std::string_view key, std::int64_t rev) {
  // No "type" is written, since a put is the default value of that field and the gateway leaves
  // defaults out. The reader has to take a missing type as a put.
  return R"({"kv":{"key":")" + b64(key) + R"(","value":")" + b64("v") + R"(","mod_revision":")" +
         std::to_string(rev) + R"("}})";
}
std::string del(std::string_view key, std::int64_t rev) {
  // A delete names its type and has no value; mod_revision is the revision of the deletion itself.
  return R"({"type":"DELETE","kv":{"key":")" + b64(key) + R"(","mod_revision":")" + std::to_string(rev) + R"("}})";
}
// Events as a catch-up message carries them: the header has etcd's head.
std::string events(std::int64_t head, const std::vector<std::string>& evs) {
  // `head` may lie far above the events' own revisions, as with events at 101 and 102 under a head
  // of 5000. That gap is what shows whether the revision held was taken from the wrong place.
  std::string s = R"({"result":{"header":{"revision":")" + std::to_string(head) + R"("},"events":[)";
  for (std::size_t i = 0; i < evs.size(); ++i) s += (i ? "," : "") + evs[i];
  return s + "]}}";
}
std::string compacted(std::int64_t at) {
  // The header's 900 is above the revision held where this is streamed (100), so the outcome comes
  // from the cancellation and not from a revision that went back.
  return R"({"result":{"header":{"revision":"900"},"canceled":true,"compact_revision":")" + std::to_string(at) + R"("}})";
}

// What one call of stream() saw. `warn` and `why` are filled only when a message ended the stream;
// if the list simply ran out, `ended` stays Nothing.
struct Outcome {
  std::vector<std::string> applied;  // "+key" / "-key", in order
  WatchStep::Do ended = WatchStep::Do::Nothing;
  bool warn = false;
  std::string why;
};

// One stream: the messages in turn, as the store handles them, until one
// ends it (the end of the list is a cut connection).
Outcome stream(WatchSync& sync, const std::vector<std::string>& messages) {
  Outcome out;
  // `sync` belongs to the caller and lives across streams, so a second call goes on from the
  // revision the first one reached, while the new stream has to open with its own creation reply.
  sync.newStream();
  for (const std::string& text : messages) {
    const WatchMessage m = readWatchMessage(json(text));
    // onMessage() decides for the message as a whole. With 500 held, an event at 500 gives
    // ReadWhole instead of Apply, so none of that message's events is recorded.
    const WatchStep step = sync.onMessage(m);
    if (step.what == WatchStep::Do::Apply) {
      for (const WatchEvent& e : m.events) out.applied.push_back((e.present ? "+" : "-") + e.key);
    }
    // The revision moves only after the events are recorded. In the other order, a break between
    // the two steps would leave a revision that claims events never put in force, and the next
    // stream would skip them.
    if (step.what == WatchStep::Do::Apply || step.what == WatchStep::Do::Advance) sync.advance(step.revision);
    // Either step ends the stream: the messages after it are not read and the revision held stays
    // where it was.
    if (step.what == WatchStep::Do::ReadWhole || step.what == WatchStep::Do::Reconnect) {
      out.ended = step.what;
      out.warn = step.warn;
      out.why = step.why;
      break;
    }
  }
  return out;
}

using Do = WatchStep::Do;

TEST(WatchSync, MessageSequences) {
  struct Case {
    const char* what;
    std::int64_t readAt;                           // the whole read before the first stream
    std::vector<std::vector<std::string>> streams;  // each cut after its last message
    std::vector<std::string> applied;
    std::int64_t held;  // the revision held at the end; resumeFrom() is one more
    Do ended;
    bool warn;
  };
  // ReadWhole stands where the history held can't be continued, Reconnect where only the stream is
  // at fault. A warning is expected for a revision that went back and for messages out of order,
  // but not for compaction, cancellation or an error etcd reports itself.
  const std::vector<Case> cases = {
      {"a creation reply moves nothing: the catch-up is still to come", 100, {{created(5000)}}, {}, 100, Do::Nothing, false},
      {"events move the revision to their own, not to the header's head",
       100,
       {{created(5000), events(5000, {put("/p/a", 101), put("/p/b", 102)})}},
       {"+/p/a", "+/p/b"},
       102,
       Do::Nothing,
       false},
      {"cut during the catch-up: the next stream resumes after the last event",
       100,
       {{created(5000), events(5000, {put("/p/a", 101), put("/p/b", 1100)})},
        {created(5000), events(5000, {put("/p/c", 1101), del("/p/a", 2100)}), events(5000, {put("/p/d", 5000)})}},
       {"+/p/a", "+/p/b", "+/p/c", "-/p/a", "+/p/d"},
       5000,
       Do::Nothing,
       false},
      {"a progress notice: everything up to it has come",
       100,
       {{created(300), events(300, {put("/p/a", 250)}), progress(300)}},
       {"+/p/a"},
       300,
       Do::Nothing,
       false},
      {"one transaction's events at one revision", 7, {{created(9), events(9, {put("/p/a", 8), del("/p/b", 8)})}}, {"+/p/a", "-/p/b"}, 8, Do::Nothing, false},
      {"compacted away: a whole read", 100, {{compacted(400)}}, {}, 100, Do::ReadWhole, false},
      {"canceled without a compaction: a whole read",
       100,
       {{created(200), R"({"result":{"header":{"revision":"200"},"canceled":true,"cancel_reason":"permission denied"}})"}},
       {},
       100,
       Do::ReadWhole,
       false},
      {"a creation reply below the revision held (a restored backup): a whole read and a warning",
       5000,
       {{created(40)}},
       {},
       5000,
       Do::ReadWhole,
       true},
      {"a progress notice below the revision held: a whole read and a warning",
       500,
       {{created(600), progress(450)}},
       {},
       500,
       Do::ReadWhole,
       true},
      {"an event at or below the revision held: another history",
       500,
       {{created(600), events(600, {put("/p/x", 500)})}},
       {},
       500,
       Do::ReadWhole,
       true},
      {"a progress notice before the creation reply is refused", 100, {{progress(900)}}, {}, 100, Do::Reconnect, true},
      {"events before the creation reply are refused", 100, {{events(900, {put("/p/a", 101)})}}, {}, 100, Do::Reconnect, true},
      {"an error of the stream: watch again, nothing moves",
       100,
       {{created(200), R"({"error":{"grpc_code":14,"http_code":503,"message":"etcdserver: no leader"}})"}},
       {},
       100,
       Do::Reconnect,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchSync sync;
    // Stands for the read that precedes the first watch: it sets the revision held that every
    // later message is compared with.
    sync.readWhole(c.readAt);
    Outcome all;
    for (const auto& s : c.streams) {
      Outcome o = stream(sync, s);
      // Applied events add up over all streams of the case, while `ended` and `warn` are those of
      // the last stream.
      all.applied.insert(all.applied.end(), o.applied.begin(), o.applied.end());
      all.ended = o.ended;
      all.warn = o.warn;
    }
    EXPECT_EQ(all.applied, c.applied);
    EXPECT_EQ(sync.applied(), c.held);
    // A watch's start revision is inclusive, so resuming at the held revision would deliver its
    // events again. After the cut at 1100 the next stream starts at 1101, which is just where
    // "/p/c" was put.
    EXPECT_EQ(sync.resumeFrom(), c.held + 1);
    EXPECT_EQ(all.ended, c.ended);
    EXPECT_EQ(all.warn, c.warn);
  }
}

TEST(WatchSync, ARepeatedCreationReplyAndAWholeReadStartAfresh) {
  WatchSync sync;
  sync.readWhole(10);
  // The first creation reply equals the revision held, which is allowed. The second, at 3, is
  // below it and would ask for a whole read if it were the first of its stream.
  Outcome o = stream(sync, {created(10), created(3), events(12, {put("/p/a", 12)})});
  EXPECT_EQ(o.ended, Do::Nothing);  // a second creation reply in one stream says nothing
  EXPECT_EQ(sync.applied(), 12);
  // After a restore the whole read sets the revision lower, and it holds.
  sync.readWhole(4);
  // The event at 5 is taken because 4 is now held. Had the earlier 12 remained, both the creation
  // reply and the event would count as going back.
  o = stream(sync, {created(4), events(5, {put("/p/b", 5)})});
  EXPECT_EQ(o.applied, std::vector<std::string>{"+/p/b"});
  EXPECT_EQ(sync.applied(), 5);
}

TEST(WatchSync, CurrentRevisionFromAnotherReply) {
  WatchSync sync;
  sync.readWhole(100);
  // A higher revision only says that etcd has moved on; the events up to it still have to come
  // through the watch, so 150 must not become the revision held.
  EXPECT_EQ(sync.onCurrentRevision(150).what, Do::Nothing);
  EXPECT_EQ(sync.onCurrentRevision(100).what, Do::Nothing);
  EXPECT_EQ(sync.onCurrentRevision(0).what, Do::Nothing);  // no revision: nothing to compare
  // The text "from 100 to 99" also shows that none of the three calls before it moved the
  // revision.
  const WatchStep back = sync.onCurrentRevision(99);
  EXPECT_EQ(back.what, Do::ReadWhole);
  EXPECT_TRUE(back.warn);
  EXPECT_NE(back.why.find("went back from 100 to 99"), std::string::npos) << back.why;
}

TEST(WatchSync, MessagesOfAnotherShapeAreRefusedAndMoveNothing) {
  // One fault per entry. Order counts as shape too: mod_revision 9 followed by 8 in one message is
  // refused, whereas two events at the same revision are a transaction and pass in the sequences
  // above.
  const char* shapes[] = {
      "[]",
      "null",
      R"("text")",
      "17",
      R"({})",
      R"({"result":null})",
      R"({"result":[]})",
      R"({"result":"x"})",
      R"({"result":{"header":{"revision":"5"},"created":"yes"}})",
      R"({"result":{"header":{"revision":"5"},"canceled":1}})",
      R"({"result":{"header":{"revision":"5"},"events":{}}})",
      R"({"result":{"header":{"revision":"5"},"events":[null]}})",
      R"({"result":{"header":{"revision":"5"},"events":[{"kv":"x"}]}})",
      R"({"result":{"header":{"revision":"5"},"events":[{"kv":null}]}})",
      R"({"result":{"header":{"revision":"5"},"events":[{"kv":[]}]}})",
      R"({"result":{"header":{"revision":"5"},"events":[{"type":"PATCH","kv":{"key":"L3AvYQ==","mod_revision":"5"}}]}})",
      R"({"result":{"header":{"revision":"5"},"events":[{"kv":{"key":7,"mod_revision":"5"}}]}})",
      R"({"result":{"header":{"revision":"5"},"events":[{"kv":{"key":"!!","mod_revision":"5"}}]}})",
      R"({"result":{"header":{"revision":"5"},"events":[{"kv":{"key":"L3AvYQ==","value":{},"mod_revision":"5"}}]}})",
      R"({"result":{"header":{"revision":"5"},"events":[{"kv":{"key":"L3AvYQ=="}}]}})",
      R"({"result":{"header":{"revision":"5"},"events":[{"kv":{"key":"L3AvYQ==","mod_revision":"99999999999999999999"}}]}})",
      R"({"result":{"header":{"revision":"5"},"events":[{"kv":{"key":"L3AvYQ==","mod_revision":"-3"}}]}})",
      R"({"result":{"header":{"revision":"9"},"events":[{"kv":{"key":"L3AvYQ==","mod_revision":"9"}},{"kv":{"key":"L3AvYQ==","mod_revision":"8"}}]}})",
      R"({"result":{"header":{"revision":"5"},"created":true,"events":[{"kv":{"key":"L3AvYQ==","mod_revision":"5"}}]}})",
      R"({"result":{"header":{}}})",
      R"({"result":{"header":{"revision":"99999999999999999999"}}})",
      R"({"result":{"header":{"revision":"12x"}}})",
  };
  for (const char* text : shapes) {
    SCOPED_TRACE(text);
    const WatchMessage m = readWatchMessage(json(text));
    EXPECT_EQ(m.kind, WatchMessage::Kind::Bad);
    EXPECT_FALSE(m.error.empty());
    WatchSync sync;
    sync.readWhole(4);
    // The creation reply comes first and the headers lie above the 4 held, so neither a missing
    // reply nor a lower revision can be the cause of the refusal. An event wrongly accepted would
    // show as a revision above 4.
    const Outcome o = stream(sync, {created(4), text});
    EXPECT_EQ(o.ended, Do::Reconnect);
    EXPECT_TRUE(o.warn);
    EXPECT_EQ(sync.applied(), 4);
  }
  // The shapes etcd does write read as they should.
  const WatchMessage ok = readWatchMessage(json(events(9, {put("/p/a", 8), del("/p/b", 9)})));
  // These two have to stop the test, since the checks below index the events.
  ASSERT_EQ(ok.kind, WatchMessage::Kind::Events);
  ASSERT_EQ(ok.events.size(), 2u);
  EXPECT_EQ(ok.events[0].key, "/p/a");
  EXPECT_EQ(ok.events[0].value, "v");
  EXPECT_TRUE(ok.events[0].present);
  EXPECT_FALSE(ok.events[1].present);
  EXPECT_EQ(ok.events[1].modRevision, 9);
  EXPECT_EQ(readWatchMessage(json(created(3))).kind, WatchMessage::Kind::Created);
  EXPECT_EQ(readWatchMessage(json(progress(3))).kind, WatchMessage::Kind::Progress);
  // An empty event list has nothing to apply, so only its header counts, as in a progress notice.
  EXPECT_EQ(readWatchMessage(json(R"({"result":{"header":{"revision":"3"},"events":[]}})")).kind,
            WatchMessage::Kind::Progress);
  const WatchMessage gone = readWatchMessage(json(compacted(77)));
  EXPECT_EQ(gone.kind, WatchMessage::Kind::Canceled);
  // The compaction's own revision is read, not the header's 900.
  EXPECT_EQ(gone.compactRevision, 77);
}

TEST(Replies, RangeRepliesOfEveryShape) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t keys;
    bool more;
  };
  const Case cases[] = {
      {"[]", false, 0, false},
      {"null", false, 0, false},
      {R"("x")", false, 0, false},
      {R"({"result":null})", false, 0, false},
      {R"({})", false, 0, false},
      {R"({"header":{}})", false, 0, false},
      {R"({"header":{"revision":"7"}})", true, 0, false},  // an empty prefix
      {R"({"header":{"revision":"7"},"kvs":{}})", false, 0, false},
      {R"({"header":{"revision":"7"},"kvs":[1]})", false, 0, false},
      {R"({"header":{"revision":"7"},"kvs":[{"value":"eA=="}]})", false, 0, false},
      {R"({"header":{"revision":"7"},"kvs":[{"key":"!"}]})", false, 0, false},
      {R"({"header":{"revision":"7"},"kvs":[{"key":"YQ==","value":5}]})", false, 0, false},
      {R"({"header":{"revision":"7"},"kvs":[{"key":"YQ=="}],"more":"yes"})", false, 0, false},
      {R"({"header":{"revision":"7"},"kvs":[{"key":"YQ=="},{"key":"Yg=="},{"key":"Yw=="}]})", false, 0, false},  // over the limit
      {R"({"header":{"revision":"7"},"kvs":[{"key":"YQ==","value":"eA=="},{"key":"Yg=="}],"more":true,"count":"5"})", true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RangePage page;
    std::string error;
    // The 2 is the limit asked for: three keys are refused, two keys with "more" set are a full
    // page. A key without a value is accepted, a value without a key is not.
    EXPECT_EQ(readRangeReply(json(c.text), 2, page, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(page.kvs.size(), c.keys);
      EXPECT_EQ(page.more, c.more);
      EXPECT_EQ(page.revision, 7);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(Replies, TransactionOutcome) {
  struct Case {
    const char* text;
    // `ok` tells whether the reply could be read at all, `succeeded` whether the transaction went
    // through. A readable reply with succeeded false is a normal answer, not an error.
    bool ok, succeeded;
  };
  const Case cases[] = {
      {"{}", false, false},  // no commit said
      {"[]", false, false},
      {R"({"result":null})", false, false},
      {R"({"header":{"revision":"9"},"succeeded":"true"})", false, false},
      {R"({"header":{"revision":"9"}})", true, false},  // the gateway leaves false out
      {R"({"header":{"revision":"9"},"succeeded":true,"responses":[{}]})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as true so that the expected false must be written by txnOutcome(), also for a reply
    // it refuses.
    bool succeeded = true;
    std::string error;
    EXPECT_EQ(txnOutcome(json(c.text), succeeded, error), c.ok);
    EXPECT_EQ(succeeded, c.succeeded);
  }
}

// Anything that is not a whole number from 0 to the largest int64 reads as 0, the value
// onCurrentRevision() takes as no revision. 9223372036854775807 is kept, and one more gives 0
// instead of wrapping to a negative number.
TEST(Replies, Int64FieldsNeverOverflow) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case cases[] = {
      {R"({"n":"12"})", 12},
      {R"({"n":12})", 12},
      {R"({"n":"9223372036854775807"})", 9223372036854775807},
      {R"({"n":"9223372036854775808"})", 0},
      {R"({"n":"99999999999999999999999999"})", 0},
      {R"({"n":18446744073709551615})", 0},
      {R"({"n":-5})", 0},
      {R"({"n":"-5"})", 0},
      {R"({"n":""})", 0},
      {R"({"n":"1a"})", 0},
      {R"({"n":1.5})", 0},
      {R"({"m":1})", 0},
      {R"([1])", 0},
  };
  // A missing field and a reply that isn't an object end in the same 0, so the caller can't tell
  // them from a written 0.
  for (const Case& c : cases) EXPECT_EQ(intField(json(c.text), "n"), c.want) << c.text;
}

}  // namespace
}  // namespace orvane::store_detail
