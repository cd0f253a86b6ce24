#pragma once
// A stub installer: a shell script that writes its arguments, one per line, to the file named by
// LEDGROVE_TEST_INSTALLER_RECORD, so a test can see that it was started and how.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop::testing {

inline const std::string kStubInstaller =
    "#!/bin/sh\n"
    "# stub installer for the updater tests\n"
    "tmp=\"$LEDGROVE_TEST_INSTALLER_RECORD.part\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$tmp\"\n"
    "mv \"$tmp\" \"$LEDGROVE_TEST_INSTALLER_RECORD\"\n";

// Waits up to 5 s for the record; empty when it never came.
inline std::string wait_for_record(const std::filesystem::path& record) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(record)) return read_file(record);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace ledgrove::desktop::testing
