// Text for the terminal: what the service sends (event messages, error details, environment and
// invocation fields) must not be able to drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace vyn::dlog {

// Keeps printable text, tabs, line feeds and colour sequences (ESC "[" digits/";"/":" "m");
// every other control character becomes visible: C0 characters in caret form ("^[" for ESC,
// "^M" for a lone carriage return, "^?" for DEL), C1 characters as "\u0080".."\u009f" and stray
// bytes 0x80-0x9F as "\x80".."\x9f". A carriage return before a line feed is dropped. With
// keepColors false, colour sequences are removed as well.
std::string TerminalSafe(std::string_view text, bool keepColors);

}  // namespace vyn::dlog
