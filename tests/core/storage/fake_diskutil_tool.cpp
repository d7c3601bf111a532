// Stands in for macOS's `diskutil info <device>`: the device text picks a
// recorded answer, so tests can run the real child-process road.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "info") != 0) return 2;
  const std::string device = argv[2];
  std::fprintf(stderr, "diagnostics that must be discarded\n");
  if (device == "/dev/external") {
    std::printf("   Device Identifier:         disk4s1\n   Device Location:           External\n");
  } else if (device == "/dev/internal-then-removable") {
    std::printf("   Device Location:           Internal\n   Removable Media:           Removable\n");
  } else if (device == "/dev/removable-fixed") {
    std::printf("   Removable Media:           Fixed\n");
  } else if (device == "/dev/removable-yes") {
    std::printf("   Removable Media:           Yes\n");
  } else if (device == "/dev/removable-removable") {
    std::printf("   Removable Media:           Removable\r\n");
  } else if (device == "/dev/no-labels") {
    std::printf("   Device Node:               /dev/disk9\n");
  } else if (device == "/dev/fails") {
    std::printf("   Device Location:           External\n");
    return 1;
  } else if (device == "/dev/hangs") {
    std::printf("   Device Location:           External\n");
    std::fflush(stdout);
    ::sleep(30);
  } else if (device == "/dev/undecodable") {
    std::printf("   Device Location:  \xff\xfe External\n");
  } else {
    return 1;
  }
  return 0;
}
