#pragma once
// Byte-level text helpers for the layers above (the command line's files, the card model, the
// CardDAV client), one home each: ASCII case, trimming blanks and splitting outside double
// quotes. Characters (UTF-8, code pages, escaping for a terminal) are the text library's.
//
// No state: every function works on what it is given.

#include <cstddef>
#include <string>
#include <vector>

// s with A..Z (ascii_lower) or a..z (ascii_upper) changed case; no other byte changes.
std::string ascii_lower(std::string s);
std::string ascii_upper(std::string s);

// s without the blanks, tabs, CRs and LFs at both ends (trim_blanks) or at its end
// (trim_right_blanks).
std::string trim_blanks(const std::string& s);
std::string trim_right_blanks(const std::string& s);

// The parts of s between the separators sep that stand outside double quotes (the quotes
// kept in the parts); one part for a text without sep, "" giving one empty part.
std::vector<std::string> split_outside_quotes(const std::string& s, char sep);
