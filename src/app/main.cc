// The program's entry: a command runs on the command line (cli/cli.h) without a terminal;
// with none, the full-screen directory: start-up, opening the data file, the main menu,
// closing, exit.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "cli/cli.h"
#include "directory/directory.h"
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
  // A first run makes the files in the encoding KESTRANO_ENCODING names: a value that names
  // none is refused before anything is made.
  if (creation_encoding() < 0 && access(DATA_FILE_NAME, F_OK) != 0) {
    std::fprintf(stderr, "kestrano: %s must be utf-8 or cp437, not \"%s\"\n", ENCODING_VARIABLE,
                 getenv(ENCODING_VARIABLE));
    return 2;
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
  // A terminal that cannot show Unicode draws most names of a UTF-8 directory as '?': said
  // once, so nobody takes them for what the files hold.
  if (fm_text_encoding(data_file()) == TEXT_UTF8 && !term_shows_unicode())
    show_long_message("This directory holds UTF-8 names; this terminal shows ? for letters it "
                      "cannot display");
  if (warning[0]) show_message("%.64s", warning);
  main_menu_loop();
  close_data_files();
  char no_env[] = "";
  program_exit(no_env, "");
}
