#include "lib/task_graph/context.hpp"

namespace zv::task_graph {

ChatHistory::ChatHistory(std::optional<std::uint64_t> max_messages, std::vector<ChatMessage> messages)
    : messages_(std::move(messages)), max_messages_(max_messages) {}

ChatHistory::ChatHistory(ChatHistory&& other) noexcept {
  std::unique_lock lock(other.mutex_);
  messages_ = std::move(other.messages_);
  max_messages_ = other.max_messages_;
}

void ChatHistory::add(ChatRole role, std::string content) {
  std::unique_lock lock(mutex_);
  messages_.push_back(ChatMessage{role, std::move(content),
                                  std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())});
  trim_locked();
}

void ChatHistory::trim_locked() {
  if (!max_messages_) return;
  if (messages_.size() > *max_messages_) {
    messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(messages_.size() - *max_messages_));
  }
}

std::vector<ChatMessage> ChatHistory::messages() const {
  std::shared_lock lock(mutex_);
  return messages_;
}

std::optional<std::uint64_t> ChatHistory::max_messages() const {
  std::shared_lock lock(mutex_);
  return max_messages_;
}

void Context::set_json(std::string key, Json value) {
  std::unique_lock lock(mutex_);
  data_.insert_or_assign(std::move(key), std::move(value));
}

std::optional<Json> Context::get_json(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, Json> Context::data() const {
  std::shared_lock lock(mutex_);
  return {data_.begin(), data_.end()};
}

void Context::set_step_span(log::SpanPtr span) {
  std::unique_lock lock(mutex_);
  step_span_ = std::move(span);
}

log::SpanPtr Context::step_span() const {
  std::shared_lock lock(mutex_);
  return step_span_;
}

}  // namespace zv::task_graph
