/*
 * Checks an opener that writes addresses and file paths to a log, one JSON object per line, and
 * reports success only when the line was written.
 */
#include "ledgrove/desktop/shell/logged_opener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ledgrove::desktop::shell {
namespace {

namespace fs = std::filesystem;

TEST(LoggedOpenerTest, AppendsEachAddressAsOneJsonLineAndSaysItWasShown) {
  // The process id keeps parallel runs apart.
  const fs::path dir = fs::temp_directory_path() / ("ledgrove-opener-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  LoggedOpener opener(dir / "opened.jsonl");
  // The quotes in the address must come out escaped, or the line would not be valid JSON.
  EXPECT_TRUE(opener.open_url("https://127.0.0.1:4443/conta/dispositivos/autorizar?attempt=a&state=\"s\""));
  EXPECT_TRUE(opener.reveal("/home/ana/Exportados/resultado.csv"));
  // The opener is still alive here, so each line must have reached the file before its call
  // returned.
  std::ifstream in(dir / "opened.jsonl");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text,
            "{\"open\":\"https://127.0.0.1:4443/conta/dispositivos/autorizar?attempt=a&state=\\\"s\\\"\"}\n"
            "{\"reveal\":\"/home/ana/Exportados/resultado.csv\"}\n");

  // A log that cannot be written means nobody sees the address: the caller must hear it failed.
  LoggedOpener lost(dir / "missing-folder" / "opened.jsonl");
  EXPECT_FALSE(lost.open_url("https://127.0.0.1:4443/conta"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ledgrove::desktop::shell
