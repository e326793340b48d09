/*
 * Renders an Error's message list as text, relying on that list holding at least one message.
 */
#include "support/error.h"

namespace orvane {

std::string Error::chain() const {
  std::string out = messages_.front();
  for (size_t i = 1; i < messages_.size(); ++i) {
    out += ": ";
    out += messages_[i];
  }
  return out;
}

std::string Error::debug_string() const {
  std::string out = messages_.front();
  if (messages_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (messages_.size() == 2) return out + "\n    " + messages_[1];
  // Causes count from 0, so messages_[1] prints as "0: ..." below the headline.
  for (size_t i = 1; i < messages_.size(); ++i) {
    out += fmt::format("\n    {}: {}", i - 1, messages_[i]);
  }
  return out;
}

}  // namespace orvane
