// Stands in for an installer (and for msiexec) in the Windows tests: writes the arguments it was
// started with, each followed by "|", to a file named after its own program file with ".args"
// added, and ends.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  if (length == 0 || length >= std::size(self)) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + "|";
  const std::filesystem::path out = std::filesystem::path(self).concat(L".args");
  const std::filesystem::path partial = std::filesystem::path(out).concat(L".part");
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << line;
    if (!file) return 3;
  }
  std::error_code ec;
  std::filesystem::rename(partial, out, ec);
  return ec ? 4 : 0;
}
