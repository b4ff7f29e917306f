#pragma once
// The flow context shared by the tasks of one run: a map from text keys to JSON values that
// several tasks may read and write at the same time, and a chat history kept with it.

#include "lib/log/log.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zv::task_graph {

using Json = nlohmann::json;

// How a typed value travels through the context. The default is the type's nlohmann JSON
// form; a value that does not decode reads as absent. Specialise for types with a reader of
// their own.
template <typename T>
struct ValueCodec {
  static Json encode(const T& value) { return Json(value); }
  static std::optional<T> decode(const Json& json) {
    try {
      return json.get<T>();
    } catch (const Json::exception&) {
      return std::nullopt;
    }
  }
};

// Texts only: nlohmann would not turn a number into a text, but be explicit about it.
template <>
struct ValueCodec<std::string> {
  static Json encode(const std::string& value) { return Json(value); }
  static std::optional<std::string> decode(const Json& json) {
    if (!json.is_string()) return std::nullopt;
    return json.get<std::string>();
  }
};

template <>
struct ValueCodec<bool> {
  static Json encode(bool value) { return Json(value); }
  static std::optional<bool> decode(const Json& json) {
    if (!json.is_boolean()) return std::nullopt;
    return json.get<bool>();
  }
};

enum class ChatRole { User, Assistant, System };

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;
  std::chrono::sys_time<std::chrono::nanoseconds> timestamp;
  bool operator==(const ChatMessage&) const = default;
};

// Messages in order, with an optional limit: adding past it drops the oldest.
class ChatHistory {
 public:
  explicit ChatHistory(std::optional<std::uint64_t> max_messages = std::nullopt, std::vector<ChatMessage> messages = {});

  ChatHistory(ChatHistory&& other) noexcept;
  ChatHistory& operator=(ChatHistory&&) = delete;

  void add(ChatRole role, std::string content);
  std::vector<ChatMessage> messages() const;
  std::optional<std::uint64_t> max_messages() const;

 private:
  void trim_locked();
  mutable std::shared_mutex mutex_;
  std::vector<ChatMessage> messages_;
  std::optional<std::uint64_t> max_messages_;
};

class Context {
 public:
  explicit Context(ChatHistory history = ChatHistory()) : history_(std::move(history)) {}
  Context(std::map<std::string, Json> data, ChatHistory history)
      : data_(std::make_move_iterator(data.begin()), std::make_move_iterator(data.end())),
        history_(std::move(history)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Replaces any earlier value of the key.
  void set_json(std::string key, Json value);
  std::optional<Json> get_json(std::string_view key) const;

  template <typename T>
  void set(std::string key, const T& value) {
    set_json(std::move(key), ValueCodec<T>::encode(value));
  }
  // Absent when the key is missing or its value does not decode as T.
  template <typename T>
  std::optional<T> get(std::string_view key) const {
    auto json = get_json(key);
    if (!json) return std::nullopt;
    return ValueCodec<T>::decode(*json);
  }

  // A copy of every entry, taken under the map's lock.
  std::map<std::string, Json> data() const;
  ChatHistory& chat_history() { return history_; }
  const ChatHistory& chat_history() const { return history_; }

  // The span of the step now running, for the spans a task opens (null outside a step). It
  // belongs to the run, not to the session: stores neither keep nor copy it.
  void set_step_span(log::SpanPtr span);
  log::SpanPtr step_span() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Json, std::less<>> data_;
  ChatHistory history_;
  log::SpanPtr step_span_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace zv::task_graph
