// A second process that writes the upload history without pause until it is
// killed, so that a test can kill a writer in the middle of its write.
//   history_tool
// Prints "writing" before its first write, then appends a small record again
// and again (each one rewrites the whole history).
#include <cstdio>

#include "core/records/history.h"

int main() {
  std::puts("writing");
  std::fflush(stdout);
  for (long i = 0;; ++i) core::history::record_upload(core::history::Json{{"writer", i}});
}
