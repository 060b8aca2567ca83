// The chat routes over HTTP against the real back-end: trimming and length limit, the sender
// taken from this station, the "send_chat" outbox row written before the log entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "base/time.h"
#include "records/chat.h"
#include "records/client_message.h"

namespace kestrav::testing {
namespace {

// Posts chat messages built by message() to the message routes and compares what comes out in
// three places: the HTTP answer, the outbox rows and the log. read_message() turns an answer back
// into a record and send_chat_text() turns that record into the row the outbox must hold, so rows
// are checked against what was answered, not what was sent. Cases of one table share a single
// back-end, so rows and entries add up from case to case.
ChatMessage message(std::string id, std::string text) {
  ChatMessage m;
  m.id = std::move(id);
  m.sender_id = "CLI-0A1B2C";
  m.sender_callsign = "PAT-07";
  m.channel = "general";
  m.text = std::move(text);
  m.created_at = UtcTime::from_unix(1'700'000'000);
  return m;
}

// A body that does not parse records a failure and gives a default message, so the caller's
// comparisons still run instead of reading the value of an error.
ChatMessage read_message(const RawResponse& response) {
  Result<ChatMessage, json::JsonError> m = read_chat_message(response.body);
  EXPECT_TRUE(m.ok()) << response.body;
  return m.ok() ? std::move(m).value() : ChatMessage{};
}

std::string send_chat_text(const ChatMessage& m) {
  ClientMessage out{m};
  return write_client_message(out);
}

// The count is in pieces, not bytes: "é" takes two bytes in UTF-8, so 1000 of them make 2000
// bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

using ChatApi = LocalApiTest;

TEST_F(ChatApi, EmptyLogListsAsAnEmptyArray) {
  RawResponse response = get("/api/messages");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(response.body, "[]");
}

TEST_F(ChatApi, PostQueuesThenLogsTheCompletedMessage) {
  // The text and the two sender fields all differ from the values expected in the answer, so a
  // back-end that merely echoed the body would fail.
  ChatMessage sent = message("MSG-1", "  Cap au 270\n");
  sent.sender_id = "CLI-AUTRE";
  sent.sender_callsign = "INTRUS";
  // message() dates the record 1'700'000'000, in November 2023, so the later comparison holds only
  // if the back-end puts its own time.
  const UtcTime before = UtcTime::now();

  RawResponse response = post("/api/messages", chat_message_to_json(sent));
  ASSERT_EQ(response.status, 201) << response.body;
  EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json");
  ChatMessage answer = read_message(response);
  EXPECT_EQ(answer.id, "MSG-1");
  EXPECT_EQ(answer.text, "Cap au 270");
  EXPECT_EQ(answer.sender_id, "CLI-0A1B2C");
  EXPECT_EQ(answer.sender_callsign, "PAT-07");
  EXPECT_EQ(answer.channel, "general");
  EXPECT_GE(answer.created_at, before);
  // An unset position_ref must be left out altogether, not written as null.
  EXPECT_EQ(response.body.find("position_ref"), std::string::npos);

  // The post went to /api and the list is read from /api/v1: both must reach the same log.
  EXPECT_EQ(get("/api/v1/messages").body, "[" + response.body + "]");
  std::vector<std::string> rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], send_chat_text(answer));
  // Compares with the raw answer, without going through the record reader and writer as the line
  // above does.
  EXPECT_EQ(rows[0], R"({"type":"send_chat","payload":)" + response.body + "}");
}

TEST_F(ChatApi, AfterALoginTheStationStillSignsWithItsConfiguredCallsign) {
  struct Case {
    const char* name;
    std::optional<std::string> callsign;
    std::string display_name;
  };
  const std::vector<Case> cases = {
      {"user with a callsign", "VIGIE", "Vigie"},
      {"user without a callsign", std::nullopt, "Officier de quart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(c.callsign, c.display_name, UserRole::osc);
    ChatMessage answer =
        read_message(post("/api/v1/messages", chat_message_to_json(message("M", "ok"))));
    EXPECT_EQ(answer.sender_callsign, "PAT-07");
    EXPECT_EQ(answer.sender_id, "CLI-0A1B2C");
    // The rows of earlier cases are still there, so the one just queued is the last.
    EXPECT_EQ(outbox().back(), send_chat_text(answer));
  }
}

TEST_F(ChatApi, TextIsTrimmedOfUnicodeWhiteSpaceAndLimitedTo2000Bytes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> stored;  // none: refused with 400
  };
  // The limit counts bytes after trimming: 1000 "é" and one "e" are only 1001 letters but 2001
  // bytes, refused, while the last case sends 1 + 2000 + 3 = 2004 bytes and passes.
  const std::vector<Case> cases = {
      {"spaces, tabs and line breaks only", " \t\r\n ", std::nullopt},
      {"empty", "", std::nullopt},
      {"line break inside stays", "\tun\ndeux ", "un\ndeux"},
      {"no-break and ideographic spaces", "\u00a0\u3000Reçu\u00a0", "Reçu"},
      {"zero-width space is not white space", "\u200b", "\u200b"},
      {"2000 bytes of two-byte letters", repeat("é", 1000), repeat("é", 1000)},
      {"2001 bytes", repeat("é", 1000) + "e", std::nullopt},
      {"2000 bytes inside white space", " " + repeat("a", 2000) + "\u3000", repeat("a", 2000)},
  };
  // Counts the accepted cases, five of the eight; a refused one must add neither a row nor an
  // entry.
  std::size_t queued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse response = post("/api/messages", chat_message_to_json(message("MSG", c.text)));
    if (c.stored) {
      ASSERT_EQ(response.status, 201) << response.body;
      EXPECT_EQ(read_message(response).text, *c.stored);
      ++queued;
    } else {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(response.body, "Message vide ou trop long");
    }
  }
  EXPECT_EQ(outbox().size(), queued);
  EXPECT_EQ(state().chat_log->snapshot().size(), queued);
}

TEST_F(ChatApi, SameIdTwiceGivesTwoEntriesAndTwoRows) {
  // The id is not a key in the log: the same body is accepted again and nothing is merged.
  const std::string body = chat_message_to_json(message("MSG-2", "bis"));
  ASSERT_EQ(post("/api/messages", body).status, 201);
  ASSERT_EQ(post("/api/messages", body).status, 201);
  EXPECT_EQ(state().chat_log->snapshot().size(), 2u);
  EXPECT_EQ(outbox().size(), 2u);
}

TEST_F(ChatApi, BodiesRefusedByTheHttpLayer) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // Valid JSON with a missing or invalid member gives 422, while an empty body gives 400.
  const std::vector<Case> cases = {
      {"no created_at",
       R"({"id":"M","sender_id":"a","sender_callsign":"b","channel":"c","text":"t","priority":"normal"})",
       422},
      {"no id",
       R"({"sender_id":"a","sender_callsign":"b","channel":"c","text":"t","priority":"normal",)"
       R"("created_at":"2024-01-01T00:00:00Z"})",
       422},
      {"priority outside its set",
       R"({"id":"M","sender_id":"a","sender_callsign":"b","channel":"c","text":"t",)"
       R"("priority":"urgent","created_at":"2024-01-01T00:00:00Z"})",
       422},
      {"empty body", "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post("/api/messages", c.body).status, c.status);
  }
  // The body is a valid message, so the content type alone causes the refusal.
  EXPECT_EQ(post("/api/messages", chat_message_to_json(message("M", "t")), "text/plain").status,
            415);
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(get("/api/messages").body, "[]");
}

TEST_F(ChatApi, OutboxFailureAnswers500AndLeavesTheLogUnchanged) {
  // The fault hits the first of the two writes, so a message must not show in the log with nothing
  // queued for it.
  fail_statement("outbox", "INSERT");
  RawResponse response = post("/api/messages", chat_message_to_json(message("MSG-3", "perdu")));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "Erreur de la base locale");
  EXPECT_EQ(get("/api/messages").body, "[]");
}

}  // namespace
}  // namespace kestrav::testing
