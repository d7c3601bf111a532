// A stand-in web browser for the launcher's tests: the desktop starts it as
//   browser_recorder_tool <record file> <url...>
// and it writes each argument after the record file's name to that file, one per
// line (written to a temporary name first, then renamed, so a reader never sees
// half a record).
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string record = argv[1];
  const std::string partial = record + ".partial";
  std::FILE* f = std::fopen(partial.c_str(), "wb");
  if (f == nullptr) return 1;
  for (int i = 2; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return std::rename(partial.c_str(), record.c_str()) == 0 ? 0 : 1;
}
