// Resetting the application's state for tests.

#include "app/app.h"
#include "app/app_internal.h"

void app_reset() {
  startup_state_reset();
  form_state_reset();
  search_state_reset();
}
