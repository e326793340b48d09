// Text forms shared by the recorder, playback and their logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::recording {

// Debug form of a text or path: in double quotes, with quotes, backslashes and control
// characters escaped ("logs/run.bin" -> "\"logs/run.bin\""). Bytes that are not valid UTF-8
// are shown as \x escapes.
std::string debug_quote(std::string_view text);

// "{} B" below 1,024 bytes; otherwise divided by 1,024 (up to four times, while at least 1,024)
// with one decimal and the unit KB, MB, GB or TB: 4194304 -> "4.0 MB".
std::string format_size(uint64_t bytes);

// "{}s" below a minute, "{}m {}s" below an hour, else "{}h {}m {}s".
std::string format_duration(uint64_t seconds);

}  // namespace orvane::recording
