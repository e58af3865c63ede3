#pragma once
// Breaking a plain text into lines of a terminal's width, between words: for the notices the
// curses device writes by itself (a terminal too small for the managed screen), where a
// number cut in two ("this one is 6" / "0x20") would say something else. Pure; no state.

#include <string>
#include <vector>

// The lines of text (words separated by blanks) at most width columns each, broken at
// blanks: a line holds as many whole words as fit, the blanks between them kept and the
// blank it breaks at dropped. Only a word longer than width is cut, at width. A width below
// 1 is taken as 1; an empty text gives no line.
std::vector<std::string> wrap_words(const std::string& text, int width);
