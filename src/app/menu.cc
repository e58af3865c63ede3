// The main menu: a menu bar on row 1 of the base window over the start-up screen, and the
// dispatch to the four commands.

#include "app/app.h"
#include "input/input.h"

const MenuItem main_menu[6] = {
    {1, 23, "Add"},
    {1, 28, "Change"},
    {1, 36, "Delete"},
    {1, 44, "Inquire"},
    {1, 53, "eXit"},
    {3, 5, nullptr},  // highlight attribute 3, chosen attribute 5
};

namespace {
constexpr int MAIN_MENU_HELP = 25;
enum : int { MENU_ADD = 0, MENU_CHANGE = 1, MENU_DELETE = 2, MENU_INQUIRE = 3, MENU_EXIT = 4 };
}  // namespace

int main_menu_loop() {
  int selection = MENU_ADD;
  for (;;) {
    // The last command's item is offered again, so Enter repeats it.
    selection = menu_select(main_menu, selection, MAIN_MENU_HELP);
    switch (selection) {
      case MENU_ADD:
        cmd_add();
        break;
      case MENU_CHANGE:
        cmd_change();
        break;
      case MENU_DELETE:
        cmd_delete();
        break;
      case MENU_INQUIRE:
        cmd_inquire();
        break;
      default:  // eXit, or Esc (-1): both end the program the same way
        return selection;
    }
  }
}
