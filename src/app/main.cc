// The program's entry: a command runs on the command line (cli/cli.h) without a terminal;
// with none, the full-screen directory: start-up, opening the data file, the main menu,
// closing, exit.

#include <unistd.h>

#include <cstdio>

#include "app/app.h"
#include "cli/cli.h"
#include "filemgr/filemgr.h"
#include "screen/screen.h"
#include "term/term.h"

int main(int argc, char** argv) {
  int status = cli_main(argc, argv);
  if (status != CLI_FULL_SCREEN) return status;
  // A full-screen program cannot run with its input or output redirected; say so plainly
  // instead of leaving curses to fail or draw escape codes into a file.
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr,
                 "kestrano: cannot use the terminal: standard input and output must be a "
                 "terminal whose type (TERM) is known (kestrano --help lists the commands "
                 "that work without one)\n");
    return 1;
  }
  char warning[400];
  cli_mount_warning(".", true, warning, sizeof warning);
  cli_copy_shipped_help();
  if (!term_open_curses()) {
    std::fprintf(stderr,
                 "kestrano: cannot use the terminal: standard input and output must be a "
                 "terminal whose type (TERM) is known\n");
    return 1;
  }
  app_startup();
  // The file manager's directory holds the directory open from here to the close (an
  // interrupted repair or pack finished first, the journal recovered when this copy is the
  // first), so that no repair or pack can start while it runs.
  open_data_files();
  show_journal_notice();
  if (warning[0]) show_message("%.64s", warning);
  main_menu_loop();
  close_data_files();
  char no_env[] = "";
  program_exit(no_env, "");
}
