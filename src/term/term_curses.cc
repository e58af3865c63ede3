#include "term/term_device.h"
const TermDevice* curses_device_open() { return nullptr; }
