// Clip extraction on arbitrary bytes written to a real file. Besides crashes,
// leaks and hangs, it fails on any single allocation out of proportion to the
// file: the records list may take about 20 bytes of memory per byte of clip, so
// anything beyond 32 bytes per byte (plus 64 KiB) is a length taken from the
// file without being checked against it.
#include <sanitizer/allocator_interface.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/storage/sei.h"

namespace {

std::string g_path;
std::size_t g_allocation_limit = 0;  // 0 while not extracting

void on_malloc(const volatile void*, std::size_t size) {
  if (g_allocation_limit != 0 && size > g_allocation_limit) {
    std::fprintf(stderr, "allocation of %zu bytes exceeds %zu for this clip\n", size, g_allocation_limit);
    std::abort();
  }
}

void on_free(const volatile void*) {}

void remove_clip() { ::unlink(g_path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::storage::sei::register_schema();
  char path[] = "/tmp/korvo-sei-fuzz-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  ::close(fd);
  g_path = path;
  std::atexit(remove_clip);
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(g_path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  g_allocation_limit = 64 * 1024 + 32 * size;
  const auto records = core::storage::sei::extract_sei_messages(g_path);
  g_allocation_limit = 0;
  if (records.size() > size / 11) std::abort();  // a record needs at least 11 bytes of clip
  return 0;
}
