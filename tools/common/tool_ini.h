// Reader for the lab tools' hand-written configuration files:
//
//   # comment
//   key = value              (keys before the first section are global)
//   [server a]               (a section with its argument)
//   address = 127.0.0.2      # trailing comment after white space
//
// Return convention: 0 on success, -1 on failure with a message in `err`
// that names the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct tool_ini_entry {
    std::string section;      // "" for the global keys, else e.g. "server"
    std::string section_arg;  // e.g. "a"
    std::string key;
    std::string value;
    int line = 0;
    bool header = false;      // the "[section arg]" line itself, no key
};

int tool_ini_parse(std::string_view text, std::vector<tool_ini_entry> &out, std::string &err);
// Reads a whole file of at most 1 MiB; a larger one is refused, not cut.
int tool_read_text(const char *path, std::string &text, std::string &err);
int tool_ini_read_file(const char *path, std::vector<tool_ini_entry> &out, std::string &err);

// Decimal or 0x-prefixed hexadecimal, no sign, at most `max`.
int tool_parse_u32(std::string_view s, uint32_t max, uint32_t *out);
// yes/no, on/off, true/false, 1/0.
int tool_parse_bool(std::string_view s, bool *out);
// Splits on blanks and commas, dropping empty words.
std::vector<std::string> tool_split_words(std::string_view s);
std::string_view tool_trim(std::string_view s);
