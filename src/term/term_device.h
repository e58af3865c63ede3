#pragma once
// Internal to the term folder: the table of operations each device provides, so that the
// public functions of term.h dispatch to whichever device is open without either device
// knowing about the other.

#include <cstdint>

#include "term/term.h"

struct TermDevice {
  TermKind kind;
  int (*colour)();
  int (*columns)();
  void (*put_cell)(int row, int col, uint8_t video_attr, uint8_t ch);
  void (*put_text_cell)(int row, int col, uint8_t video_attr, TextChar text);
  int (*shows_unicode)();
  void (*move_cursor)(int row, int col);
  void (*set_cursor_shape)(int shape);
  void (*clear)();
  void (*flush)();
  void (*read_key)(int* scan, int* ch);
  int (*key_waiting)();
  void (*bell)();
  void (*suspend)();
  void (*resume)();
  void (*discard_input)();
  void (*invalidate)();
  void (*close)();
};

// Makes the device current (null: none). Closes nothing.
void term_set_device(const TermDevice* device);
const TermDevice* term_device();

// Set up by each device's open function.
const TermDevice* memory_device_open(bool colour);
const TermDevice* curses_device_open();
