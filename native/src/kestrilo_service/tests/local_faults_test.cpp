// A fault of this machine or of the engine shows once in the log, whatever number of queries
// meet it, and the query that meets it still ends.
#include "local_faults.hpp"
#include "curl_transfer.hpp"
#include "query_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrilo {
namespace {

std::size_t lines_in(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  return lines;
}

TEST(LocalFaults, EachKindIsWrittenOnceAndCountedEveryTime) {
  const std::size_t before = local_faults_noted();
  testing::internal::CaptureStderr();
  note_local_fault("a_call(ONE)", "code 1", "first meaning");
  note_local_fault("a_call(ONE)", "code 1", "first meaning");
  note_local_fault("a_call(TWO)", "code 2", "second meaning");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_in(written), 2u) << written;
  EXPECT_NE(written.find("checking engine: a_call(ONE) failed: code 1 (first meaning)"),
            std::string::npos)
      << written;
  EXPECT_EQ(local_faults_noted() - before, 3u);
}

// libcurl refuses an option value longer than it takes at all: the query fails, and the refusal
// is noted with the option and its code.
TEST(LocalFaults, AnOptionLibcurlRefusesFailsTheQueryAndIsNoted) {
  ensure_curl_ready();
  QueryPlan plan;
  plan.sendable = true;
  plan.url = "http://127.0.0.1:1/api/ip#1";
  plan.proxy = "http://127.0.0.1:1";
  plan.proxy_user = std::string(9'000'000, 'u');
  plan.proxy_password = "p";
  const std::size_t before = local_faults_noted();
  testing::internal::CaptureStderr();
  for (int k = 0; k < 2; ++k) {
    CurlTransfer transfer(0, 1);
    EXPECT_EQ(transfer.prepare(plan, QueryOptions{}, std::chrono::seconds(1), nullptr),
              TransferOutcome::kFailed);
  }
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(local_faults_noted() - before, 2u);
  EXPECT_LE(lines_in(written), 1u) << written;  // none when an earlier test noted it already
  if (!written.empty()) {
    EXPECT_NE(written.find("curl_easy_setopt(CURLOPT_PROXYUSERNAME) failed: CURLcode 43"),
              std::string::npos)
        << written;
  }
}

}  // namespace
}  // namespace kestrilo
