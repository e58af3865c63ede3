// The program's entry: start-up, opening the data file, the main menu, closing, exit.

#include <unistd.h>

#include <cstdio>

#include "app/app.h"
#include "filemgr/filemgr.h"
#include "screen/screen.h"
#include "term/term.h"

int main() {
  // A full-screen program cannot run with its input or output redirected; say so plainly
  // instead of leaving curses to fail or draw escape codes into a file.
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || !term_open_curses()) {
    std::fprintf(stderr,
                 "kestrano: cannot use the terminal: standard input and output must be a "
                 "terminal whose type (TERM) is known\n");
    return 1;
  }
  app_startup();
  open_data_files();
  main_menu_loop();
  close_data_files();
  char no_env[] = "";
  program_exit(no_env, "");
}
