// A stand-in for the companion host: reads its whole standard input, records it, then answers
// by the script named in KESTRILO_TEST_HOST_SCRIPT:
//   none        exits without writing
//   one         one frame {"body":[{"uri":"1.2.3.4:80"}]}
//   echo        one frame holding exactly the bytes received after the length prefix
//   zero        a frame of length 0, then {"n":2}
//   invalid     "{not json", then {"n":2}
//   variants    whitespace around a value, trailing text, bad UTF-8, a lone value, and
//               repeated names, one frame each
//   truncated   a header announcing 100 bytes, 10 bytes, exit
//   oversized   a header announcing 64 MiB + 1, some bytes, then {"n":2}
//   endless     {"n":i} frames until the file KESTRILO_TEST_HOST_STOP exists
// KESTRILO_TEST_HOST_RECORD names a file that receives the raw input.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

void write_raw(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

std::string header(std::uint32_t size) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return h;
}

void frame(const std::string& text) {
  write_raw(header(static_cast<std::uint32_t>(text.size())) + text);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int main() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::string input;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) input.append(buffer, got);
  if (const std::string record = env("KESTRILO_TEST_HOST_RECORD"); !record.empty()) {
    std::ofstream(record, std::ios::binary) << input;
  }

  const std::string script = env("KESTRILO_TEST_HOST_SCRIPT");
  if (script == "one") {
    frame(R"({"body":[{"uri":"1.2.3.4:80"}]})");
  } else if (script == "echo") {
    frame(input.size() >= 4 ? input.substr(4) : std::string());
  } else if (script == "zero") {
    frame("");
    frame(R"({"n":2})");
  } else if (script == "invalid") {
    frame("{not json");
    frame(R"({"n":2})");
  } else if (script == "variants") {
    frame(" \n\t{\"a\":1} \r\n");
    frame("{} trailing");
    frame("\"\xFF\"");
    frame("42");
    frame(R"({"b":1,"a":{"z":[3,{"y":1,"x":2}],"w":0},"b":"last"})");
  } else if (script == "truncated") {
    write_raw(header(100) + std::string(10, '{'));
  } else if (script == "oversized") {
    write_raw(header(64U * 1024U * 1024U + 1U) + "{}");
    frame(R"({"n":2})");
  } else if (script == "endless") {
    const std::string stop = env("KESTRILO_TEST_HOST_STOP");
    for (long i = 0;; ++i) {
      if (std::ifstream(stop).good()) break;
      frame("{\"n\":" + std::to_string(i) + "}");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return 0;
}
