#pragma once
// What several end-to-end test files share on top of the driver, with the test framework's
// assertions (the driver itself has none).

#include <gtest/gtest.h>

#include <string>

#include "kestrano_driver.h"

// Starts kestrano in dir and waits for the main menu. Failing to start or to reach the menu
// is a failure of the test (not fatal: the session, or null, is returned for the caller to
// check).
inline VtSessionPtr start_at_menu(const std::string& dir) {
  VtSessionPtr s = kt_start(dir);
  EXPECT_TRUE(s);
  if (s) {
    EXPECT_TRUE(kt_wait_main_menu(s.get())) << vt_dump(s.get());
  }
  return s;
}
