/*
 * Saves task-graph sessions as database rows and reads them back, with the flow context turned
 * into one JSON document on the way. A save goes from session to record to document to row, and a
 * read takes the same path in reverse, refusing a document that lacks a required member. The
 * record methods report failures as FlowStorageError; the runner's save, get and remove wrap them
 * and turn that text into the runner's own storage error. The lookup of the current task goes to
 * the database directly and skips the JSON step.
 */
#include "src/repositories/graph_flow_session_store.hpp"

#include "src/queries/queries.hpp"
#include "src/repositories/json_check.hpp"
#include "src/repositories/timestamp_text.hpp"

#include <fmt/format.h>

#include <charconv>

namespace zv {

using nlohmann::json;
using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

namespace {

// These spellings are written into saved documents and parse_role accepts exactly them, so the two
// functions must change together or stored sessions stop loading. The return after the switch
// covers a value outside the named roles.
std::string_view role_name(ChatRole r) {
  switch (r) {
    case ChatRole::User: return "User";
    case ChatRole::Assistant: return "Assistant";
    case ChatRole::System: return "System";
  }
  return "User";
}

// Letter case counts: "user" gives no role, and decode_flow_context then refuses the whole
// document.
std::optional<ChatRole> parse_role(std::string_view s) {
  if (s == "User") return ChatRole::User;
  if (s == "Assistant") return ChatRole::Assistant;
  if (s == "System") return ChatRole::System;
  return std::nullopt;
}

// Reads `count` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t count) {
  // Checking the whole span first means a short text gives an empty result instead of a read past
  // its end.
  if (pos + count > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

FlowStorageError storage_error(std::string_view prefix, std::string_view text) {
  return FlowStorageError{fmt::format("{}{}", prefix, text)};
}

}  // namespace

std::string format_flow_timestamp(Nanos t) { return repo::format_timestamp(t, repo::kRfc3339Utc); }

// Checks the fixed positions first, then the calendar, then the fraction and the zone, and returns
// the instant in UTC. For example, 2025-03-01T08:05:09.12-01:30 gives 120000000 nanoseconds and an
// offset of -90 minutes; subtracting that offset yields 09:35:09.12 UTC.
std::optional<Nanos> parse_flow_timestamp(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.f+](Z|±HH:MM)
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The shortest accepted text has 20 characters: 19 for date and time, and one for Z. The
  // successful digit reads only prove 19, so this length test is what makes the read of s[19]
  // below valid.
  if (!year || !month || !day || !hour || !minute || !second || s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month),
                                        std::chrono::day(*day)};
  // A second of 60 is let through for leap seconds and simply carried over in the sum, so 23:59:60
  // becomes midnight of the next day.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so finer fractions are cut and not rounded.
      // This also keeps nanos below one billion however long the fraction is.
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".12" leaves 12 with a count of 2, and seven
    // multiplications make it 120000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  std::chrono::minutes offset{0};
  // The zone must end the text. For a plain Z there is nothing to do, as offset is already zero.
  // Both branches compare the length before they read s[pos], so a text that stops right after its
  // fraction falls through to the refusal.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::minutes(*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return Nanos(std::chrono::sys_days(ymd)) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + std::chrono::nanoseconds(nanos) - offset;
}

// Writes the shape that decode_flow_context requires, so a renamed member must change in both, and
// rows already saved under the old name would no longer load.
json encode_flow_context(FlowContextSnapshot context) {
  // A default json value is null, not an empty object. Without this start, a context with no
  // entries would be written as "data": null, which the decoder refuses; the messages array below
  // is started explicitly for the same reason.
  json data = json::object();
  for (auto& [key, value] : context.data) data[key] = std::move(value);
  json messages = json::array();
  for (const auto& m : context.messages) {
    messages.push_back(
        json{{"role", role_name(m.role)}, {"content", m.content}, {"timestamp", format_flow_timestamp(m.timestamp)}});
  }
  // The library reads a braced list of pairs that begin with strings as an object, which is how
  // the nested braces become chat_history.
  return json{{"data", std::move(data)},
              {"chat_history",
               {{"messages", std::move(messages)},
                {"max_messages", context.max_messages ? json(*context.max_messages) : json(nullptr)}}}};
}

// Stops at the first problem and returns its text, so a caller gets either a complete snapshot or
// none. The containers are checked before the first value is moved out of doc.
std::expected<FlowContextSnapshot, std::string> decode_flow_context(json doc) {
  using Err = std::unexpected<std::string>;
  if (!doc.is_object()) return Err("invalid type: expected struct Context");
  auto data = doc.find("data");
  if (data == doc.end()) return Err("missing field `data`");
  if (!data->is_object()) return Err("invalid type: `data` must be a map");
  auto history = doc.find("chat_history");
  if (history == doc.end()) return Err("missing field `chat_history`");
  if (!history->is_object()) return Err("invalid type: `chat_history` must be a struct ChatHistory");
  auto messages = history->find("messages");
  if (messages == history->end()) return Err("missing field `messages`");
  if (!messages->is_array()) return Err("invalid type: `messages` must be a sequence");

  FlowContextSnapshot out;
  for (auto& [key, value] : data->items()) out.data.emplace(key, std::move(value));
  // A new snapshot starts with a limit of 1000. Clearing it here makes an absent or null
  // max_messages mean no limit instead of that default.
  out.max_messages.reset();
  if (auto max = history->find("max_messages"); max != history->end() && !max->is_null()) {
    // Parsed text yields an unsigned number only for a non-negative integer, so -1 and 5.0 are
    // both refused. A document built in code from a signed int would be refused as well, even if
    // its value is positive.
    if (!max->is_number_unsigned()) return Err("invalid type: `max_messages` must be an unsigned integer or null");
    out.max_messages = max->get<std::uint64_t>();
  }
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const auto& m = (*messages)[i];
    if (!m.is_object()) return Err(fmt::format("invalid type: message {} must be a struct", i));
    auto role = m.find("role");
    auto content = m.find("content");
    auto stamp = m.find("timestamp");
    if (role == m.end()) return Err(fmt::format("missing field `role` in message {}", i));
    if (content == m.end()) return Err(fmt::format("missing field `content` in message {}", i));
    if (stamp == m.end()) return Err(fmt::format("missing field `timestamp` in message {}", i));
    // The type is tested first because get<std::string>() throws on anything but a string. A role
    // of the wrong type thus ends in the same error as an unknown name; the timestamp below is
    // handled the same way.
    auto parsed_role = role->is_string() ? parse_role(role->get<std::string>()) : std::nullopt;
    if (!parsed_role) {
      return Err(fmt::format("unknown variant {}, expected one of `User`, `Assistant`, `System`", role->dump()));
    }
    if (!content->is_string()) return Err(fmt::format("invalid type: `content` of message {} must be a string", i));
    auto parsed_stamp = stamp->is_string() ? parse_flow_timestamp(stamp->get<std::string>()) : std::nullopt;
    if (!parsed_stamp) return Err(fmt::format("invalid timestamp {} in message {}", stamp->dump(), i));
    out.messages.push_back(ChatMessage{*parsed_role, content->get<std::string>(), *parsed_stamp});
  }
  return out;
}

GraphFlowSessionStore::Result<void> GraphFlowSessionStore::save_record(FlowSessionRecord session) const {
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(storage_error("Failed to get pool connection: ", conn.error().display()));
  // Only the context is moved out of session; its other members are still needed by the statement
  // below.
  json context = encode_flow_context(std::move(session.context));
  // An error found here returns before the statement runs, so the stored row stays as it was.
  if (auto error = repo::json_write_error(context)) {
    co_return std::unexpected(storage_error("Failed to serialize context: ", *error));
  }
  // The view points into session, which is a by-value parameter and lives in the coroutine frame,
  // so it stays valid while the statement is awaited. A session without a message passes an empty
  // optional, which is distinct from an empty text.
  std::optional<std::string_view> status;
  if (session.status_message) status = *session.status_message;
  auto done = co_await queries::save_graph_flow_session(*conn, session.id, session.graph_id, session.current_task_id,
                                                         status, context);
  if (!done) co_return std::unexpected(storage_error("Database error: ", done.error().display()));
  co_return std::expected<void, FlowStorageError>{};
}

GraphFlowSessionStore::Result<std::optional<FlowSessionRecord>> GraphFlowSessionStore::get_record(std::string id) const {
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(storage_error("Failed to get pool connection: ", conn.error().display()));
  auto row = co_await queries::get_graph_flow_session(*conn, id).opt();
  if (!row) co_return std::unexpected(storage_error("Database error: ", row.error().display()));
  // Must come before the decoding, which dereferences the row. A missing session is a success with
  // no record, while a stored context that cannot be decoded is an error.
  if (!*row) co_return std::optional<FlowSessionRecord>();
  auto context = decode_flow_context(std::move((*row)->context));
  if (!context) co_return std::unexpected(storage_error("Failed to deserialize context: ", context.error()));
  co_return FlowSessionRecord{std::move((*row)->id), std::move((*row)->graph_id), std::move((*row)->current_task_id),
                              std::move((*row)->status_message), std::move(*context)};
}

GraphFlowSessionStore::Result<void> GraphFlowSessionStore::remove_record(std::string id) const {
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(storage_error("Failed to get pool connection: ", conn.error().display()));
  auto done = co_await queries::delete_graph_flow_session(*conn, id);
  if (!done) co_return std::unexpected(storage_error("Database error: ", done.error().display()));
  co_return std::expected<void, FlowStorageError>{};
}

// A session without a context still gets a valid record, with no data, no messages and the default
// limit of 1000.
FlowSessionRecord to_flow_session_record(const task_graph::Session& session) {
  FlowSessionRecord record{session.id, session.graph_id, session.current_task_id, session.status_message, {}};
  if (session.context) {
    record.context.data = session.context->data();
    record.context.messages = session.context->chat_history().messages();
    record.context.max_messages = session.context->chat_history().max_messages();
  }
  return record;
}

// Always builds a context object, so a session saved with a null context comes back with an empty
// one.
task_graph::Session from_flow_session_record(FlowSessionRecord record) {
  auto context = std::make_shared<task_graph::Context>(
      std::move(record.context.data),
      task_graph::ChatHistory(record.context.max_messages, std::move(record.context.messages)));
  return task_graph::Session{std::move(record.id), std::move(record.graph_id), std::move(record.current_task_id),
                             std::move(record.status_message), std::move(context)};
}

GraphFlowSessionStore::RunnerResult<void> GraphFlowSessionStore::save(task_graph::Session session) const {
  auto done = co_await save_record(to_flow_session_record(session));
  if (!done) co_return std::unexpected(task_graph::Error::storage(std::move(done.error().message)));
  co_return std::expected<void, task_graph::Error>{};
}

GraphFlowSessionStore::RunnerResult<std::optional<task_graph::Session>> GraphFlowSessionStore::get(
    std::string id) const {
  auto record = co_await get_record(std::move(id));
  if (!record) co_return std::unexpected(task_graph::Error::storage(std::move(record.error().message)));
  if (!*record) co_return std::optional<task_graph::Session>();
  co_return std::optional<task_graph::Session>(from_flow_session_record(std::move(**record)));
}

// Leaves the stored context alone, so it can still name the task of a session whose context get
// would fail to decode.
GraphFlowSessionStore::RunnerResult<std::optional<std::string>> GraphFlowSessionStore::current_task_id(
    std::string id) const {
  // Builds its text through storage_error with the same prefixes as get_record, so a failure reads
  // the same from here as from get.
  auto runner_error = [](std::string_view prefix, std::string_view text) {
    return std::unexpected(task_graph::Error::storage(storage_error(prefix, text).message));
  };
  auto conn = co_await pool_->get();
  if (!conn) co_return runner_error("Failed to get pool connection: ", conn.error().display());
  auto row = co_await queries::get_graph_flow_session_task(*conn, id).opt();
  if (!row) co_return runner_error("Database error: ", row.error().display());
  if (!*row) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move((*row)->current_task_id));
}

GraphFlowSessionStore::RunnerResult<void> GraphFlowSessionStore::remove(std::string id) const {
  auto done = co_await remove_record(std::move(id));
  if (!done) co_return std::unexpected(task_graph::Error::storage(std::move(done.error().message)));
  co_return std::expected<void, task_graph::Error>{};
}

}  // namespace zv
